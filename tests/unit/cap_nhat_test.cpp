// The start-time update against real loopback servers, real minisign signatures and a
// recording window system: the order of its steps, its failure path and its time limits.
#include "cap_nhat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "gia_lap.hpp"
#include "goi_thu.hpp"
#include "may_chu_thu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kv_test;
using clock_type = std::chrono::steady_clock;

// A steady clock keeps a wall-clock adjustment during a test from distorting the measured waits.
double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A prefix, because the call goes on with an argument that changes as the download advances.
// steps() matches it with starts_with, while the three scripts below are compared whole.
const std::string kTienDo = "cap-nhat: window.cnTienDo && window.cnTienDo(";
const std::string kCai = "cap-nhat: window.cnBuoc && window.cnBuoc('cai')";
const std::string kMoLai = "cap-nhat: window.cnBuoc && window.cnBuoc('mo_lai')";
const std::string kLoi = "cap-nhat: window.cnLoi && window.cnLoi()";

class CapNhatLucMo : public ::testing::Test {
 protected:
  // The key pair and the two archives are made once for the suite and then only read. What an
  // update may change, the installed bundle and the data directory, is made afresh in SetUp.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path d = dir_->path;
    // -W creates the secret key without a password, so the signing in pack runs without a prompt.
    buoc_.lenh({"minisign", "-G", "-W", "-p", d / "key.pub", "-s", d / "key.sec"});
    const auto exe = chuong_trinh_ban_dia();
    // The version is appended to the executable's bytes, so reading the file tells which build is
    // installed: moi.tar.gz carries one that ends in 0.1.27. Signing leaves a .minisig file beside
    // the archive, which endpoint() reads later.
    auto pack = [&](const std::string& name, const std::string& version) {
      const auto src = d / ("src-" + name);
      ghi_goi(src, plist_cua(thong_tin_goi(version)), exe + version, exe);
      buoc_.lenh({"tar", "-czf", d / name, "-C", src, "Kestrova.app"});
      buoc_.lenh({"minisign", "-S", "-s", d / "key.sec", "-m", d / name});
    };
    pack("moi.tar.gz", "0.1.27");
    pack("cu.tar.gz", "0.1.26");  // a genuinely signed archive of the running version
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    // A failed assertion in SetUp skips the test body, so a tar or minisign error is reported as
    // such and not as a puzzling update failure.
    ASSERT_EQ(buoc_.loi, "") << "the suite's shared set-up failed";
    work_ = std::make_unique<TempDir>();
    // Stays empty if the variable was unset, which lets TearDown tell "restore the old value" from
    // "remove it".
    if (const char* x = std::getenv("XDG_DATA_HOME")) xdg_cu_ = x;
    ::setenv("XDG_DATA_HOME", (work_->path / "data").c_str(), 1);
    // The installed copy has the running version, 0.1.26, so the 0.1.27 on offer counts as newer.
    // Tests overwrite or compare this executable, hence a new one for each.
    bundle_ = ghi_goi(work_->path / "apps", plist_cua(thong_tin_goi("0.1.26")), chuong_trinh_ban_dia() + "0.1.26",
                      chuong_trinh_ban_dia());
  }
  void TearDown() override {
    if (xdg_cu_)
      ::setenv("XDG_DATA_HOME", xdg_cu_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  // The update endpoint offers 0.1.27 at `archive_url` with `signature_of`'s signature.
  std::unique_ptr<Server> endpoint(const std::string& archive_url, const std::string& signature_of, double delay = 0) {
    // The archive and the signature are chosen separately, so a test can offer one file with the
    // signature of another.
    json answer = {
        {"version", "0.1.27"}, {"url", archive_url}, {"signature", doc_tep(dir_->path / (signature_of + ".minisig"))}};
    return std::make_unique<Server>(json{{"/update", {{"body", answer.dump()}, {"delay", delay}}}}, work_->path);
  }

  // The app's executable path lies inside the temporary bundle, so an installation replaces that
  // copy. Call this before ops() or steps(): log_ is null until app_thu receives its address here.
  shell::App app(const Server& ep) {
    auto m = manifest_thu();
    m.package_name = "kv-profiler";
    m.external_bin = {"binaries/node"};
    m.updater_endpoints = {ep.url("/update")};
    m.updater_pubkey = base64(doc_tep(dir_->path / "key.pub"));
    auto a = app_thu(bundle_ / "Contents/MacOS/kv-profiler", &log_, std::move(m));
    a.core()->components.push_back(shell::Component::Updater);
    return a;
  }

  std::vector<std::string> ops() {
    std::lock_guard lk(log_->mu);
    return log_->ops;
  }
  // The update page's scripts, progress folded into one entry.
  std::vector<std::string> steps() {
    // Holds the log's mutex while reading and returns a separate list, so the caller compares a
    // snapshot.
    std::lock_guard lk(log_->mu);
    std::vector<std::string> out;
    for (const auto& e : log_->evals) {
      const auto s = e.starts_with(kTienDo) ? std::string("progress") : e;
      // Folds neighbours only: progress, progress, cai gives progress, cai, but a progress call
      // after cai would appear again and fail the comparison.
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  fs::path marker() { return work_->path / "data/vn.norvale.pms/vua-cap-nhat.txt"; }

  static inline TempDir* dir_ = nullptr;
  static inline BuocChung buoc_;
  std::unique_ptr<TempDir> work_;
  std::optional<std::string> xdg_cu_;
  fs::path bundle_;
  std::shared_ptr<GiaLapBackend::Log> log_;
};

TEST_F(CapNhatLucMo, InstallsInOrderThenAsksForTheRestart) {
  Server files({{"/moi.tar.gz", {{"body_file", (dir_->path / "moi.tar.gz").string()}}}}, work_->path);
  auto ep = endpoint(files.url("/moi.tar.gz"), "moi.tar.gz");
  auto a = app(*ep);
  const auto t0 = clock_type::now();
  EXPECT_TRUE(kv::cap_nhat_luc_mo(a));
  // A lower bound alone, 1.5 + 0.9 = 2.4, because a slow machine may take longer.
  EXPECT_GE(seconds_since(t0), 2.4) << "1.5 s before installing, 0.9 s before restarting";
  // After a success the update window stays open and the main one stays hidden, so no close or
  // show follows.
  EXPECT_EQ(ops(), (std::vector<std::string>{"hide main", "create cap-nhat"}));
  EXPECT_EQ(steps(), (std::vector<std::string>{"progress", kCai, kMoLai}));
  EXPECT_EQ(doc_tep(marker()), "0.1.27");
  EXPECT_EQ(doc_tep(bundle_ / "Contents/MacOS/kv-profiler"), chuong_trinh_ban_dia() + "0.1.27");
  EXPECT_EQ(ep->requests().size(), 2u) << "the quick check, then the check whose updater downloads";
  EXPECT_EQ(files.requests().size(), 1u);
}

TEST_F(CapNhatLucMo, EveryFailureShowsItThenBringsTheMainWindowBack) {
  // The first case fails at verification, since the signature belongs to other bytes. In the
  // second the signature fits, but the archive holds 0.1.26 while the endpoint promised 0.1.27, so
  // the refusal comes only at the install step.
  struct Case {
    const char* name;
    const char* archive;
    const char* signed_as;
    bool installs;  // reaches the install step
  } cases[] = {
      {"signature of another file", "moi.tar.gz", "cu.tar.gz", false},
      {"replayed running version", "cu.tar.gz", "cu.tar.gz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server files({{"/a.tar.gz", {{"body_file", (dir_->path / c.archive).string()}}}}, work_->path);
    auto ep = endpoint(files.url("/a.tar.gz"), c.signed_as);
    auto a = app(*ep);
    // SetUp runs once for both cases, so the second relies on the first having left the bundle
    // untouched.
    const auto before = doc_tep(bundle_ / "Contents/MacOS/kv-profiler");
    const auto t0 = clock_type::now();
    EXPECT_FALSE(kv::cap_nhat_luc_mo(a));
    // The case that reaches the install step also waits the 1.5 s before it: 1.5 + 3 = 4.5.
    EXPECT_GE(seconds_since(t0), c.installs ? 4.5 : 3.0) << "the failure stays readable for 3 s";
    EXPECT_EQ(ops(),
              (std::vector<std::string>{"hide main", "create cap-nhat", "close cap-nhat", "show main", "focus main"}));
    auto want =
        c.installs ? std::vector<std::string>{"progress", kCai, kLoi} : std::vector<std::string>{"progress", kLoi};
    EXPECT_EQ(steps(), want);
    EXPECT_FALSE(fs::exists(marker())) << "no marker is left";
    EXPECT_EQ(doc_tep(bundle_ / "Contents/MacOS/kv-profiler"), before);
    EXPECT_EQ(files.requests().size(), 1u);
  }
}

TEST_F(CapNhatLucMo, QuickCheckGivesUpAfter15SecondsDownloadMayTakeLonger) {
  // An endpoint that answers after 25 s is no update at start: the check gives up at
  // its 15 s limit, far enough from the answer that a loaded machine cannot blur the two.
  {
    // Serves no archive: the quick check has to reach its result from the endpoint alone.
    Server files({}, work_->path);
    auto ep = endpoint(files.url("/a.tar.gz"), "moi.tar.gz", 25);
    auto a = app(*ep);
    const auto t0 = clock_type::now();
    EXPECT_EQ(kv::kiem_tra_ban_moi(a), std::nullopt);
    // The window from 14.5 to 20 s holds the 15 s limit and excludes the answer at 25 s, so the
    // result can only come from giving up.
    EXPECT_GE(seconds_since(t0), 14.5);
    EXPECT_LT(seconds_since(t0), 20.0);
    EXPECT_EQ(kv::chu_ky_kiem_tra(), kv::CHU_KY_KIEM_TRA);
  }
  // A download that takes 16 s runs under the long limit and installs.
  Server files({{"/moi.tar.gz", {{"body_file", (dir_->path / "moi.tar.gz").string()}, {"delay", 16}}}}, work_->path);
  // This endpoint answers at once and only the archive is delayed. Its 16 s exceed the quick
  // check's 15 s, so success shows that the download runs under another limit.
  auto ep = endpoint(files.url("/moi.tar.gz"), "moi.tar.gz");
  auto a = app(*ep);
  EXPECT_TRUE(kv::cap_nhat_luc_mo(a));
  EXPECT_EQ(doc_tep(marker()), "0.1.27");
}

}  // namespace
