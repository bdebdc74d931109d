/*
 * Runs the application's own commands by name against a fake app and checks both the answer and
 * the files left behind. XDG_DATA_HOME points at a temporary directory, so the update marker and
 * the saved settings land there, under the application's identifier. Tests steer the outcome in
 * two ways: by writing those files first, or by changing the state object that setup registered
 * with the app. Setup must therefore set the variable and register the state before a command is
 * issued.
 */
#include "lenh.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cau_hinh.hpp"
#include "gia_lap.hpp"
#include "tep_thu.hpp"

namespace {

namespace fs = std::filesystem;
using shell::json;

struct Lenh : ::testing::Test {
  fs::path tmp;
  shell::App app = kv_test::app_thu("/khong/co/kv-profiler");
  // Shared with the app through dang_ky, so a value a test sets here is what the next command
  // reads.
  std::shared_ptr<kv::TinhHinh> th = std::make_shared<kv::TinhHinh>();

  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    tmp = fs::temp_directory_path() / ("kv-lenh-" + std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    ::setenv("XDG_DATA_HOME", tmp.c_str(), 1);
    kv_test::dang_ky(app, th);
  }
  void TearDown() override { fs::remove_all(tmp); }

  fs::path du_lieu() const { return tmp / "vn.norvale.pms"; }
  void ghi(const fs::path& p, std::string_view s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  }
  // The outer optional is empty when the name is not a command. Otherwise the inner result holds
  // the JSON value or the error text, hence the double dereference in the tests.
  std::optional<shell::Answer> goi(std::string ten, json doi_so = json::object()) {
    return kv::xu_ly_lenh(app, {std::move(ten), std::move(doi_so), "main", "kv-app://localhost"});
  }
};

TEST_F(Lenh, UpdateStateConsumesTheMarker) {
  struct {
    const char* name;
    std::string marker;
    const char* vua_len;
    bool deleted;
  } cases[] = {
      {"matching version", "0.1.26", "0.1.26", true}, {"matching, white space around", " \t0.1.26\r\n", "0.1.26", true},
      {"another version", "0.1.27", "", true},        {"only white space", " \n\t ", "", false},
      {"not UTF-8", "0.1.26\xff", "", false},
  };
  auto marker = du_lieu() / "vua-cap-nhat.txt";
  for (auto& c : cases) {
    ghi(marker, c.marker);
    auto r = goi("cap_nhat_xem");
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ(**r, (json{{"hien", "0.1.26"}, {"moi", ""}, {"vua_len", c.vua_len}})) << c.name;
    EXPECT_EQ(fs::exists(marker), !c.deleted) << c.name;
    // A second read must find nothing, since the first one used the marker up.
    if (c.deleted) EXPECT_EQ((**goi("cap_nhat_xem"))["vua_len"], "") << c.name << ": reported once";
  }
}

// The marker of an install this process is making names the version after the restart:
// reading it leaves it for that version, which then reports it once.
TEST_F(Lenh, UpdateStateLeavesTheMarkerOfThisProcesssOwnInstall) {
  auto marker = du_lieu() / "vua-cap-nhat.txt";
  ghi(marker, "0.1.27");
  **th->dang_cai.giu() = true;
  // Two reads, because a first one that consumed the marker would only show in the file
  // afterwards.
  for (int i = 0; i < 2; ++i) EXPECT_EQ((**goi("cap_nhat_xem"))["vua_len"], "");
  EXPECT_EQ(kv_test::doc_tep(marker), "0.1.27");

  // Plays the process after the restart: same data directory, version 0.1.27, and a fresh state in
  // which no install is running.
  shell::App moi = kv_test::app_thu("/khong/co/kv-profiler", nullptr, [] {
    auto m = kv_test::manifest_thu();
    m.version = "0.1.27";
    return m;
  }());
  kv_test::dang_ky(moi, std::make_shared<kv::TinhHinh>());
  auto goi_moi = [&] { return **kv::xu_ly_lenh(moi, {"cap_nhat_xem", json::object(), "main", "kv-app://localhost"}); };
  EXPECT_EQ(goi_moi()["vua_len"], "0.1.27");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(goi_moi()["vua_len"], "");
}

TEST_F(Lenh, UpdateStateReportsTheFoundVersionUnlessItsLockIsBroken) {
  **th->ban_moi.giu() = "0.2.0";
  EXPECT_EQ((**goi("cap_nhat_xem"))["moi"], "0.2.0");
  // With the lock marked broken, the command still answers and gives an empty version, although
  // 0.2.0 was stored.
  th->ban_moi.danh_dau_hong();
  EXPECT_EQ((**goi("cap_nhat_xem"))["moi"], "");
}

TEST_F(Lenh, SaveRefusesBadArgumentsBeforeTouchingAnything) {
  auto tep = du_lieu() / "cau-hinh.json";
  const std::string truoc = "{\n  \"nut\": \"a\",\n  \"token\": \"\",\n  \"trung_tam\": \"\"\n}";
  struct {
    const char* name;
    json args;
    const char* names;
  } cases[] = {
      {"nut a number", {{"nut", 1}, {"token", "t"}}, "\"nut\""},
      {"nut missing", {{"token", "t"}}, "\"nut\""},
      {"token missing", {{"nut", "n"}}, "\"token\""},
      {"token null", {{"nut", "n"}, {"token", nullptr}}, "\"token\""},
      {"trungTam a number", {{"nut", "n"}, {"token", "t"}, {"trungTam", 5}}, "\"trungTam\""},
      {"nut checked first", {{"nut", false}, {"token", 3}}, "\"nut\""},
  };
  for (auto& c : cases) {
    // Written again for each case, so a file changed by one case cannot affect the next
    // comparison.
    ghi(tep, truoc);
    auto r = goi("luu_may", c.args);
    ASSERT_TRUE(r) << c.name;
    ASSERT_FALSE(*r) << c.name;
    EXPECT_NE(r->error().find(c.names), std::string::npos) << c.name << ": " << r->error();
    std::ifstream in(tep);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), truoc) << c.name;
  }
}

TEST_F(Lenh, SaveStoresAnAbsentOrNullOriginAsEmpty) {
  const json cases[] = {{{"nut", "n1"}, {"token", ""}}, {{"nut", "n1"}, {"token", ""}, {"trungTam", nullptr}}};
  for (const auto& args : cases) {
    ASSERT_TRUE(*goi("luu_may", {{"nut", "x"}, {"token", ""}, {"trungTam", "https://x/"}}));
    auto r = goi("luu_may", args);
    ASSERT_TRUE(r && *r) << args;
    EXPECT_EQ(**r, json(nullptr));
    EXPECT_EQ(**goi("xem_may"), (json{{"nut", "n1"}, {"token", ""}, {"trung_tam", ""}})) << args;
  }
}

TEST_F(Lenh, NamesAreExact) {
  // Wrong case, a trailing space and an unknown name give no answer at all, which differs from an
  // error.
  EXPECT_FALSE(goi("Ten_may"));
  EXPECT_FALSE(goi("ten_may "));
  EXPECT_FALSE(goi("xoa_may"));
  EXPECT_EQ((**goi("may_chay_song")), json(false));
  EXPECT_TRUE((**goi("ten_may")).is_string());
  EXPECT_TRUE((**goi("dau_may")).is_string());
  EXPECT_TRUE((**goi("dau_may_thanh_phan")).is_object());
}

}  // namespace
