/*
 * Shows tray icons on the session bus through the StatusNotifierItem protocol, with their menus
 * exported by dbusmenu. Trays::update connects when the first icon comes, claims a bus name for
 * each icon and, on later calls, signals what differs from the copy last shown. Calls from hosts
 * all reach one shared object, where method_call picks the icon by the addressed name, then
 * answers a property or reports a click to the core. Menu edits are gathered into one idle
 * rebuild, and removing the last icon drops the connection.
 */
#include "tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <set>

#include "shell/gtk/handle.hpp"
#include "shell/gtk/image.hpp"

namespace shell::gtk {

namespace {

// All icons answer at this one path, and their menus sit below it under /menu/.
constexpr const char* kPath = "/StatusNotifierItem";
constexpr const char* kIface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GetAll walks the properties listed here and asks Item::property for each, so the two must agree
// on names and types. A new property that is not a string needs its own branch there, since the
// fallback is an empty string.
constexpr const char* kXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewMenu"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

using node_info = handle<GDBusNodeInfo, g_dbus_node_info_unref>;

// Parsed once and kept until the process ends, because the registered object and GetAll both use
// it.
GDBusInterfaceInfo* interface_info() {
  static node_info info(g_dbus_node_info_new_for_xml(kXml, nullptr));
  return info ? info->interfaces[0] : nullptr;
}

// ARGB32 in network byte order, as the protocol carries pixels.
GVariant* pixmaps(const Image* img) {
  // A null or empty image gives an empty array, which tells the host there is no pixmap.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (img && !img->rgba.empty()) {
    std::vector<std::uint8_t> argb(img->rgba.size());
    // Moves alpha from last to first: the bytes 10 20 30 FF become FF 10 20 30.
    for (std::size_t i = 0; i + 3 < img->rgba.size(); i += 4) {
      argb[i] = img->rgba[i + 3];
      argb[i + 1] = img->rgba[i];
      argb[i + 2] = img->rgba[i + 1];
      argb[i + 3] = img->rgba[i + 2];
    }
    // GLib copies the array, so the vector may go out of scope. The resulting floating variant is
    // taken over by the builder through "@ay".
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", img->width, img->height, bytes);
  }
  return g_variant_builder_end(&b);
}

// dbusmenu reads "_" as a mnemonic mark: a page's text is shown as written.
std::string label_of(const MenuNode& n) {
  // A predefined item without text borrows its own name, so "copy" shows as "Copy".
  std::string text = n.text;
  if (text.empty() && n.kind == MenuKind::Predefined && !n.predefined.empty()) {
    text = n.predefined;
    text[0] = static_cast<char>(g_ascii_toupper(text[0]));
  }
  std::string out;
  for (char c : text) {
    // Doubling makes the mark literal: "a_b" goes out as "a__b" and is displayed as "a_b".
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Returns an empty string when the image is malformed or encoding fails, and fill then leaves the
// icon out.
std::string png_of(const Image& img) {
  gobject<GdkPixbuf> pb(pixbuf_of(img));
  gchar* buf = nullptr;
  gsize len = 0;
  if (!pb || !gdk_pixbuf_save_to_buffer(pb.get(), &buf, &len, "png", nullptr, nullptr)) return {};
  gchars owned(buf);
  return std::string(buf, len);
}

}  // namespace

// One icon as the bus knows it. shown is a copy and not another pointer to icon, so a change made
// in place to the shared TrayIcon still shows up as a difference at the next update.
struct Trays::Item {
  std::string id;
  std::string name;       // the well-known bus name it owns
  std::string menu_path;  // where its menu is exported
  std::shared_ptr<TrayIcon> icon;
  // What the bus has last seen, to tell hosts only of changes.
  TrayIcon shown;
  gobject<DbusmenuServer> server;  // made with the first menu

  std::string status() const { return shown.visible ? "Active" : "Passive"; }
  // Reads only shown, so hosts get the state that the signals announced. The variant returned is
  // floating, for the caller to pack into its reply.
  GVariant* property(std::string_view p) const {
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(shown.id.c_str());
    if (p == "Title") return g_variant_new_string(shown.title.c_str());
    if (p == "Status") return g_variant_new_string(status().c_str());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(shown.icon.get());
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(nullptr);
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(nullptr), shown.title.c_str(), shown.tooltip.c_str());
    if (p == "ItemIsMenu") return g_variant_new_boolean(shown.menu_on_left_click);
    // An object path cannot be empty, so "/" stands for having no menu.
    if (p == "Menu") return g_variant_new_object_path(shown.menu ? menu_path.c_str() : "/");
    return g_variant_new_string("");  // the icon, overlay, attention and theme names
  }
};

namespace {

// The weak pointer keeps an exported item from holding on to a node the model has dropped. A late
// click on such an item finds nothing and is ignored.
struct Activation {
  detail::AppCore* core;
  const Trays::TargetFn* target;  // the Trays' own, which outlives its menus
  std::weak_ptr<MenuNode> node;
};

// Each node is exported once: the model gives a node one place, and this holds even if it did not.
void fill(detail::AppCore& core, const Trays::TargetFn& target, DbusmenuMenuitem* parent, const MenuNode& menu,
          std::set<const MenuNode*>& seen) {
  // Unlike the GTK menus, the whole tree is built at once. The same seen set goes through the
  // recursion, so a node met anywhere earlier is skipped and a loop ends.
  seen.insert(&menu);
  for (const auto& child : menu.items) {
    if (!child || !seen.insert(child.get()).second) continue;
    // The handle drops its reference at the end of each pass. By then the parent holds its own
    // through child_append.
    gobject<DbusmenuMenuitem> mi(dbusmenu_menuitem_new());
    if (child->kind == MenuKind::Predefined && child->predefined == "separator") {
      dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      dbusmenu_menuitem_child_append(parent, mi.get());
      continue;
    }
    dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_LABEL, label_of(*child).c_str());
    dbusmenu_menuitem_property_set_bool(mi.get(), DBUSMENU_MENUITEM_PROP_ENABLED, child->enabled);
    if (child->kind == MenuKind::Check) {
      dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(
          mi.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
          child->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (child->icon) {
      auto png = png_of(*child->icon);
      if (!png.empty())
        dbusmenu_menuitem_property_set_byte_array(mi.get(), DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                  reinterpret_cast<const guchar*>(png.data()), png.size());
    }
    if (child->holds_items()) {
      dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      fill(core, target, mi.get(), *child, seen);
    } else {
      g_signal_connect_data(
          mi.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(+[](DbusmenuMenuitem* item, guint, gpointer p) {
            auto* a = static_cast<Activation*>(p);
            // The lock keeps the node alive through the whole handler, even if the core removes it
            // while handling the click.
            auto node = a->node.lock();
            if (!node) return;
            if (node->kind == MenuKind::Predefined) {
              // The target is asked for at the click and not when the menu is built, so the action
              // goes to whatever applies now. A null target means nothing is done.
              if (auto t = (*a->target)()) act_predefined(*node, *t);
              return;
            }
            a->core->menu_activated(node);
            // The core flips a check item's mark; the exported item follows at once.
            if (node->kind == MenuKind::Check)
              dbusmenu_menuitem_property_set_int(
                  item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                  node->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
          }),
          new Activation{&core, &target, child}, +[](gpointer p, GClosure*) { delete static_cast<Activation*>(p); },
          GConnectFlags(0));
    }
    dbusmenu_menuitem_child_append(parent, mi.get());
  }
}

}  // namespace

Trays::Trays(detail::AppCore& core, TargetFn target) : core_(core), target_(std::move(target)) {}

// The idle source and the bus callbacks carry a raw this, so they are removed before the object
// goes. The connection is released last because the steps before it still use it.
Trays::~Trays() {
  if (idle_) g_source_remove(idle_);
  items_.clear();  // their menu servers leave the bus
  if (watch_) g_bus_unwatch_name(watch_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  if (bus_) g_object_unref(bus_);
}

// Does nothing when already connected. Both failures leave bus_ null, so the next update starts
// again from the beginning.
Status Trays::connect() {
  if (bus_) return {};
  gerror err;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out());
  if (!bus_)
    return fail(std::string("tray icons need a session bus, and there is none: ") + (err ? err->message : "unknown"));
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const char*, const char*, const char* iface, const char* method, GVariant* params,
          GDBusMethodInvocation* inv,
          gpointer self) { static_cast<Trays*>(self)->method_call(iface, method, params, inv); },
      nullptr,  // properties reach method_call, which knows which item was asked
      nullptr,
      {}};
  object_ = g_dbus_connection_register_object(bus_, kPath, interface_info(), &vtable, this, nullptr, err.out());
  if (!object_) {
    std::string why = std::string("the tray icon cannot be exported: ") + (err ? err->message : "unknown");
    g_clear_object(&bus_);
    return fail(why);
  }
  // The callbacks arrive later from the main loop, even when the watcher is already running. The
  // first icon is therefore registered by the appeared callback, after update has stored it.
  watch_ = g_bus_watch_name_on_connection(
      bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, gpointer self) {
        // A host started (or restarted) after the icons: they register again.
        auto* t = static_cast<Trays*>(self);
        t->watcher_ = true;
        for (auto& [id, it] : t->items_) t->register_with_watcher(*it);
      },
      +[](GDBusConnection*, const char*, gpointer self) { static_cast<Trays*>(self)->watcher_ = false; }, this,
      nullptr);
  return {};
}

