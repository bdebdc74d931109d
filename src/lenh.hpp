#pragma once
// The command surface the web application calls.
#include "shell/core/app.hpp"

namespace kv {

std::optional<shell::Answer> xu_ly_lenh(shell::App app, const shell::Invocation& inv);

}  // namespace kv
