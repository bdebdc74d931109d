#pragma once
// plugin:app: what the application is, and listeners of application events.
#include <array>
#include <string_view>

#include "operation.hpp"

namespace shell::modules {

inline constexpr std::string_view kShellVersion = "1.0.0";
// Events the shell sends on its own once a page has registered for them.
inline constexpr std::array<std::string_view, 5> kAppEvents = {"app://window-created", "app://window-focused",
                                                               "app://window-close-requested", "app://window-destroyed",
                                                               "app://exit-requested"};

void add_app(std::vector<Operation>& t);

}  // namespace shell::modules
