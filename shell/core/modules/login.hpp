#pragma once
// Starting at login: read from the system's login-item service at every call, never cached.
#include "operation.hpp"

namespace shell::modules {

json to_json(const LoginItemState& s);

void add_login(std::vector<Operation>& t);

}  // namespace shell::modules