// With no icon left the object and the watch go, so nothing answers for an icon.
void Trays::disconnect_if_idle() {
  // Also called when a first icon fails to get its name. The ids are zeroed as they are released,
  // so neither the destructor nor a later connect meets a stale one.
  if (!items_.empty() || !bus_) return;
  if (watch_) g_bus_unwatch_name(std::exchange(watch_, 0));
  if (object_) g_dbus_connection_unregister_object(bus_, std::exchange(object_, 0));
  watcher_ = false;
  g_clear_object(&bus_);
}

// Sends the icon's own bus name, by which the host then addresses it. No reply is awaited, and the
// flag keeps the call from starting a watcher where none runs.
void Trays::register_with_watcher(const Item& it) {
  g_dbus_connection_call(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", it.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         nullptr, nullptr);
}

// The null destination makes it a broadcast. A floating args is consumed by the call.
void Trays::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, kPath, kIface, signal, args, nullptr);
}

// No server is made until there is a menu. Once one exists it stays, and an icon that loses its
// menu gets an empty root in place of the old items.
void Trays::rebuild(Item& it) {
  if (!it.shown.menu && !it.server) return;
  if (!it.server) it.server.reset(dbusmenu_server_new(it.menu_path.c_str()));
  gobject<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  std::set<const MenuNode*> seen;
  if (it.shown.menu) fill(core_, target_, root.get(), *it.shown.menu, seen);
  // The server keeps its own reference to the new root and lets go of the previous one.
  dbusmenu_server_set_root(it.server.get(), root.get());
}

