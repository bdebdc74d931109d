#include "khoi_dong.hpp"

#include <thread>

namespace kv {

void luong_nen(shell::App app) { (void)app; }

shell::Status khi_san_sang(shell::App app) {
  std::thread(luong_nen, app).detach();
  return {};
}

void khi_huy_cua_so(shell::Window w, shell::WindowEvent ev) {
  (void)w;
  (void)ev;
}

void khi_thoat(shell::App app, shell::RunEvent ev) {
  (void)app;
  (void)ev;
}

}  // namespace kv
