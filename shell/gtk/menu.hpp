#pragma once
// Menus drawn with GTK from the core's model: a window's menu bar and pop-ups.
// Each item holds its model node; choosing one reports it to the core, except
// predefined items, which act on their window themselves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "shell/core/app_core.hpp"

namespace shell::gtk {

struct MenuTarget {
  detail::AppCore* core = nullptr;
  GtkWindow* window = nullptr;      // where predefined items act
  WebKitWebView* view = nullptr;    // edit items act on its page
  GtkAccelGroup* accels = nullptr;  // a menu bar's shortcuts; none for pop-ups
  std::function<void()> quit;
};

// A GtkMenuBar (bar) or GtkMenu of menu's items; floating, for the caller to place.
GtkWidget* build_menu(const MenuNode& menu, bool bar, std::shared_ptr<MenuTarget> target);
// What a predefined item does when chosen (the tray's menus share it).
void act_predefined(const MenuNode& n, MenuTarget& t);
// Pops menu up at the pointer, or at a point in the view; it frees itself when closed.
Status popup_menu(const MenuNode& menu, std::shared_ptr<MenuTarget> target, std::optional<Point> at);

}  // namespace shell::gtk
