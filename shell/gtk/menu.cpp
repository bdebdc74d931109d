/*
 * Builds GTK 3 menus from the core's menu model and carries a choice back to it. build_menu makes
 * a bar or pop-up with its top level only, build_item turns one node into one widget, and
 * fill_submenu makes deeper items as their submenu is about to open. Clicks and accelerators meet
 * in activated, which hands predefined items to act_predefined and reports the others to the core.
 * popup_menu adds placement and cleanup around build_menu.
 */
#include "menu.hpp"

#include <set>

#include "shell/core/modules/menu.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/image.hpp"

namespace shell::gtk {

namespace {

// Each signal or closure owns its own block, deleted by its destroy notifier. The shared pointers
// keep node and target alive for as long as a widget or accelerator can still refer to them, even
// if the model drops the node meanwhile.
struct ItemData {
  std::shared_ptr<MenuNode> node;
  std::shared_ptr<MenuTarget> target;
};

}  // namespace

// The edit commands need only the view. Each name tested after the window check needs a window,
// quit and about included. An unknown name does nothing.
void act_predefined(const MenuNode& n, MenuTarget& t) {
  const std::string& p = n.predefined;
  auto edit = [&](const char* cmd) {
    if (t.view) webkit_web_view_execute_editing_command(t.view, cmd);
  };
  if (p == "copy")
    edit(WEBKIT_EDITING_COMMAND_COPY);
  else if (p == "cut")
    edit(WEBKIT_EDITING_COMMAND_CUT);
  else if (p == "paste")
    edit(WEBKIT_EDITING_COMMAND_PASTE);
  else if (p == "select_all")
    edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (p == "undo")
    edit(WEBKIT_EDITING_COMMAND_UNDO);
  else if (p == "redo")
    edit(WEBKIT_EDITING_COMMAND_REDO);
  else if (!t.window)
    return;
  else if (p == "minimize")
    gtk_window_iconify(t.window);
  else if (p == "maximize") {
    // One item serves both ways: choosing it on a maximized window restores the window.
    if (gtk_window_is_maximized(t.window))
      gtk_window_unmaximize(t.window);
    else
      gtk_window_maximize(t.window);
  } else if (p == "fullscreen") {
    // The fullscreen state is read from the GdkWindow, which is null until the window is realized.
    // That case counts as not fullscreen.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(t.window));
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(t.window);
    else
      gtk_window_fullscreen(t.window);
  } else if (p == "close_window")
    gtk_window_close(t.window);
  else if (p == "hide")
    gtk_widget_hide(GTK_WIDGET(t.window));
  else if (p == "quit" && t.quit)
    t.quit();
  else if (p == "about" && t.core)
    gtk_show_about_dialog(t.window, "program-name", t.core->manifest.product_name.c_str(), "version",
                          t.core->manifest.version.c_str(), nullptr);
}

namespace {

// The widget argument is unused, so shortcut can call this with null.
void activated(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->node->kind == MenuKind::Predefined) {
    act_predefined(*d->node, *d->target);
    return;
  }
  if (d->target->core) d->target->core->menu_activated(d->node);
}

// key and mods hold a usable result only when this returns true. An accelerator parsed as key "s"
// with primary and shift gives GDK_KEY_s with the Control and Shift masks.
bool accelerator_of(const MenuNode& n, guint& key, GdkModifierType& mods) {
  if (n.accelerator.empty()) return false;
  auto a = modules::parse_accelerator(n.accelerator);
  if (!a) return false;
  key = gdk_keyval_from_name(a->key.c_str());
  // GDK answers an unknown key name with VoidSymbol, which must not be bound or shown.
  if (key == GDK_KEY_VoidSymbol || key == 0) return false;
  mods = static_cast<GdkModifierType>((a->primary ? GDK_CONTROL_MASK : 0) | (a->shift ? GDK_SHIFT_MASK : 0) |
                                      (a->alt ? GDK_MOD1_MASK : 0) | (a->super ? GDK_SUPER_MASK : 0));
  return true;
}

// The shortcut shown beside the item's text; a bar's shortcuts themselves live in its group.
void show_accelerator(GtkWidget* item, const MenuNode& n) {
  guint key = 0;
  GdkModifierType mods{};
  if (!accelerator_of(n, key, mods)) return;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  GtkWidget* label = child && GTK_IS_ACCEL_LABEL(child) ? child : nullptr;
  if (!label && child && GTK_IS_BOX(child)) {  // an icon item: icon and label in a box
    // The list is a fresh copy but the widgets in it are borrowed, so only the list is freed.
    GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* k = kids; k; k = k->next)
      if (GTK_IS_ACCEL_LABEL(k->data)) label = GTK_WIDGET(k->data);
    g_list_free(kids);
  }
  if (label) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

// A bar's shortcut fires whether or not its submenu was ever opened; as a widget's own
// accelerator, not for a disabled item or one under a disabled submenu.
gboolean shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  // Climbs from the item through its parents. An expired parent ends the climb, and seen stops it
  // if the parent links form a loop. Returning FALSE leaves the key press unhandled, so it can go
  // on to others, such as the page.
  auto* d = static_cast<ItemData*>(data);
  std::set<const MenuNode*> seen;
  for (auto at = d->node; at && seen.insert(at.get()).second; at = at->parent.lock())
    if (!at->enabled) return FALSE;
  activated(nullptr, d);
  return TRUE;
}

