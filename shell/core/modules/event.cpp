/*
 * Checks what a page asks of the event bus before passing it on. Names go through check_event_name
 * before listening or sending, and the two sending commands also refuse names reserved for the
 * application. The calling window goes with each registration and removal, which is how one
 * window's listeners are told from another's. Sending to a target first turns the argument into
 * the label of an existing window.
 */
#include "event.hpp"

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:event:default";

// A target is a window label, or {"label": …}.
Result<std::string> target_of(detail::AppCore& core, const json& t) {
  std::string label;
  if (t.is_string())
    label = t.get<std::string>();
  else if (t.is_object() && t.contains("label") && t["label"].is_string())
    label = t["label"].get<std::string>();
  else
    return fail("the argument \"target\" must be a window label");
  // The lock covers this lookup only. The window may be gone by the time emit_to sends, so emit_to
  // checks the result of the send as well.
  std::lock_guard lk(core.windows_mu);
  if (!core.windows.contains(label)) return fail("no window is labelled \"" + label + "\"");
  return label;
}

Answer listen(detail::AppCore& core, const Invocation& c) {
  auto event = c.args["event"].get<std::string>();
  if (auto ok = check_event_name(event); !ok) return std::unexpected(ok.error());
  return core.events.listen_page(event, c.window);
}

Answer unlisten(detail::AppCore& core, const Invocation& c) {
  auto id = int_arg_as<std::uint64_t>(c.args, "eventId");
  if (!id) return std::unexpected(id.error());
  // Stopping twice is harmless, as with the page API's own stop function.
  if (core.events.unlisten_page(*id, c.window) == EventBus::Removal::NotOwn)
    return std::unexpected(std::string(kNotOwn));
  return nullptr;
}

// The page's name for an event it may send.
Status emittable(detail::AppCore& core, const std::string& event) {
  if (auto ok = check_event_name(event); !ok) return ok;
  if (reserved_event(event, core.reserved_events))
    return fail("\"" + event + "\" is an event only the application sends");
  return {};
}

// A payload left out is sent as JSON null. The result of the send is dropped, so once the name is
// accepted the page gets null.
Answer emit(detail::AppCore& core, const Invocation& c) {
  auto event = c.args["event"].get<std::string>();
  if (auto ok = emittable(core, event); !ok) return std::unexpected(ok.error());
  (void)App(core.shared_from_this()).emit(event, c.args.value("payload", json()));
  return nullptr;
}

Answer emit_to(detail::AppCore& core, const Invocation& c) {
  auto event = c.args["event"].get<std::string>();
  if (auto ok = emittable(core, event); !ok) return std::unexpected(ok.error());
  auto target = target_of(core, c.args["target"]);
  if (!target) return std::unexpected(target.error());
  if (auto ok = App(core.shared_from_this()).emit_to(*target, event, c.args.value("payload", json())); !ok)
    return std::unexpected(ok.error());
  return nullptr;
}

}  // namespace

void add_event(std::vector<Operation>& t) {
  t.push_back({"plugin:event|listen", kPerm, listen, {{"event", ArgType::String}}});
  t.push_back({"plugin:event|unlisten", kPerm, unlisten, {{"event", ArgType::String}, {"eventId", ArgType::Integer}}});
  t.push_back({"plugin:event|emit", kPerm, emit, {{"event", ArgType::String}, {"payload", ArgType::Any, false}}});
  t.push_back({"plugin:event|emit_to",
               kPerm,
               emit_to,
               {{"target", ArgType::Any}, {"event", ArgType::String}, {"payload", ArgType::Any, false}}});
}

}  // namespace shell::modules
