/*
 * Feeds window and run events into a core over the recording backend and checks what ends the
 * application. The listener under test is attached by hand, and the Log's quit code shows whether
 * it asked to quit.
 */
#include "khoi_dong.hpp"

#include <gtest/gtest.h>

#include "gia_lap.hpp"

namespace {

using shell::WindowEvent;

TEST(KhoiDong, OnlyTheMainWindowsDestructionEndsTheApplication) {
  std::shared_ptr<kv_test::GiaLapBackend::Log> log;
  auto app = kv_test::app_thu("/khong/co/kv-profiler", &log);
  kv_test::dang_ky(app, std::make_shared<kv::TinhHinh>());
  app.core()->window_listeners.push_back(kv::khi_huy_cua_so);
  app.core()->window_created("cap-nhat");

  for (auto ev : {WindowEvent::CloseRequested, WindowEvent::Focused, WindowEvent::Resized})
    app.core()->window_event("main", ev);
  app.core()->window_event("cap-nhat", WindowEvent::Destroyed);
  // Still the initial value: closing requests, other events and the second window's destruction
  // did not call quit.
  EXPECT_EQ(log->quit_code, -1);
  EXPECT_TRUE(app.window("main"));

  app.core()->window_event("main", WindowEvent::Destroyed);
  EXPECT_EQ(log->quit_code, 0);
  EXPECT_FALSE(app.window("main"));
}

TEST(KhoiDong, TheFinalExitEventIsDeliveredOnce) {
  auto app = kv_test::app_thu("/khong/co/kv-profiler");
  int exits = 0;
  // Counts Exit only, so the ExitRequested sent first adds nothing.
  app.core()->run_callback = [&](shell::App, shell::RunEvent ev) { exits += ev == shell::RunEvent::Exit; };
  app.core()->run_event(shell::RunEvent::ExitRequested);
  app.core()->run_event(shell::RunEvent::Exit);
  app.core()->run_event(shell::RunEvent::Exit);
  EXPECT_EQ(exits, 1);
}

}  // namespace
