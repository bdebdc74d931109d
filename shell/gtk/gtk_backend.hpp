#pragma once
// The window-system backend: GTK 3 + WebKitGTK. It performs; the core decides.
#include <string_view>

#include "shell/core/builder.hpp"

namespace shell::gtk {

// Makes the backend for a core. icon_png: the default window icon.
BackendFactory backend_factory(std::string_view icon_png);

}  // namespace shell::gtk
