/*
 * Creates, finds, changes and removes tray icons for a page. An icon is registered twice, in
 * core.resources under its rid and in core.trays under its id, so making or removing one has to
 * keep both in step. Arguments are checked first, then the held TrayIcon is filled or changed, and
 * then the backend is asked to show it. When the backend refuses, a new icon is unregistered and a
 * changed one gets its former state back.
 */
#include "tray.hpp"

#include <filesystem>

#include "image.hpp"

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:tray:default";

// The setters find an icon by rid, get_by_id and remove_by_id by id, so a page gets both.
json handle_of(const TrayIcon& t) {
  return {{"rid", t.rid}, {"id", t.id}};
}

// A menu argument: a whole menu's rid, or null for none.
Result<std::shared_ptr<MenuNode>> menu_arg(detail::AppCore& core, const json& args, std::string_view key) {
  // Success with a null pointer means no menu, so callers test the Result and not the pointer to
  // see whether the argument was good.
  if (!has_arg(args, key)) return std::shared_ptr<MenuNode>();
  auto rid = id_arg(args, key);
  if (!rid) return fail(rid.error());
  auto menu = core.resources.get<MenuNode>(*rid);
  // A MenuNode can be of another kind than a whole menu, so finding one under the rid is not
  // enough.
  if (!menu || menu->kind != MenuKind::Menu) return fail("no menu has this id");
  return menu;
}

// An absent or empty path passes as the empty string; a relative one is refused.
Result<std::string> temp_dir_arg(const json& args, std::string_view key) {
  auto p = str_arg(args, key);
  if (!p.empty() && !std::filesystem::path(p).is_absolute())
    return fail("the temporary directory must be an absolute path");
  return p;
}

// Ids chosen by pages can occupy a number, so each candidate is tested. With "tray-1" and "tray-3"
// held, the search starts at 3, finds it taken and returns "tray-4". It ends because n icons can
// block at most n candidates.
std::string free_id(const detail::AppCore& core) {
  for (std::size_t n = core.trays.size() + 1;; ++n) {
    auto id = "tray-" + std::to_string(n);
    if (!core.trays.contains(id)) return id;
  }
}

// The checks that can refuse the call come before the icon is registered, so only a refusal by the
// backend needs undoing.
Answer make(detail::AppCore& core, const Invocation& c) {
  const auto& a = c.args;
  std::string id = has_arg(a, "id") ? a["id"].get<std::string>() : free_id(core);
  if (core.trays.contains(id)) return std::unexpected("a tray icon already has the id \"" + id + "\"");
  if (core.trays.size() >= core.allowance.limits.trays)
    return std::unexpected("the application already shows " + std::to_string(core.allowance.limits.trays) +
                           " tray icons, the most it may; remove one first");
  auto icon = icon_arg(core, a, "icon");
  if (!icon) return std::unexpected(icon.error());
  auto menu = menu_arg(core, a, "menu");
  if (!menu) return std::unexpected(menu.error());
  auto temp = temp_dir_arg(a, "tempDirPath");
  if (!temp) return std::unexpected(temp.error());

  auto t = std::make_shared<TrayIcon>();
  t->id = id;
  t->icon = *icon;
  t->menu = *menu;
  t->tooltip = str_arg(a, "tooltip");
  t->title = str_arg(a, "title");
  t->temp_dir = *temp;
  t->icon_as_template = has_arg(a, "iconAsTemplate") && a["iconAsTemplate"].get<bool>();
  // Absent or null means true here, the reverse of the flag above: only an explicit false turns it
  // off.
  t->menu_on_left_click = !has_arg(a, "menuOnLeftClick") || a["menuOnLeftClick"].get<bool>();
  // The table hands out the rid, so it is stored back in the icon, where handle_of, remove_by_id
  // and the undo below read it.
  t->rid = core.resources.add(t);
  core.trays[id] = t;
  // Both registrations are undone on refusal; otherwise the id would stay taken and the icon would
  // count towards the limit.
  if (auto shown = core.backend->tray_update(t); !shown) {
    core.trays.erase(id);
    core.resources.close(t->rid);
    return std::unexpected(shown.error());
  }
  return handle_of(*t);
}

// A setter: changes the held icon, then shows the new state; a state the window
// system refused is not kept.
template <class F>
Handler setter(F) {
  // A Handler is a plain function pointer, so the lambda can capture nothing and F is rebuilt from
  // its type. A change passed in here must therefore be captureless too.
  return [](detail::AppCore& core, const Invocation& c) -> Answer {
    auto rid = id_arg(c.args, "rid");
    if (!rid) return std::unexpected(rid.error());
    auto t = core.resources.get<TrayIcon>(*rid);
    if (!t) return std::unexpected(std::string("no tray icon has this id"));
    TrayIcon before = *t;
    // Nothing is restored on this path, so a change must do its checks before it touches the icon,
    // as the ones below do.
    if (auto ok = F{}(core, c.args, *t); !ok) return std::unexpected(ok.error());
    // The old state is assigned into the same object, because the resource table and core.trays
    // both hold that object.
    if (auto shown = core.backend->tray_update(t); !shown) {
      *t = std::move(before);
      return std::unexpected(shown.error());
    }
    return nullptr;
  };
}

