/*
 * Pins the exact JavaScript text the update window receives, from download progress through
 * version strings to the window's start-up script. The progress tests feed chunk sizes through one
 * kv::TienDo, whose byte count and last sent percentage decide whether a chunk yields a script.
 * The window tests run the same calls against a fake backend that logs evaluated scripts, once
 * with a window and once with window creation failing. Scripts are compared as whole strings, so a
 * changed space or quote in the production text fails here.
 */
#include "trang_cap_nhat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gia_lap.hpp"

namespace {

// The leading window.cnTienDo test makes the script do nothing in a page that has not defined the
// function yet.
std::string js_tien_do(std::int64_t pt, std::uint64_t da) {
  return "window.cnTienDo && window.cnTienDo(" + std::to_string(pt) + ", " + std::to_string(da) + ")";
}

// One state is carried through the whole list, so a result depends on the chunks before it. Chunks
// that yield no script leave no entry, which lets a comparison with the expected list catch
// surplus messages too.
std::vector<std::string> chay(const std::vector<std::uint64_t>& khuc, std::optional<std::uint64_t> tong) {
  kv::TienDo td;
  std::vector<std::string> out;
  for (auto n : khuc)
    if (auto js = kv::tien_do_moi(td, n, tong)) out.push_back(*js);
  return out;
}

TEST(TienDo, MotTrieuByteKhuc4096MoiPhanTramMotLan) {
  // 245 chunks, the last of 576 bytes. A full chunk is about 0.41% of the total, so no percentage
  // is jumped over and 101 messages are due.
  const std::uint64_t tong = 1'000'000, khuc = 4096;
  std::vector<std::uint64_t> cac_khuc;
  for (std::uint64_t da = 0; da < tong; da += khuc) cac_khuc.push_back(std::min(khuc, tong - da));

  // Percentage p is first reached at the first chunk boundary at or past p% of the total.
  std::vector<std::string> mong;
  for (std::uint64_t p = 0; p <= 100; ++p) {
    std::uint64_t can = p * tong / 100;
    // Rounds up to a chunk boundary: for p = 1, 10000 becomes 3 * 4096 = 12288. For p = 0 the max
    // gives 4096, since nothing is sent before the first chunk; for p = 100 the min cuts 1003520
    // back to the total.
    std::uint64_t da = std::max(khuc, (can + khuc - 1) / khuc * khuc);
    mong.push_back(js_tien_do(static_cast<std::int64_t>(p), std::min(da, tong)));
  }
  auto thuc = chay(cac_khuc, tong);
  EXPECT_EQ(thuc, mong);
  ASSERT_FALSE(thuc.empty());
  EXPECT_EQ(thuc.front(), js_tien_do(0, 4096));
  EXPECT_EQ(thuc.back(), js_tien_do(100, 1'000'000));
}

TEST(TienDo, Bang) {
  // With 2^62 of 2^63 bytes done, da * 100 is 25 * 2^64, which would wrap to exactly 0 in 64 bits
  // instead of giving 50%.
  const std::uint64_t LON = std::uint64_t{1} << 63;
  struct Ca {
    const char* ten;
    std::vector<std::uint64_t> khuc;
    std::optional<std::uint64_t> tong;
    std::vector<std::string> mong;
  };
  const Ca bang[] = {
      {"khong bao tong", {4096, 4096, 4096, 1}, std::nullopt, {}},
      {"tong bang 0", {4096, 4096, 1}, 0, {}},
      {"nhieu hon tong: dung o 100, khong gui them",
       {600, 600, 600},
       1000,
       {js_tien_do(60, 600), js_tien_do(100, 1200)}},
      // da * 100 past 2^64: the product must not wrap to a small percentage.
      {"tong rat lon khong tran",
       {LON / 2, LON / 4},
       LON,
       {js_tien_do(50, LON / 2), js_tien_do(75, LON / 2 + LON / 4)}},
  };
  for (const auto& c : bang) EXPECT_EQ(chay(c.khuc, c.tong), c.mong) << c.ten;
}

TEST(TienDo, DemByteKhongTran) {
  kv::TienDo td;
  // A plain 64-bit sum would wrap to 94; the count has to stay at the maximum. pt_da_gui keeps -1
  // because no percentage goes out without a total.
  kv::tien_do_moi(td, UINT64_MAX - 5, std::nullopt);
  kv::tien_do_moi(td, 100, std::nullopt);
  EXPECT_EQ(td.da, UINT64_MAX);
  EXPECT_EQ(td.pt_da_gui, -1);
}

TEST(LocPhienBan, Bang) {
  struct Ca {
    const char* vao;
    const char* ra;
  };
  const Ca bang[] = {
      {"1.5.0", "1.5.0"},           {"1.5.0+b7", "1.5.0b7"},
      {"2.0.0-rc.1", "2.0.0-rc.1"}, {"1.5'0", "1.50"},
      {"1. 5\t.0\n", "1.5.0"},      {"1.5.0\xc3\xa9\xe2\x86\x92", "1.5.0"},  // é, →
      {"v1_2/3\\4", "v1234"},       {"", ""},
  };
  for (const auto& c : bang) EXPECT_EQ(kv::loc_phien_ban(c.vao), c.ra) << c.vao;
}

TEST(CuaSoCapNhat, KichBanCnVaCaiDat) {
  EXPECT_EQ(kv::kich_ban_cn("1.4.2", "1.5.0+b7"), "window.__CN = { hien: '1.4.2', moi: '1.5.0b7' };");
  // Quote, braces, brackets, semicolons and slashes are dropped, so what remains cannot close the
  // single-quoted literal.
  EXPECT_EQ(kv::kich_ban_cn("1.4.2", "1.5.0'};alert(1);//"), "window.__CN = { hien: '1.4.2', moi: '1.5.0alert1' };");
  // A patch set's size travels with the versions, so the page shows it even when it loads late.
  EXPECT_EQ(kv::kich_ban_cn("1.4.2", "1.5.0", 1258291),
            "window.__CN = { hien: '1.4.2', moi: '1.5.0' }; window.__CN.co = 1258291;");

  auto s = kv::cai_dat_cua_so_cap_nhat("1.4.2", "1.5.0");
  EXPECT_EQ(s.label, "cap-nhat");
  EXPECT_EQ(s.url, "/cap-nhat.html");
  EXPECT_EQ(s.title, "Kestrova");
  EXPECT_EQ(s.width, 460);
  EXPECT_EQ(s.height, 250);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.minimizable);
  EXPECT_FALSE(s.maximizable);
  EXPECT_TRUE(s.closable);
  EXPECT_TRUE(s.center);
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.decorations);
  EXPECT_EQ(s.init_script, "window.__CN = { hien: '1.4.2', moi: '1.5.0' };");
}

