/*
 * Carries the application from setup to exit. Setup detaches one background thread, which first
 * runs the start-up update step, then starts the runner, then checks for a newer version at a
 * fixed interval. A version it finds goes into the shared ban_moi and out as an event. Destroying
 * the main window or receiving the final exit event stops the runner.
 */
#include "khoi_dong.hpp"

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "cap_nhat.hpp"
#include "may_chay.hpp"

namespace kv {

void luong_nen(shell::App app) {
  if (cap_nhat_luc_mo(app)) app.restart();
  if (auto* th = app.state<TinhHinh>()) (void)bat_may_chay(app, *th);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(chu_ky_kiem_tra()));
    auto v = kiem_tra_ban_moi(app);
    if (!v) continue;
    if (auto* th = app.state<TinhHinh>()) {
      // The first * unwraps the guard, the second reaches the string. A broken lock skips only
      // this store; the event below is still sent, after the guard is released.
      if (auto g = th->ban_moi.giu()) **g = *v;
    }
    (void)app.emit("cap-nhat-san", *v);
  }
}

shell::Status khi_san_sang(shell::App app) {
#ifdef KV_BAN_THU
  // Lets tests see a page's event reach native code, and a second window's page.
  app.listen("kv-thu://goc", [app](const shell::json& p) { (void)app.emit("kv-thu://goc-da-nghe", p); });
  app.listen("kv-thu://mo-cua-so", [app](const shell::json&) {
    const auto& chinh = app.manifest().windows.front();
    (void)app.create_window({.label = "phu", .url = chinh.url + "?trang=phu", .title = chinh.title,
                             .width = 640, .height = 480, .focused = false});
  });
#endif
  try {
    std::thread(luong_nen, app).detach();
  } catch (const std::system_error& e) {
    return shell::fail(std::string("the background thread could not start: ") + e.what());
  }
  return {};
}

void khi_huy_cua_so(shell::Window w, shell::WindowEvent ev) {
  if (ev != shell::WindowEvent::Destroyed || w.label() != "main") return;
  shell::App app(w.core());
  // This empties the runner slot, so a later stop from khi_thoat finds nothing left to do.
  tat_may_chay(app);
  app.exit(0);
}

void khi_thoat(shell::App app, shell::RunEvent ev) {
  if (ev == shell::RunEvent::Exit) tat_may_chay(app);
}

shell::recovery::Fallback trang_ngoai_tuyen() {
  std::uint64_t giay = GIOI_HAN_PHAN_HOI;
#ifdef KV_BAN_THU
  // Lets tests reach the time limit of a server that never answers sooner.
  if (const char* s = std::getenv("KV_GIOI_HAN_PHAN_HOI_THU"); s && *s) {
    char* end = nullptr;
    auto v = std::strtoull(s, &end, 10);
    // The whole text must be a number above 0: "5" gives 5 seconds, while "5s" and "0" keep the
    // default of 30.
    if (end && *end == '\0' && v > 0) giay = v;
  }
#endif
  return {"/index.html", std::chrono::seconds(giay)};
}

}  // namespace kv
