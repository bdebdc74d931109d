/*
 * Turns live GTK, GDK and WebKit state into plain structs and carries out the few window actions a
 * page may request. GDK measures in logical units, so coordinates and sizes are multiplied by an
 * integer scale factor before they go into a result. Nothing is cached: each call asks the toolkit
 * afresh. What cannot be read is left at its default, returned as an empty result or reported as a
 * failed Status.
 */
#include "window.hpp"

#include <string>

#include "shell/gtk/handle.hpp"

namespace shell::gtk {

namespace {

// Position and size both use this monitor's own scale: a 1920x1080 logical geometry at scale 2 is
// reported as 3840x2160.
MonitorInfo monitor_info(GdkMonitor* m) {
  MonitorInfo i;
  const int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, work;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  i.name = model ? model : "";
  i.position = {g.x * s, g.y * s};
  i.size = {g.width * s, g.height * s};
  i.work_position = {work.x * s, work.y * s};
  i.work_size = {work.width * s, work.height * s};
  i.scale = s;
  i.primary = gdk_monitor_is_primary(m);
  return i;
}

// Either sign is enough: the application's dark preference or a theme name ending in "-dark". The
// suffix match is case-sensitive, so "Adwaita-dark" counts and "Adwaita-Dark" does not.
bool prefers_dark() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return false;
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  // g_object_get hands over a newly allocated string, so it needs an owner here.
  gchars owned(theme);
  return dark || (owned && std::string_view(owned.get()).ends_with("-dark"));
}

}  // namespace

// For a realized window without frame, the positions, outer_size and monitor keep their WindowInfo
// defaults, so callers that need them must pass true.
WindowInfo window_info(GtkWindow* w, bool frame) {
  WindowInfo i;
  GtkWidget* widget = GTK_WIDGET(w);
  const int s = gtk_widget_get_scale_factor(widget);
  i.scale = s;
  const char* title = gtk_window_get_title(w);
  i.title = title ? title : "";
  i.visible = gtk_widget_get_visible(widget);
  i.enabled = gtk_widget_get_sensitive(widget);
  i.focused = gtk_window_is_active(w);
  i.decorated = gtk_window_get_decorated(w);
  i.resizable = gtk_window_get_resizable(w);
  i.closable = gtk_window_get_deletable(w);
  // The mask is packed into the data pointer itself. Without one, minimizable and maximizable keep
  // their defaults.
  if (auto* f = g_object_get_data(G_OBJECT(w), "kv-funcs")) {
    int funcs = GPOINTER_TO_INT(f);
    i.minimizable = funcs & GDK_FUNC_MINIMIZE;
    i.maximizable = funcs & GDK_FUNC_MAXIMIZE;
  }
  i.dark = prefers_dark();
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) {
    // Not realized yet: only what GTK itself holds.
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // No frame exists yet to measure, so the outer size is taken to equal the inner one, whatever
    // the caller passed for frame.
    i.inner_size = i.outer_size = {width * s, height * s};
    return i;
  }
  GdkWindowState st = gdk_window_get_state(gw);
  i.fullscreen = st & GDK_WINDOW_STATE_FULLSCREEN;
  i.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
  i.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
  i.always_on_top = st & GDK_WINDOW_STATE_ABOVE;
  i.inner_size = {gdk_window_get_width(gw) * s, gdk_window_get_height(gw) * s};
  if (frame) {
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    i.inner_position = {x * s, y * s};
    // The frame the window manager draws around the client area.
    GdkRectangle ext;
    gdk_window_get_frame_extents(gw, &ext);
    i.outer_position = {ext.x * s, ext.y * s};
    i.outer_size = {ext.width * s, ext.height * s};
    // The window's geometry and the monitor's work area are further round trips.
    if (GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw)) i.monitor = monitor_info(m);
  }
  return i;
}

std::vector<MonitorInfo> monitors() {
  std::vector<MonitorInfo> all;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return all;
  for (int n = 0; n < gdk_display_get_n_monitors(d); ++n)
    if (GdkMonitor* m = gdk_display_get_monitor(d, n)) all.push_back(monitor_info(m));
  return all;
}

// Empty when there is no display, seat or pointer. The scale is that of the monitor at the
// pointer: (100, 50) at scale 2 becomes (200, 100).
std::optional<Point> cursor_position() {
  GdkDisplay* d = gdk_display_get_default();
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
  const int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  return Point{x * s, y * s};
}

WebviewInfo webview_info(const std::string& label, WebKitWebView* v) {
  WebviewInfo i;
  i.label = i.window = label;  // one webview per window, named as its window
  GtkWidget* widget = GTK_WIDGET(v);
  const int s = gtk_widget_get_scale_factor(widget);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  // An allocation is relative to the parent's GDK window, so this is a place inside the window,
  // not on the screen.
  i.position = {a.x * s, a.y * s};
  i.size = {a.width * s, a.height * s};
  return i;
}

// Success means the request was issued; the window manager applies maximizing and dragging later,
// so the state read right afterwards may still be the old one.
Status page_action(GtkWindow* w, WebKitWebView* v, PageAction a) {
  switch (a) {
    case PageAction::ToggleMaximize: {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      if (!gw) return fail("the window is not shown");
      if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_MAXIMIZED) {
        gtk_window_unmaximize(w);
      } else {
        // Checked only on the way up, so a maximized window can be restored even if it is not
        // resizable.
        if (!gtk_window_get_resizable(w)) return fail("the window cannot be maximized");
        gtk_window_maximize(w);
      }
      return {};
    }
    case PageAction::StartDragging: {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      GdkDisplay* d = gw ? gdk_window_get_display(gw) : nullptr;
      GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return fail("there is no pointer to drag with");
      int x = 0, y = 0;
      // These stay in logical root coordinates, unlike cursor_position's result, because the drag
      // call below expects GDK's own units.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // The page's mousedown arrived as a fetch, not an event: the window manager
      // takes the drag over from the pointer where it is now.
      gdk_window_begin_move_drag_for_device(gw, pointer, GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
      return {};
    }
    case PageAction::ToggleDevtools: {
      WebKitSettings* settings = webkit_web_view_get_settings(v);
      // WebKit offers the inspector only with developer extras on, so this comes before showing
      // it. Closing the inspector leaves the setting on.
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(v);
      // The inspector's own view exists only while it is open.
      if (webkit_web_inspector_get_web_view(inspector))
        webkit_web_inspector_close(inspector);
      else
        webkit_web_inspector_show(inspector);
      return {};
    }
  }
  return fail("unknown action");
}

}  // namespace shell::gtk
