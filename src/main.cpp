/*
 * Assembles the application from files embedded in the binary and runs it. Embedded entries become
 * local pages, the window icon and the manifest; the builder also receives the shared state, the
 * command handler and the lifecycle hooks. A failed build prints its error and exits with 1,
 * otherwise the result of run is the exit code.
 */
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "khoi_dong.hpp"
#include "lenh.hpp"
#include "shell/core/builder.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "tinh_hinh.hpp"

namespace kv_embed {
const std::map<std::string, std::string_view>& tep_nhung();
}

namespace {

// The match is on the suffix and case-sensitive: "/a.png" is image/png, "/a.PNG" falls through to
// application/octet-stream.
std::string_view mime_of(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace

int main() {
  const auto& tep = kv_embed::tep_nhung();
  std::map<std::string, shell::LocalPage> trang;
  // Only keys with a leading slash are pages, which keeps "manifest" and "icon" from being served.
  for (const auto& [k, v] : tep)
    if (k.starts_with("/")) trang.emplace(k, shell::LocalPage{std::string(mime_of(k)), v});
  std::string_view bieu_tuong = tep.contains("icon") ? tep.at("icon") : std::string_view();

  shell::Builder b;
  b.component(shell::Component::ShellCommand)
      .component(shell::Component::Updater)
      .component(shell::Component::DeepLink)
      .reserve_event("may-chay-doi")
      .reserve_event("cap-nhat-san")
      .manage(std::make_shared<kv::TinhHinh>())
      .invoke_handler(kv::xu_ly_lenh)
      .setup(kv::khi_san_sang)
      .on_window_event(kv::khi_huy_cua_so)
      .fallback_page("main", kv::trang_ngoai_tuyen());
  auto app = b.build(tep.at("manifest"), std::move(trang), shell::gtk::backend_factory(bieu_tuong));
  if (!app) {
    std::fprintf(stderr, "khong khoi dong duoc app: %s\n", app.error().c_str());
    return 1;
  }
  return app->run(kv::khi_thoat);
}
