#pragma once
// Window-system answers for the page modules: a window's geometry and states,
// the monitors, the pointer, and what a page may do to its own window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <vector>

#include "shell/core/backend.hpp"

namespace shell::gtk {

// frame: also positions, the outer size and the monitor (X server round trips).
WindowInfo window_info(GtkWindow* w, bool frame);
std::vector<MonitorInfo> monitors();
std::optional<Point> cursor_position();
WebviewInfo webview_info(const std::string& label, WebKitWebView* v);
Status page_action(GtkWindow* w, WebKitWebView* v, PageAction a);

}  // namespace shell::gtk