TEST(CuaSoCapNhat, TienDoVaBuocToiTrangQuaCuaSo) {
  std::shared_ptr<kv_test::GiaLapBackend::Log> log;
  auto app = kv_test::app_thu("/khong-co/kv-profiler", &log);
  auto w = kv::mo_cua_so_cap_nhat(app, "1.4.2", "1.5.0");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->label(), "cap-nhat");

  kv::TienDo td;
  // Four chunks of 250 out of 1000 cross 25, 50, 75 and 100, one message per call. The log puts
  // the window's label before the script, which also shows where it was sent.
  for (int i = 0; i < 4; ++i) kv::bao_tien_do(td, w, 250, 1000);
  kv::chay_js(w, "window.cnBuoc && window.cnBuoc('cai')");
  const std::vector<std::string> mong = {"cap-nhat: " + js_tien_do(25, 250), "cap-nhat: " + js_tien_do(50, 500),
                                         "cap-nhat: " + js_tien_do(75, 750), "cap-nhat: " + js_tien_do(100, 1000),
                                         "cap-nhat: window.cnBuoc && window.cnBuoc('cai')"};
  EXPECT_EQ(log->evals, mong);
}

TEST(CuaSoCapNhat, KhongTaoDuocCuaSoThiBoQuaMoiKichBan) {
  std::shared_ptr<kv_test::GiaLapBackend::Log> log;
  auto app = kv_test::app_thu("/khong-co/kv-profiler", &log);
  // Has to be set before the window is opened. The cast relies on app_thu having installed a
  // GiaLapBackend.
  static_cast<kv_test::GiaLapBackend*>(app.core()->backend.get())->fail_create = true;
  auto w = kv::mo_cua_so_cap_nhat(app, "1.4.2", "1.5.0");
  EXPECT_FALSE(w);

  kv::TienDo td;
  // 500 of 1000 would send 50% to a real window, so the empty log comes from the null window and
  // not from a missing message.
  kv::bao_tien_do(td, w, 500, 1000);
  kv::chay_js(w, "window.cnLoi && window.cnLoi()");
  EXPECT_TRUE(log->evals.empty());
  EXPECT_EQ(td.da, 500u);  // progress is still counted
}

}  // namespace
