/*
 * Answers queries about windows, monitors and the pointer, and lets a page toggle maximize on its
 * window or start dragging it. A query on a window resolves the label against core.windows, asks
 * the backend for a WindowInfo and turns one field of it into JSON. A change instead passes
 * own_window and acts on the calling window. The set of labels is shared state, read here only
 * under windows_mu.
 */
#include "window.hpp"

#include <limits>

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:window:default";

const Arg kLabel{"label", ArgType::String, false};

Result<WindowInfo> info(detail::AppCore& core, const Invocation& c, bool frame) {
  auto label = window_of(core, c);
  if (!label) return fail(label.error());
  // The lock taken in window_of is released by now, so the window may have closed since its label
  // was found; the backend's empty answer becomes an error of its own.
  auto i = core.backend->window_info(*label, frame);
  if (!i) return fail("the window \"" + *label + "\" cannot be read");
  return *i;
}

// Frame: the answer needs positions, the outer size or the monitor, which cost the window system round trips.
template <bool Frame = false, class F>
Handler query(F) {
  // Captureless, so the lambda's type alone identifies the field.
  return [](detail::AppCore& core, const Invocation& c) -> Answer {
    auto i = info(core, c, Frame);
    if (!i) return std::unexpected(i.error());
    // The getter is made anew from its type, which works only for a lambda without captures. One
    // that captures would not compile here.
    return F{}(*i);
  };
}

json monitor_or_null(const std::optional<MonitorInfo>& m) {
  return m ? to_json(*m) : json(nullptr);
}

// The action goes to c.window and not to the label, so own_window has to come first: a call naming
// another window would otherwise change the caller's window instead of being refused.
Answer act(detail::AppCore& core, const Invocation& c, PageAction a) {
  if (auto ok = own_window(c); !ok) return std::unexpected(ok.error());
  if (auto ok = core.backend->page_action(c.window, a); !ok) return std::unexpected(ok.error());
  return nullptr;
}

}  // namespace

// A braced list whose elements are all pairs starting with a string becomes a JSON object, not an
// array; the nested work_area below relies on this too.
json to_json(const Point& p) {
  return {{"x", p.x}, {"y", p.y}};
}
json to_json(const Size& s) {
  return {{"width", s.width}, {"height", s.height}};
}
// The primary flag is left out of the answer; a page learns which monitor it is through
// primary_monitor.
json to_json(const MonitorInfo& m) {
  return {{"name", m.name},
          {"position", to_json(m.position)},
          {"size", to_json(m.size)},
          {"work_area", {{"position", to_json(m.work_position)}, {"size", to_json(m.work_size)}}},
          {"scale_factor", m.scale}};
}

// The left and top edges belong to a monitor, the right and bottom ones do not, so neighbours
// share no point: with widths of 1920 side by side from 0, x=1919 is on the first and x=1920 on
// the second. Where monitors overlap, the first in the list wins.
std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& all, Point p) {
  for (const auto& m : all)
    if (p.x >= m.position.x && p.y >= m.position.y && p.x < m.position.x + m.size.width &&
        p.y < m.position.y + m.size.height)
      return m;
  return std::nullopt;
}

Result<std::string> window_of(detail::AppCore& core, const Invocation& c) {
  std::string label = str_arg(c.args, "label", c.window);
  // The lock covers only the lookup. The label is returned as a copy, but the window it names can
  // be gone before the caller uses it.
  std::lock_guard lk(core.windows_mu);
  if (!core.windows.contains(label)) return fail("no window is labelled \"" + label + "\"");
  return label;
}

// Only the texts are compared, without looking at core.windows: an absent label or the caller's
// own passes, another is refused whether or not such a window exists.
Status own_window(const Invocation& c) {
  auto label = str_arg(c.args, "label", c.window);
  if (label != c.window) return fail("a page may change only its own window");
  return {};
}

