#pragma once
// The command surface the web application calls.
#include "shell/core/app.hpp"
#include "tinh_hinh.hpp"

namespace kv {

// The single command handler: exact, case-sensitive names; nullopt for any other.
std::optional<shell::Answer> xu_ly_lenh(shell::App app, const shell::Invocation& inv);

// Update state: running version, version found by the periodic check, and the
// version just installed (reported once: the marker is consumed).
shell::json cap_nhat_xem(const shell::App& app, TinhHinh& th);

}  // namespace kv