// Walks the model rather than the widgets, because submenu items have no widgets until they are
// opened. The explicit stack avoids recursion on deep menus, and seen, which starts with the root,
// ends any loop.
void connect_shortcuts(const MenuNode& menu, const std::shared_ptr<MenuTarget>& t) {
  std::set<const MenuNode*> seen{&menu};
  std::vector<std::shared_ptr<MenuNode>> todo(menu.items.begin(), menu.items.end());
  while (!todo.empty()) {
    auto n = std::move(todo.back());
    todo.pop_back();
    if (!n || !seen.insert(n.get()).second) continue;
    if (n->holds_items()) {
      todo.insert(todo.end(), n->items.begin(), n->items.end());
      continue;
    }
    guint key = 0;
    GdkModifierType mods{};
    if (!accelerator_of(*n, key, mods)) continue;
    // The accelerator group takes over the floating closure, and the ItemData is deleted when that
    // closure is finalized.
    GClosure* c = g_cclosure_new(G_CALLBACK(shortcut), new ItemData{n, t},
                                 [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); });
    gtk_accel_group_connect(t->accels, key, mods, GTK_ACCEL_VISIBLE, c);
  }
}

GtkWidget* build_item(const std::shared_ptr<MenuNode>& n, const std::shared_ptr<MenuTarget>& t);

// A submenu's items are made when it is about to open (its item is selected), and made
// again at each opening: a bar or pop-up costs only its top level, however big the menus.
void fill_submenu(GtkMenuItem* item, gpointer) {
  auto* d = static_cast<ItemData*>(g_object_get_data(G_OBJECT(item), "kv-submenu"));
  GtkWidget* sub = gtk_menu_item_get_submenu(item);
  if (!d || !sub) return;
  // Clears what the previous opening left, or items would pile up. The list is a copy, so
  // destroying widgets while walking it does not disturb it.
  GList* old = gtk_container_get_children(GTK_CONTAINER(sub));
  for (GList* k = old; k; k = k->next) gtk_widget_destroy(GTK_WIDGET(k->data));
  g_list_free(old);
  // Only this level is checked for repeats. A loop further down cannot run away, since build_item
  // gives a nested submenu an empty menu and each level waits for its own opening.
  std::set<const MenuNode*> seen{d->node.get()};
  for (const auto& c : d->node->items)
    if (c && seen.insert(c.get()).second) {
      // The show_all in build_menu ran before these widgets existed, so each one has to be shown
      // here.
      GtkWidget* w = build_item(c, d->target);
      gtk_widget_show_all(w);
      gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
    }
}