void add_window(std::vector<Operation>& t) {
  // Gives the operation kPerm and an optional label, so one that needs another permission or other
  // arguments is pushed by hand. It holds t by reference and is used only within this call.
  auto q = [&t](std::string_view name, Handler h) { t.push_back({name, kPerm, h, {kLabel}}); };
  t.push_back({"plugin:window|get_all_windows",
               kPerm,
               [](detail::AppCore& core, const Invocation&) -> Answer {
                 // The labels are copied into the JSON value before the guard lets go, so the
                 // answer does not depend on later changes to the set.
                 std::lock_guard lk(core.windows_mu);
                 return json(core.windows);
               },
               {}});
  // A getter that reads a position, the outer size or the monitor needs query<true>, since that
  // flag is what asks window_info for them; the others leave it false.
  q("plugin:window|scale_factor", query([](const WindowInfo& i) -> json { return i.scale; }));
  q("plugin:window|inner_position", query<true>([](const WindowInfo& i) { return to_json(i.inner_position); }));
  q("plugin:window|outer_position", query<true>([](const WindowInfo& i) { return to_json(i.outer_position); }));
  q("plugin:window|inner_size", query([](const WindowInfo& i) { return to_json(i.inner_size); }));
  q("plugin:window|outer_size", query<true>([](const WindowInfo& i) { return to_json(i.outer_size); }));
  q("plugin:window|is_fullscreen", query([](const WindowInfo& i) -> json { return i.fullscreen; }));
  q("plugin:window|is_minimized", query([](const WindowInfo& i) -> json { return i.minimized; }));
  q("plugin:window|is_maximized", query([](const WindowInfo& i) -> json { return i.maximized; }));
  q("plugin:window|is_focused", query([](const WindowInfo& i) -> json { return i.focused; }));
  q("plugin:window|is_decorated", query([](const WindowInfo& i) -> json { return i.decorated; }));
  q("plugin:window|is_resizable", query([](const WindowInfo& i) -> json { return i.resizable; }));
  q("plugin:window|is_maximizable", query([](const WindowInfo& i) -> json { return i.maximizable; }));
  q("plugin:window|is_minimizable", query([](const WindowInfo& i) -> json { return i.minimizable; }));
  q("plugin:window|is_closable", query([](const WindowInfo& i) -> json { return i.closable; }));
  q("plugin:window|is_visible", query([](const WindowInfo& i) -> json { return i.visible; }));
  q("plugin:window|is_enabled", query([](const WindowInfo& i) -> json { return i.enabled; }));
  q("plugin:window|is_always_on_top", query([](const WindowInfo& i) -> json { return i.always_on_top; }));
  q("plugin:window|title", query([](const WindowInfo& i) -> json { return i.title; }));
  q("plugin:window|theme", query([](const WindowInfo& i) -> json { return i.dark ? "dark" : "light"; }));
  // A window without a known monitor is answered with null, not with an error.
  q("plugin:window|current_monitor", query<true>([](const WindowInfo& i) { return monitor_or_null(i.monitor); }));
  t.push_back({"plugin:window|primary_monitor",
               kPerm,
               [](detail::AppCore& core, const Invocation&) -> Answer {
                 // The first monitor flagged primary is taken; when none is, the page gets null.
                 for (const auto& m : core.backend->monitors())
                   if (m.primary) return to_json(m);
                 return nullptr;
               },
               {}});
  t.push_back({"plugin:window|monitor_from_point",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 // Converting a double outside the range of int is undefined behaviour, so both
                 // coordinates are held to that range before the cast.
                 constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
                 auto x = number_arg(c.args, "x", lo, hi);
                 if (!x) return std::unexpected(x.error());
                 auto y = number_arg(c.args, "y", lo, hi);
                 if (!y) return std::unexpected(y.error());
                 // The cast drops the fraction towards zero: 10.9 becomes 10, and -0.5 becomes 0,
                 // which lies on a monitor that starts at 0.
                 Point p{static_cast<int>(*x), static_cast<int>(*y)};
                 return monitor_or_null(monitor_at(core.backend->monitors(), p));
               },
               {{"x", ArgType::Number}, {"y", ArgType::Number}}});
  t.push_back({"plugin:window|available_monitors",
               kPerm,
               [](detail::AppCore& core, const Invocation&) -> Answer {
                 json all = json::array();
                 for (const auto& m : core.backend->monitors()) all.push_back(to_json(m));
                 return all;
               },
               {}});
  t.push_back({"plugin:window|cursor_position",
               kPerm,
               [](detail::AppCore& core, const Invocation&) -> Answer {
                 auto p = core.backend->cursor_position();
                 if (!p) return std::unexpected(std::string("the pointer's position is unknown"));
                 return to_json(*p);
               },
               {}});
  // Only macOS has activities and scenes: the empty answer elsewhere.
  // An unknown label is refused here too, like every other query.
  auto macos_only = [](detail::AppCore& core, const Invocation& c) -> Answer {
    if (auto label = window_of(core, c); !label) return std::unexpected(label.error());
    return "";
  };
  q("plugin:window|activity_name", macos_only);
  q("plugin:window|scene_identifier", macos_only);
  // The label is accepted as in the queries, but act refuses one that is not the caller's.
  q("plugin:window|internal_toggle_maximize",
    [](detail::AppCore& core, const Invocation& c) -> Answer { return act(core, c, PageAction::ToggleMaximize); });
  // Pushed directly because q would attach kPerm: dragging has a permission of its own, which the
  // manifest must grant separately.
  t.push_back(
      {"plugin:window|start_dragging",
       "core:window:allow-start-dragging",
       [](detail::AppCore& core, const Invocation& c) -> Answer { return act(core, c, PageAction::StartDragging); },
       {kLabel}});
}

}  // namespace shell::modules
