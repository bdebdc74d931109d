#pragma once
// Brings a window's page back by itself: a start address that cannot be reached
// shows the window's local fallback page and is retried until it loads; a web
// process that ends is replaced by a fresh load.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/core/recovery.hpp"

namespace shell::gtk {

struct RecoverySettings {
  std::string home;  // the window's start address, as loaded
  // Without one, a failed load keeps the engine's own handling.
  std::optional<recovery::Fallback> fallback;
  std::string fallback_url;  // the fallback page as a full URL
  // Called before the watcher loads a document on its own, so that scripts sent
  // to the window meanwhile wait for that document.
  std::function<void()> hold_scripts;
};

// Watches the view for as long as it lives. Call before its first load.
void watch_recovery(GtkWindow* window, WebKitWebView* view, RecoverySettings settings);

}  // namespace shell::gtk
