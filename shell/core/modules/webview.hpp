#pragma once
// plugin:webview: the webviews, where they sit, and the engine's inspector.
#include "operation.hpp"

namespace shell::modules {

void add_webview(std::vector<Operation>& t);

}  // namespace shell::modules
