#pragma once
// plugin:event: pages listen to, and emit, the same events as native code.
#include "operation.hpp"

namespace shell::modules {

// A page removing a registration made by native code or by another window's page.
inline constexpr std::string_view kNotOwn = "a page may remove only its own window's listeners";

void add_event(std::vector<Operation>& t);

}  // namespace shell::modules
