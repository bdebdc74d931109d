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

// How deep menus may nest (a menu bar is one level, each submenu one more), and how
// many an application may hold.
inline constexpr std::size_t kMaxMenuDepth = 16;
inline constexpr std::int64_t kMaxMenuItems = 10'000;

// The default menu: the application's, edit and window submenus; refused whole when
// the allowance cannot hold it.
Result<std::shared_ptr<MenuNode>> default_menu(detail::AppCore& core, std::string_view product);

// The application's menu, set by a page of origin, is the bar of window: the window has no
// bar of its own, and the capability that let that page set it covers the window too.
bool app_menu_reaches(const detail::AppCore& core, const std::string& window, const std::string& origin);

// True when adding item into menu would make a menu contain itself: item is menu or
// one of the menus that hold it.
bool would_cycle(const MenuNode& menu, const MenuNode& item);

void add_menu(std::vector<Operation>& t);

}  // namespace shell::modules
