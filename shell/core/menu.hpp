#pragma once
// Menus and tray icons as the core holds them (in the resource table, under the
// ids pages use); the window system only draws them and reports activations.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "resources.hpp"

namespace shell {

enum class MenuKind { Menu, Submenu, Item, Check, Icon, Predefined };

struct MenuNode {
  MenuKind kind = MenuKind::Item;
  std::uint64_t rid = 0;  // its id in the resource table
  std::string id;         // the page's id; activation events carry it
  std::string text;
  bool enabled = true;
  bool checked = false;                          // Check
  std::string accelerator;                       // "CmdOrCtrl+Shift+K"; empty for none
  std::shared_ptr<const Image> icon;             // Icon
  std::string predefined;                        // Predefined: "separator", "copy", "quit", ...
  std::vector<std::shared_ptr<MenuNode>> items;  // Menu and Submenu
  // The one menu that holds it, if any: a node sits in at most one place, so the
  // menus form trees and every walk over them is as long as the items it shows.
  std::weak_ptr<MenuNode> parent;
  Share share;  // what it takes of the application's allowance

  bool holds_items() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
};

struct TrayIcon {
  std::uint64_t rid = 0;
  std::string id;
  std::shared_ptr<const Image> icon;
  std::shared_ptr<MenuNode> menu;
  std::string tooltip, title;
  std::string temp_dir;
  bool visible = true;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
};

}  // namespace shell
