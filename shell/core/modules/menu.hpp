#pragma once
// plugin:menu: menus and their items live in the resource table; the window
// system draws them as a window's menu bar or a pop-up, and reports activations.
#include <optional>

#include "operation.hpp"
#include "shell/core/menu.hpp"

namespace shell::modules {

// A shortcut such as "CmdOrCtrl+Shift+K": modifiers and one key.
struct Accelerator {
  bool primary = false, shift = false, alt = false, super = false;
  std::string key;  // the window system's key name: "k", "F5", "space", "Return", "plus", ...
  bool operator==(const Accelerator&) const = default;
};
Result<Accelerator> parse_accelerator(std::string_view text);

// The predefined items a menu may hold, and the label each shows unless given one.
std::optional<std::string_view> predefined_label(std::string_view item);

// The default menu: the application's, edit and window submenus.
std::shared_ptr<MenuNode> default_menu(ResourceTable& table, std::string_view product);

// True when adding item into menu would make a menu contain itself.
bool would_cycle(const MenuNode& menu, const MenuNode& item);

void add_menu(std::vector<Operation>& t);

}  // namespace shell::modules
