#include "menu.hpp"

#include <set>

#include "shell/core/modules/menu.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/image.hpp"

namespace shell::gtk {

namespace {

struct ItemData {
  std::shared_ptr<MenuNode> node;
  std::shared_ptr<MenuTarget> target;
};

}  // namespace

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
    if (gtk_window_is_maximized(t.window))
      gtk_window_unmaximize(t.window);
    else
      gtk_window_maximize(t.window);
  } else if (p == "fullscreen") {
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

void activated(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->node->kind == MenuKind::Predefined) {
    act_predefined(*d->node, *d->target);
    return;
  }
  if (d->target->core) d->target->core->menu_activated(d->node);
}

void set_accelerator(GtkWidget* item, const MenuNode& n, const MenuTarget& t) {
  if (n.accelerator.empty()) return;
  auto a = modules::parse_accelerator(n.accelerator);
  if (!a) return;
  guint key = gdk_keyval_from_name(a->key.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  auto mods = static_cast<GdkModifierType>((a->primary ? GDK_CONTROL_MASK : 0) | (a->shift ? GDK_SHIFT_MASK : 0) |
                                           (a->alt ? GDK_MOD1_MASK : 0) | (a->super ? GDK_SUPER_MASK : 0));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (t.accels) {
    gtk_widget_add_accelerator(item, "activate", t.accels, key, mods, GTK_ACCEL_VISIBLE);
  } else if (label && GTK_IS_ACCEL_LABEL(label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);  // shown only: a pop-up has no shortcuts
  }
}

using Seen = std::set<const MenuNode*>;
GtkWidget* build_shell(const MenuNode& menu, bool bar, const std::shared_ptr<MenuTarget>& target, Seen& seen);

GtkWidget* build_item(const std::shared_ptr<MenuNode>& n, const std::shared_ptr<MenuTarget>& t, Seen& seen) {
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
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_shell(*n, false, t, seen));
  } else {
    set_accelerator(item, *n, *t);
    // Connected after the check mark is set, so building the menu reports nothing.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(activated), new ItemData{n, t},
        [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
  }
  return item;
}

// Each node is drawn once: the model gives a node one place, and this holds even if it did not.
GtkWidget* build_shell(const MenuNode& menu, bool bar, const std::shared_ptr<MenuTarget>& target, Seen& seen) {
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  if (!bar && target->accels) gtk_menu_set_accel_group(GTK_MENU(shell), target->accels);
  seen.insert(&menu);
  for (const auto& n : menu.items)
    if (n && seen.insert(n.get()).second) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(n, target, seen));
  return shell;
}

}  // namespace

GtkWidget* build_menu(const MenuNode& menu, bool bar, std::shared_ptr<MenuTarget> target) {
  Seen seen;
  GtkWidget* shell = build_shell(menu, bar, target, seen);
  gtk_widget_show_all(shell);
  return shell;
}

Status popup_menu(const MenuNode& menu, std::shared_ptr<MenuTarget> target, std::optional<Point> at) {
  if (menu.items.empty()) return fail("the menu is empty");
  GtkWidget* view = GTK_WIDGET(target->view);
  if (!view || !gtk_widget_get_realized(view)) return fail("the window is not shown");
  GtkWidget* m = build_menu(menu, false, target);
  gtk_menu_attach_to_widget(GTK_MENU(m), view, nullptr);
  // Items are activated after the menu closes: free it only once that is done.
  g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* s, gpointer) {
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
  GdkRectangle r{0, 0, 1, 1};
  if (at) {
    r.x = at->x;
    r.y = at->y;
  } else {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    gdk_window_get_device_position(gw, pointer, &r.x, &r.y, nullptr);
  }
  gtk_menu_popup_at_rect(GTK_MENU(m), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  if (!gtk_widget_get_visible(m)) {
    gtk_widget_destroy(m);
    return fail("the menu could not be shown (another program holds the pointer)");
  }
  return {};
}

}  // namespace shell::gtk