const Arg kRid{"rid", ArgType::Integer};

}  // namespace

// The local pointer keeps the icon, and with it the id used as the key, alive while its entry in
// core.trays is erased.
bool drop_tray(detail::AppCore& core, std::uint64_t rid) {
  auto t = core.resources.get<TrayIcon>(rid);
  if (!t) return false;
  core.backend->tray_remove(t->id);
  core.trays.erase(t->id);
  return true;
}

void add_tray(std::vector<Operation>& t) {
  t.push_back({"plugin:tray|new",
               kPerm,
               make,
               {{"id", ArgType::String, false},
                {"icon", ArgType::Integer, false},
                {"menu", ArgType::Integer, false},
                {"tooltip", ArgType::String, false},
                {"title", ArgType::String, false},
                {"tempDirPath", ArgType::String, false},
                {"iconAsTemplate", ArgType::Boolean, false},
                {"menuOnLeftClick", ArgType::Boolean, false}}});
  t.push_back({"plugin:tray|get_by_id",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto it = core.trays.find(c.args["id"].get<std::string>());
                 // An unknown id is answered with null here, whereas remove_by_id treats it as an
                 // error.
                 return it == core.trays.end() ? json(nullptr) : handle_of(*it->second);
               },
               {{"id", ArgType::String}}});
  t.push_back({"plugin:tray|remove_by_id",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto it = core.trays.find(c.args["id"].get<std::string>());
                 if (it == core.trays.end()) return std::unexpected(std::string("no tray icon has this id"));
                 // The rid is copied out first because drop_tray erases the entry that the
                 // iterator points to.
                 auto rid = it->second->rid;
                 drop_tray(core, rid);
                 // Closing comes last, since drop_tray finds the icon through the resource table.
                 core.resources.close(rid);
                 return nullptr;
               },
               {{"id", ArgType::String}}});

  using S = Status;
  t.push_back({"plugin:tray|set_icon",
               kPerm,
               setter([](detail::AppCore& core, const json& a, TrayIcon& i) -> S {
                 auto img = icon_arg(core, a, "icon");
                 if (!img) return fail(img.error());
                 i.icon = *img;
                 return {};
               }),
               {kRid, {"icon", ArgType::Integer, false}}});
  t.push_back({"plugin:tray|set_menu",
               kPerm,
               setter([](detail::AppCore& core, const json& a, TrayIcon& i) -> S {
                 // Leaving the key out, or sending null, succeeds and takes the menu off the icon.
                 auto menu = menu_arg(core, a, "menu");
                 if (!menu) return fail(menu.error());
                 i.menu = *menu;
                 return {};
               }),
               {kRid, {"menu", ArgType::Integer, false}}});
  t.push_back({"plugin:tray|set_tooltip",
               kPerm,
               setter([](detail::AppCore&, const json& a, TrayIcon& i) -> S {
                 // An absent tooltip clears the old one, as str_arg falls back to the empty
                 // string; set_title works the same way.
                 i.tooltip = str_arg(a, "tooltip");
                 return {};
               }),
               {kRid, {"tooltip", ArgType::String, false}}});
  t.push_back({"plugin:tray|set_title",
               kPerm,
               setter([](detail::AppCore&, const json& a, TrayIcon& i) -> S {
                 i.title = str_arg(a, "title");
                 return {};
               }),
               {kRid, {"title", ArgType::String, false}}});
  t.push_back({"plugin:tray|set_visible",
               kPerm,
               setter([](detail::AppCore&, const json& a, TrayIcon& i) -> S {
                 // A hidden icon stays registered, so its id remains taken and it still counts
                 // towards the limit.
                 i.visible = a["visible"].get<bool>();
                 return {};
               }),
               {kRid, {"visible", ArgType::Boolean}}});
  t.push_back({"plugin:tray|set_temp_dir_path",
               kPerm,
               setter([](detail::AppCore&, const json& a, TrayIcon& i) -> S {
                 // The key is "path" here but "tempDirPath" in new; both get the same check, and
                 // an absent path clears the directory.
                 auto p = temp_dir_arg(a, "path");
                 if (!p) return fail(p.error());
                 i.temp_dir = *p;
                 return {};
               }),
               {kRid, {"path", ArgType::String, false}}});
  // Only macOS draws template icons; elsewhere the flag is kept for reading back.
  t.push_back({"plugin:tray|set_icon_as_template",
               kPerm,
               setter([](detail::AppCore&, const json& a, TrayIcon& i) -> S {
                 i.icon_as_template = a["asTemplate"].get<bool>();
                 return {};
               }),
               {kRid, {"asTemplate", ArgType::Boolean}}});
  t.push_back({"plugin:tray|set_show_menu_on_left_click",
               kPerm,
               setter([](detail::AppCore&, const json& a, TrayIcon& i) -> S {
                 i.menu_on_left_click = a["onLeft"].get<bool>();
                 return {};
               }),
               {kRid, {"onLeft", ArgType::Boolean}}});
}

}  // namespace shell::modules
