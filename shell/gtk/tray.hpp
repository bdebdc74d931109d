#pragma once
// Tray icons as freedesktop StatusNotifierItems on the session bus; their menus
// travel in the dbusmenu format. Hosts (panels) find the items through
// org.kde.StatusNotifierWatcher.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "shell/core/app_core.hpp"
#include "shell/gtk/menu.hpp"

namespace shell::gtk {

class Trays {
 public:
  // target: where the menus' predefined items act (the main window).
  using TargetFn = std::function<std::shared_ptr<MenuTarget>()>;
  Trays(detail::AppCore& core, TargetFn target);
  ~Trays();
  Trays(const Trays&) = delete;
  Trays& operator=(const Trays&) = delete;

  // Shows a new icon or brings a shown one up to date.
  Status update(const std::shared_ptr<TrayIcon>& icon);
  void remove(const std::string& id);
  // The menu trees changed: the exported menus are rebuilt once the loop is idle.
  void menus_changed();

  struct Item;

 private:
  Status connect();
  void disconnect_if_idle();
  void register_with_watcher(const Item& it);
  void rebuild(Item& it);
  Item* item_for(GDBusMethodInvocation* inv);
  void method_call(const char* iface, const char* method, GVariant* params, GDBusMethodInvocation* inv);
  void emit(const char* signal, GVariant* args = nullptr);

  detail::AppCore& core_;
  TargetFn target_;
  GDBusConnection* bus_ = nullptr;
  unsigned object_ = 0;  // the /StatusNotifierItem registration
  unsigned watch_ = 0;   // of the watcher's name
  unsigned idle_ = 0;    // a pending rebuild of the menus
  bool watcher_ = false;
  unsigned next_ = 1;
  std::map<std::string, std::unique_ptr<Item>> items_;  // by tray id
};

}  // namespace shell::gtk