// Adds the icon if its id is new, otherwise updates it. icon must not be null.
Status Trays::update(const std::shared_ptr<TrayIcon>& icon) {
  if (auto ok = connect(); !ok) return ok;
  auto found = items_.find(icon->id);
  const bool fresh = found == items_.end();
  Item* it = fresh ? nullptr : found->second.get();
  // The new item stays out of items_ until its name is owned, so a failure leaves no half-made
  // entry behind.
  std::unique_ptr<Item> made;
  if (fresh) {
    made = std::make_unique<Item>();
    // The number is used up even if the attempt fails. Process 4242 with number 3 gets the name
    // org.kde.StatusNotifierItem-4242-3 and the menu path /StatusNotifierItem/menu/3.
    const unsigned n = next_++;
    made->id = icon->id;
    made->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    made->menu_path = std::string(kPath) + "/menu/" + std::to_string(n);
    gerror err;
    // Waits for the answer, because the caller must learn here whether the icon exists.
    handle<GVariant, g_variant_unref> reply(
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", made->name.c_str(), 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    // 1 means this connection is now the primary owner. A taken name gives another number, and a
    // failed call leaves 0, with the reason in err.
    guint32 answer = 0;
    if (reply) g_variant_get(reply.get(), "(u)", &answer);
    if (answer != 1) {
      disconnect_if_idle();
      return fail("the tray icon cannot own its bus name " + made->name +
                  (err ? std::string(": ") + err->message : std::string(": it is taken")));
    }
    it = made.get();
  }
  // Taken before shown is overwritten. It also keeps the old image alive, so a new one cannot
  // reuse its address and pass for unchanged.
  const TrayIcon before = it->shown;
  it->icon = icon;
  it->shown = *icon;
  if (fresh) {
    // The move passes on ownership without moving the Item itself, so the pointer stays valid.
    items_[icon->id] = std::move(made);
    rebuild(*it);
    // If the watcher has not been seen yet, the appeared callback in connect registers the icon
    // later.
    if (watcher_) register_with_watcher(*it);
    return {};
  }
  if (before.menu != icon->menu) {
    rebuild(*it);
    emit("NewMenu");
  }
  if (before.title != icon->title) emit("NewTitle");
  if (before.icon != icon->icon) emit("NewIcon");
  // The tooltip carries the title too, so a new title sends both NewTitle and NewToolTip.
  if (before.title != icon->title || before.tooltip != icon->tooltip) emit("NewToolTip");
  // status() already reads the new state: an icon going from visible to hidden sends "Passive".
  if (before.visible != icon->visible) emit("NewStatus", g_variant_new("(s)", it->status().c_str()));
  return {};
}

// An unknown id is ignored. The name is released before the erase, since it is read from the
// entry, and before the connection may be dropped.
void Trays::remove(const std::string& id) {
  auto found = items_.find(id);
  if (found == items_.end()) return;
  g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", found->second->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         nullptr, nullptr, nullptr);
  items_.erase(found);
  disconnect_if_idle();
}

void Trays::menus_changed() {
  // A nonzero idle_ means a rebuild is already queued, so three changes in a row cost one rebuild.
  if (idle_ || items_.empty()) return;
  // Later, not now: this may run inside an activation of an item the rebuild frees.
  idle_ = g_idle_add(
      +[](gpointer self) -> gboolean {
        auto* t = static_cast<Trays*>(self);
        // Cleared first, because this source ends here: a later change can queue a new one, and
        // the destructor will not try to remove a finished source.
        t->idle_ = 0;
        for (auto& [id, it] : t->items_) t->rebuild(*it);
        return G_SOURCE_REMOVE;
      },
      this);
}

// Every icon shares one connection and so one object: the name a caller addressed
// tells them apart. A caller using the connection's unique name gets the first icon.
Trays::Item* Trays::item_for(GDBusMethodInvocation* inv) {
  const char* dest = g_dbus_message_get_destination(g_dbus_method_invocation_get_message(inv));
  for (auto& [id, it] : items_)
    if (dest && it->name == dest) return it.get();
  return items_.empty() ? nullptr : items_.begin()->second.get();
}

// Every path answers the invocation once, or the caller would wait until its timeout.
void Trays::method_call(const char* iface, const char* method, GVariant* params, GDBusMethodInvocation* inv) {
  Item* it = item_for(inv);
  if (!it) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownObject", "no tray icon");
    return;
  }
  const std::string_view m = method;
  if (std::string_view(iface) == "org.freedesktop.DBus.Properties") {
    if (m == "Get") {
      const char* name = nullptr;
      // "&s" borrows the string from params, so name is not freed. The interface name is skipped.
      g_variant_get(params, "(&s&s)", nullptr, &name);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", it->property(name)));
    } else if (m == "GetAll") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      for (GDBusPropertyInfo** p = interface_info()->properties; *p; ++p)
        g_variant_builder_add(&b, "{sv}", (*p)->name, it->property((*p)->name));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a{sv})", &b));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.PropertyReadOnly",
                                                 "the tray icon's properties are read-only");
    }
    return;
  }
  const std::string id = it->id;  // the handlers below may remove the icon
  // Replies before the core acts, so the host does not wait for whatever the click sets off.
  g_dbus_method_invocation_return_value(inv, nullptr);
  // Scroll carries a number and a string, so it has to leave before the two integers are read.
  if (m == "Scroll") return;
  gint x = 0, y = 0;
  g_variant_get(params, "(ii)", &x, &y);
  // ContextMenu is the one method left at this point, and it counts as the right button.
  const char* button = m == "Activate" ? "left" : m == "SecondaryActivate" ? "middle" : "right";
  core_.tray_clicked(id, button, {x, y});
}

}  // namespace shell::gtk
