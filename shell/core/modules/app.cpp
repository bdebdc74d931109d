/*
 * Fills the operation table with the commands that tell a page about the application and let it
 * register for the shell's own events. The information commands answer from the manifest or from
 * constants and read no arguments. The two listener commands work on the shared event bus in
 * core.events, passing the calling window along so that removal can tell whose listener an id
 * names.
 */
#include "app.hpp"

#include <algorithm>

#include "event.hpp"

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:app:default";

Answer register_listener(detail::AppCore& core, const Invocation& c) {
  auto event = c.args["event"].get<std::string>();
  // Names are matched exactly against kAppEvents, and any other name is refused before the bus is
  // touched.
  if (std::ranges::find(kAppEvents, event) == kAppEvents.end())
    return std::unexpected("\"" + event + "\" is not an application event");
  return core.events.listen_page(event, c.window);
}

Answer remove_listener(detail::AppCore& core, const Invocation& c) {
  auto id = int_arg_as<std::uint64_t>(c.args, "id");
  if (!id) return std::unexpected(id.error());
  // A missing id is an error here, unlike in plugin:event|unlisten, so removing the same listener
  // twice fails the second time.
  switch (core.events.unlisten_page(*id, c.window)) {
    case EventBus::Removal::Removed:
      return nullptr;
    case EventBus::Removal::Missing:
      return std::unexpected(std::string("no listener has this id"));
    case EventBus::Removal::NotOwn:
      break;
  }
  return std::unexpected(std::string(kNotOwn));
}

}  // namespace

void add_app(std::vector<Operation>& t) {
  t.push_back({"plugin:app|version", kPerm, [](auto& core, auto&) -> Answer { return core.manifest.version; }, {}});
  t.push_back({"plugin:app|name", kPerm, [](auto& core, auto&) -> Answer { return core.manifest.product_name; }, {}});
  t.push_back(
      {"plugin:app|identifier", kPerm, [](auto& core, auto&) -> Answer { return core.manifest.identifier; }, {}});
  // The bundle is a directory tree installed per user on every platform.
  t.push_back({"plugin:app|bundle_type", kPerm, [](auto&, auto&) -> Answer { return "app"; }, {}});
  t.push_back(
      {"plugin:app|shell_version", kPerm, [](auto&, auto&) -> Answer { return std::string(kShellVersion); }, {}});
  t.push_back({"plugin:app|supports_multiple_windows", kPerm, [](auto&, auto&) -> Answer { return true; }, {}});
  t.push_back({"plugin:app|register_listener", kPerm, register_listener, {{"event", ArgType::String}}});
  t.push_back({"plugin:app|remove_listener", kPerm, remove_listener, {{"id", ArgType::Integer}}});
}

}  // namespace shell::modules
