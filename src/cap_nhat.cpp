#include "cap_nhat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cau_hinh.hpp"
#include "shell/core/app_core.hpp"
#include "tinh_hinh.hpp"
#include "trang_cap_nhat.hpp"

namespace kv {

namespace {

void nghi(std::chrono::milliseconds ms) {
  std::this_thread::sleep_for(ms);
}

// .../Kestrova.app/Contents/MacOS/kv-profiler -> .../Kestrova.app
shell::Result<std::filesystem::path> goi_ung_dung(const shell::App& app) {
  auto exe = app.executable_path();
  if (!exe) return std::unexpected(exe.error());
  auto goi = exe->parent_path().parent_path().parent_path();
  if (goi.extension() != ".app") return shell::fail("the application is not inside a bundle: " + exe->string());
  return goi;
}

// The marker: the version being installed; a failure to write it is ignored.
void ghi_dau(const std::filesystem::path& tep, const std::string& ban) {
  std::ofstream out(tep, std::ios::binary | std::ios::trunc);
  out << ban;
}

#ifdef KV_BAN_THU
// A test setting: a positive whole number in the environment, or nothing.
std::optional<std::uint64_t> so_duong_thu(const char* ten) {
  const char* t = std::getenv(ten);
  if (!t || !*t) return std::nullopt;
  char* end = nullptr;
  auto v = std::strtoull(t, &end, 10);
  if (!end || *end != '\0' || v == 0) return std::nullopt;
  return v;
}
#endif

// Marks (or, with dang = false, unmarks) this process as installing, together with the
// marker file, so that cap_nhat_xem never sees one without the other.
void danh_dau_cai(TinhHinh* th, const std::filesystem::path& tep, const std::string& ban, bool dang) {
  auto doi = [&] {
    std::error_code ec;
    if (dang)
      ghi_dau(tep, ban);
    else
      std::filesystem::remove(tep, ec);
  };
  if (!th) return doi();
  auto cai = th->dang_cai.giu();
  if (cai) **cai = dang;
  doi();
}

// Shows the installing step, marks the version being installed, installs, and on
// success shows the restart step; a failed install takes its marker back.
template <typename CaiDat>
bool cai_va_bao(const shell::App& app, const std::optional<shell::Window>& w, const std::filesystem::path& tep,
                const std::string& ban, CaiDat cai) {
  chay_js(w, "window.cnBuoc && window.cnBuoc('cai')");
  TinhHinh* th = app.state<TinhHinh>();
  danh_dau_cai(th, tep, ban, true);
  nghi(std::chrono::milliseconds(1500));
  if (!cai()) {
    danh_dau_cai(th, tep, ban, false);
    return false;
  }
  chay_js(w, "window.cnBuoc && window.cnBuoc('mo_lai')");
  nghi(std::chrono::milliseconds(900));
  return true;
}

}  // namespace

std::uint64_t chu_ky_kiem_tra() {
#ifdef KV_BAN_THU
  if (const char* s = std::getenv("KV_CHU_KY_THU"); s && *s) {
    char* end = nullptr;
    auto v = std::strtoull(s, &end, 10);
    if (end && *end == '\0' && v > 0) return v;
  }
#endif
  return CHU_KY_KIEM_TRA;
}

std::filesystem::path tep_vua_cap_nhat(const shell::App& app) {
  return thu_muc_du_lieu(app) / "vua-cap-nhat.txt";
}

shell::Result<shell::updater::Updater> dung_bo_cap_nhat(const shell::App& app, std::uint64_t gioi_han_giay) {
  const auto& cs = app.core()->components;
  if (std::find(cs.begin(), cs.end(), shell::Component::Updater) == cs.end())
    return shell::fail("the updater component is not registered");
  const auto& m = app.manifest();
  shell::updater::Settings s{m.updater_endpoints, m.updater_pubkey};
  s.identifier = m.identifier;
  s.executable = m.package_name;
  for (const auto& phu : m.external_bin) s.side_executables.push_back(std::filesystem::path(phu).filename().string());
#ifdef KV_BAN_THU
  // Lets tests reach the download ceiling without a gigabyte of data.
  if (auto v = so_duong_thu("KV_TAI_TOI_DA_THU")) s.max_download = *v;
  // Lets tests watch a stalled patch set give way without waiting half a minute.
  if (auto v = so_duong_thu("KV_VA_DUNG_THU")) s.patch_stall_seconds = *v;
#endif
  return shell::updater::Updater::build(std::move(s), app.version(), gioi_han_giay);
}

std::optional<std::string> kiem_tra_ban_moi(const shell::App& app) {
  auto bo = dung_bo_cap_nhat(app, GIOI_HAN_KIEM_TRA);
  if (!bo) return std::nullopt;
  auto kq = bo->check();
  if (!kq || !*kq) return std::nullopt;
  return (*kq)->version;
}

void bao_loi_cap_nhat(const std::optional<shell::Window>& w, const shell::App& app) {
  chay_js(w, "window.cnLoi && window.cnLoi()");
  nghi(std::chrono::milliseconds(3000));
  if (w) w->close();
  if (auto main = app.window("main")) {
    main->show();
    main->focus();
  }
}

bool cap_nhat_luc_mo(const shell::App& app) {
  if (!kiem_tra_ban_moi(app)) return false;
  auto bo = dung_bo_cap_nhat(app, GIOI_HAN_TAI);
  if (!bo) return false;
  auto kq = bo->check();
  if (!kq || !*kq) return false;
  const shell::updater::Update u = **kq;

  if (auto main = app.window("main")) main->hide();
  auto goi = goi_ung_dung(app);
  const bool co_va = u.patch && goi;
  // The page shows the patch set's size, what will really be downloaded, from its first paint.
  auto w = mo_cua_so_cap_nhat(app, app.version(), u.version, co_va ? u.patch->size : 0);
  auto tep = tep_vua_cap_nhat(app);

  // The patch set first; any failure of it gives way to the whole archive in this same run.
  if (co_va) {
    TienDo td;
    auto va = bo->download_patch(u, *goi,
                                 [&](std::size_t n, std::optional<std::uint64_t> tong) { bao_tien_do(td, w, n, tong); });
    if (va && cai_va_bao(app, w, tep, u.version, [&] { return bool(bo->install_patch(*va, *goi, u)); })) return true;
    chay_js(w, "window.cnDuPhong && window.cnDuPhong()");
  }

  TienDo td;
  auto du_lieu =
      bo->download(u, [&](std::size_t n, std::optional<std::uint64_t> tong) { bao_tien_do(td, w, n, tong); });
  if (!du_lieu) {
    bao_loi_cap_nhat(w, app);
    return false;
  }

  const bool xong = cai_va_bao(app, w, tep, u.version, [&] {
    shell::Status cai = goi ? bo->install(*du_lieu, *goi, u) : shell::Status(std::unexpected(goi.error()));
    du_lieu->clear();
    du_lieu->shrink_to_fit();
    return bool(cai);
  });
  if (!xong) bao_loi_cap_nhat(w, app);
  return xong;
}

}  // namespace kv
