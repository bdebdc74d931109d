#pragma once
// plugin:event: pages listen to, and emit, the same events as native code.
#include "operation.hpp"

namespace shell::modules {

void add_event(std::vector<Operation>& t);

}  // namespace shell::modules
