#pragma once
// The macOS login item (ServiceManagement's SMAppService.mainApp) behind the core's
// LoginItem. Part of the Cocoa backend: built only on macOS, with -framework ServiceManagement.
#include <memory>

#include "shell/core/login/login_item.hpp"

namespace shell::cocoa {

// The service for this application's own bundle; its state is asked of the system at every call.
std::unique_ptr<LoginItem> make_login_item();

// Whether this launch is the system's start at login with the hidden choice set. Call from
// applicationWillFinishLaunching:, while the launch event is still the current Apple event.
bool hidden_login_launch();

}  // namespace shell::cocoa