// Labels are made without mnemonics, so an underscore in the text shows as written. A separator
// returns early and carries neither data nor a handler.
GtkWidget* build_item(const std::shared_ptr<MenuNode>& n, const std::shared_ptr<MenuTarget>& t) {
  if (n->kind == MenuKind::Predefined && n->predefined == "separator") return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  switch (n->kind) {
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_label(n->text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), n->checked);
      break;
    case MenuKind::Icon: {
      // A box of icon and label: GTK 3 dropped image menu items.
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (n->icon) {
        gobject<GdkPixbuf> full(pixbuf_of(*n->icon));
        // The icon is forced to 16 by 16 whatever its proportions. If it is malformed or cannot be
        // scaled, the item keeps just its label. The image widget takes its own reference, so both
        // handles may let go.
        gobject<GdkPixbuf> pb(full ? gdk_pixbuf_scale_simple(full.get(), 16, 16, GDK_INTERP_BILINEAR) : nullptr);
        if (pb) gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(pb.get()), FALSE, FALSE, 0);
      }
      GtkWidget* label = gtk_accel_label_new(n->text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    default:
      item = gtk_menu_item_new_with_label(n->text.c_str());
  }
  gtk_widget_set_sensitive(item, n->enabled);
  if (n->kind == MenuKind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (t->accels) gtk_menu_set_accel_group(GTK_MENU(sub), t->accels);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    g_object_set_data_full(G_OBJECT(item), "kv-submenu", new ItemData{n, t},
                           [](gpointer d) { delete static_cast<ItemData*>(d); });
    // "select" comes before the submenu opens, by pointer or keyboard.
    g_signal_connect(item, "select", G_CALLBACK(fill_submenu), nullptr);
  } else {
    show_accelerator(item, *n);
    // Connected after the check mark is set, so building the menu reports nothing.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(activated), new ItemData{n, t},
        [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
  }
  return item;
}

}  // namespace

// target must not be null. Without an accelerator group, items still show their shortcut text but
// no key is bound.
GtkWidget* build_menu(const MenuNode& menu, bool bar, std::shared_ptr<MenuTarget> target) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  if (!bar && target->accels) gtk_menu_set_accel_group(GTK_MENU(shell), target->accels);
  std::set<const MenuNode*> seen{&menu};
  for (const auto& n : menu.items)
    if (n && seen.insert(n.get()).second) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(n, target));
  if (target->accels) connect_shortcuts(menu, target);
  gtk_widget_show_all(shell);
  return shell;
}

// Both refusals come before any widget is made, so they leave nothing to free. A realized view
// also guarantees the GdkWindow used for placement below.
Status popup_menu(const MenuNode& menu, std::shared_ptr<MenuTarget> target, std::optional<Point> at) {
  if (menu.items.empty()) return fail("the menu is empty");
  GtkWidget* view = GTK_WIDGET(target->view);
  if (!view || !gtk_widget_get_realized(view)) return fail("the window is not shown");
  GtkWidget* m = build_menu(menu, false, target);
  gtk_menu_attach_to_widget(GTK_MENU(m), view, nullptr);
  // Items are activated after the menu closes: free it only once that is done.
  g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* s, gpointer) {
                     // The idle source holds its own reference, so the pointer stays valid until
                     // it runs even if something else destroys the menu first.
                     g_idle_add_full(
                         G_PRIORITY_LOW,
                         +[](gpointer w) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(s), g_object_unref);
                   }),
                   nullptr);
  // Placed against the view's own window: a menu opened outside any input event has no
  // trigger event for GTK to find the pointer from.
  GdkWindow* gw = gtk_widget_get_window(view);
  // With at = (40, 60) the rectangle is one pixel at 40, 60, and matching north-west gravities put
  // the menu's top left corner there.
  GdkRectangle r{0, 0, 1, 1};
  if (at) {
    r.x = at->x;
    r.y = at->y;
  } else {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gdk_window_get_device_position(gw, pointer, &r.x, &r.y, nullptr);
  }
  gtk_menu_popup_at_rect(GTK_MENU(m), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  // If the pointer grab fails, GTK leaves the menu hidden. No deactivate will follow to free it,
  // so it is destroyed here.
  if (!gtk_widget_get_visible(m)) {
    gtk_widget_destroy(m);
    return fail("the menu could not be shown (another program holds the pointer)");
  }
  return {};
}

}  // namespace shell::gtk
