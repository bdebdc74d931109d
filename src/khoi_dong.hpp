#pragma once
// Start-up and lifecycle: what main registers, and the two lifecycle handlers.
#include <cstdint>

#include "shell/core/app_core.hpp"
#include "tinh_hinh.hpp"

namespace kv {

// The body of the background thread.
void luong_nen(shell::App app);
// Setup hook: starts the background thread and returns at once.
shell::Status khi_san_sang(shell::App app);
// Window events: only the main window's destruction ends the application.
void khi_huy_cua_so(shell::Window w, shell::WindowEvent ev);
// Run events: the final exit event stops the runner.
void khi_thoat(shell::App app, shell::RunEvent ev);

inline constexpr std::uint64_t GIOI_HAN_PHAN_HOI = 30;  // seconds the central page may take to answer
// The main window's offline page while the central server cannot be reached.
shell::recovery::Fallback trang_ngoai_tuyen();

}  // namespace kv
