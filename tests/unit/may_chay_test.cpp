/*
 * Drives kv::bat_may_chay, kv::tat_may_chay and kv::luu_cau_hinh against real child processes,
 * mostly shell scripts put where the bundled node belongs. The Supervisor fixture builds a
 * throwaway application tree, points XDG_DATA_HOME into it and shares one TinhHinh, whose may_chay
 * slot holds the current runner. A typical test installs a script with dat_node, stores a
 * configuration with luu, starts the runner and waits for a marker file, since a pid alone does
 * not say that the script has set its traps. Results are read from the slot, the script's files
 * and the fake backend's log.
 */
#include "may_chay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cau_hinh.hpp"
#include "gia_lap.hpp"
#include "shell/core/process.hpp"
#include "tep_thu.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::CauHinh;

namespace {

using kv_test::doc_tep;

// Splits on one character with getline, so a closing delimiter adds no empty piece: "a\nb\n" gives
// a and b. Two delimiters in a row do give an empty piece, and an empty string gives an empty
// vector.
std::vector<std::string> tach(const std::string& s, char ngan) {
  std::vector<std::string> v;
  std::string muc;
  std::istringstream is(s);
  while (std::getline(is, muc, ngan)) v.push_back(muc);
  return v;
}

// Polls until the condition holds or the time runs out. The condition is tried before the clock,
// so one that already holds returns without sleeping, and the steady clock keeps a change of
// system time from shortening the wait.
bool cho(const std::function<bool()>& dk, std::chrono::milliseconds han = 5s) {
  auto het = std::chrono::steady_clock::now() + han;
  while (!dk()) {
    if (std::chrono::steady_clock::now() > het) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Signal 0 delivers nothing and just tests whether the pid can be signalled. A zombie still counts
// as existing, so a false answer for a child of this process also shows that it was reaped.
bool con_ton_tai(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

// Alive and not a zombie waiting for a parent that may never reap it.
bool dang_chay(pid_t pid) {
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // some. Searching from the right for ") " finds the real end: in "42 (a) b) S 1" the letter read
  // is S. An empty read leaves npos, which counts as not running.
  std::string stat = doc_tep("/proc/" + std::to_string(pid) + "/stat");
  auto p = stat.rfind(") ");
  return p != std::string::npos && stat[p + 2] != 'Z';
}

// Skips empty PATH entries and returns the first directory entry that the process may execute.
// When PATH is unset the two standard directories are searched instead.
std::optional<fs::path> tim_chuong_trinh(const char* ten) {
  const char* path = std::getenv("PATH");
  for (auto& d : tach(path ? path : "/usr/bin:/bin", ':'))
    if (!d.empty() && ::access((fs::path(d) / ten).c_str(), X_OK) == 0) return fs::path(d) / ten;
  return std::nullopt;
}

// A stand-in central server on loopback: appends each report it receives as
// one JSON line, and announces its port in a file.
constexpr const char* MAY_CHU = R"(
import http.server, json, os, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        with open(sys.argv[1], 'a') as f:
            f.write(json.dumps({'path': self.path, 'auth': self.headers.get('Authorization'),
                                'body': body.decode()}) + '\n')
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(sys.argv[2] + '.tmp', 'w') as f:
    f.write(str(s.server_address[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
s.serve_forever()
)";

// Fake runners standing in for Node. Each writes a file once it is set up, so
// a test can tell it is ready for a signal.
// Records its argument vector, its environment exactly as received (the
// shell would reorder it) and where its outputs go, then waits.
constexpr const char* NODE_GHI = R"(#!/bin/sh
d="$(dirname "$0")/../ghi"
printf '%s\n' "$0" "$@" > "$d.args"
cat /proc/$$/environ > "$d.env"
o=$(readlink /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\n' "$o" > "$d.fd"
: > "$d.san"
exec sleep 30
)";
// Status 3 is neither success nor a death by signal, so the test can recognise it when it is read
// back from the stored handle.
constexpr const char* NODE_THOAT_NGAY = "#!/bin/sh\nexit 3\n";
// An ignored signal stays ignored across exec, so the sleep that replaces the shell ignores TERM
// too. The trap comes before the marker file, which is why a test may send the signal once the
// marker exists.
constexpr const char* NODE_BO_QUA_TERM = R"(#!/bin/sh
trap '' TERM
: > "$(dirname "$0")/../ghi.san"
exec sleep 30
)";

// Each test gets its own directory tree, application and slot. The application's executable path
// places the runner: MacOS/node beside it, and the script under Resources one level up, so moving
// either path here breaks the expectations below.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable array
    // and not a string literal.
    char mau[] = "/tmp/kv-may-chay-XXXXXX";
    goc_ = ::mkdtemp(mau);
    fs::create_directories(goc_ / "MacOS");
    // The environment belongs to the whole test process, so the previous value is kept for
    // TearDown to put back; an empty optional means that the variable was unset.
    if (const char* x = std::getenv("XDG_DATA_HOME")) xdg_cu_ = x;
    ::setenv("XDG_DATA_HOME", (goc_ / "data").c_str(), 1);
    node_ = goc_ / "MacOS" / "node";
    app_.emplace(kv_test::app_thu(goc_ / "MacOS" / "kv-profiler", &log_));
    th_ = std::make_shared<kv::TinhHinh>();
    // kv::tat_may_chay receives just the application, so the state must be registered with it
    // before a test can stop a runner.
    kv_test::dang_ky(*app_, th_);
  }
  void TearDown() override {
    // A runner still in the slot joins the ones that tests left alive, and all are killed and
    // waited for before the tree is removed. SIGKILL is needed because some of the scripts ignore
    // TERM. For a process that is not a direct child, waitpid fails at once instead of blocking.
    if (auto p = pid_trong_khe()) giet_.push_back(*p);
    for (pid_t p : giet_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (xdg_cu_)
      ::setenv("XDG_DATA_HOME", xdg_cu_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(goc_);
  }

  // The old marker goes first, otherwise san_sang could succeed on a file left by an earlier
  // script. The execute permission has to be set because a file made by ofstream does not get it.
  void dat_node(const char* noi_dung) {
    fs::remove(goc_ / "ghi.san");
    std::ofstream(node_) << noi_dung;
    fs::permissions(node_, fs::perms::owner_all);
  }
  // A failed ASSERT leaves just this helper, marks the test as failed and lets the test body
  // continue.
  void luu(CauHinh ch) { ASSERT_TRUE(kv::ghi_cau_hinh(*app_, ch)); }
  bool san_sang() {
    return cho([&] { return fs::exists(goc_ / "ghi.san"); });
  }
  // Empty both when the slot cannot be held, as after danh_dau_hong, and when it holds no runner.
  // A runner that has ended but whose handle is still in the slot yields its pid, so a pid here is
  // no proof of life; kv::may_chay_con_song answers that.
  std::optional<pid_t> pid_trong_khe() {
    auto g = th_->may_chay.giu();
    if (!g || !**g) return std::nullopt;
    return (**g)->pid;
  }
  // Adds one for each logged script that contains both the event name and "true", so the count
  // rises with announced starts. Tests compare it before and after a call. The lock is the one
  // that guards the log.
  int so_su_kien() {
    std::lock_guard lk(log_->mu);
    int n = 0;
    for (auto& e : log_->evals) n += e.find("may-chay-doi") != std::string::npos && e.find("true") != std::string::npos;
    return n;
  }

  fs::path goc_, node_;
  std::optional<std::string> xdg_cu_;
  std::shared_ptr<kv_test::GiaLapBackend::Log> log_;
  std::optional<shell::App> app_;
  std::shared_ptr<kv::TinhHinh> th_;
  std::vector<pid_t> giet_;  // stray runners a test leaves alive on purpose
};

}  // namespace

TEST_F(Supervisor, EmptyTokenStartsNothing) {
  dat_node(NODE_GHI);
  EXPECT_TRUE(kv::bat_may_chay(*app_, *th_));  // no file at all
  // The three values are node name, token and central address. Here the token alone is empty, and
  // the start still reports success while leaving the slot empty.
  luu({"nut-1", "", "https://x"});
  EXPECT_TRUE(kv::bat_may_chay(*app_, *th_));
  EXPECT_EQ(pid_trong_khe(), std::nullopt);
  EXPECT_EQ(so_su_kien(), 0);
  EXPECT_FALSE(kv::may_chay_con_song(*th_));
}

// Puts an outdated KV_NUT and an unrelated variable into the test's own environment, to show that
// the runner's settings replace what was inherited while the rest is passed on.
TEST_F(Supervisor, ArgumentVectorEnvironmentAndOutputs) {
  dat_node(NODE_GHI);
  ::setenv("KV_NUT", "gia-tri-cu", 1);
  ::setenv("KV_THU_GIU_LAI", "co", 1);
  // The default address stands in for an empty setting, and trailing slashes are cut from a given
  // one. "///" is not empty, so it does not get the default and ends as an empty address.
  struct Ca {
    const char* trung_tam;
    std::string url;
  } cac[] = {
      {"", TRUNG_TAM_MAC_DINH},
      {"https://a.vn", "https://a.vn"},
      {"https://a.vn/x//", "https://a.vn/x"},
      {"///", ""},
  };
  for (auto& c : cac) {
    SCOPED_TRACE(c.trung_tam);
    // dat_node runs once for all rounds, so the marker has to be cleared here or san_sang would
    // answer for the previous runner.
    fs::remove(goc_ / "ghi.san");
    luu({"nut-1", "tok=1 2", c.trung_tam});
    int truoc = so_su_kien();
    ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
    EXPECT_EQ(so_su_kien(), truoc + 1);
    ASSERT_TRUE(san_sang());
    EXPECT_TRUE(kv::may_chay_con_song(*th_));

    EXPECT_EQ(tach(doc_tep(goc_ / "ghi.args"), '\n'),
              (std::vector<std::string>{node_.string(), (goc_ / "Resources" / "may-chay/src/index.js").string()}));
    // The kernel presents an environment as entries ended by zero bytes, hence the split on '\0'.
    auto env = tach(doc_tep(goc_ / "ghi.env"), '\0');
    ASSERT_GE(env.size(), 5u);
    // The runner's own variables are appended after the inherited ones in a fixed order. The size
    // check above keeps end() - 5 inside the vector.
    std::vector<std::string> cuoi(env.end() - 5, env.end());
    EXPECT_EQ(cuoi, (std::vector<std::string>{"KV_TRUNG_TAM_URL=" + c.url, "KV_NUT=nut-1", "KV_TOKEN=tok=1 2",
                                              "KV_HOME=" + kv::thu_muc_du_lieu(*app_).string(), "KV_THEO_CHA=1"}));
    // Exactly one entry may exist: with two, it would depend on the reader which of them wins.
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("KV_NUT="); }), 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "KV_THU_GIU_LAI=co"), env.end());
    EXPECT_EQ(doc_tep(goc_ / "ghi.fd"), "/dev/null\n/dev/null\n");

    auto t0 = std::chrono::steady_clock::now();
    kv::tat_may_chay(*app_);
    // The script has replaced itself with sleep, which dies on TERM at once, so the stop must
    // return well before its limit of about three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(pid_trong_khe(), std::nullopt);
  }
  ::unsetenv("KV_NUT");
  ::unsetenv("KV_THU_GIU_LAI");
}

TEST_F(Supervisor, MissingNodeNamesItsFullPath) {
  luu({"nut-1", "tok", ""});
  auto r = kv::bat_may_chay(*app_, *th_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "thieu Node dong kem (" + node_.string() + ")");
  EXPECT_EQ(so_su_kien(), 0);
  EXPECT_EQ(pid_trong_khe(), std::nullopt);
}

TEST_F(Supervisor, RunnerThatEndsOnItsOwnStaysDown) {
  dat_node(NODE_THOAT_NGAY);
  luu({"nut-1", "tok", ""});
  ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
  // The event announces the start itself, so it is sent even when the runner exits immediately.
  EXPECT_EQ(so_su_kien(), 1);
  auto pid = pid_trong_khe();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(cho([&] { return !kv::may_chay_con_song(*th_); }));
  EXPECT_FALSE(kv::may_chay_con_song(*th_));
  {
    // The inner block ends the hold on the slot before the calls below need it. Once
    // may_chay_con_song has answered false, trang_thai carries the raw wait status, from which
    // WEXITSTATUS extracts the script's 3.
    auto g = th_->may_chay.giu();
    ASSERT_TRUE(g && **g && (**g)->trang_thai);
    EXPECT_EQ(WEXITSTATUS(*(**g)->trang_thai), 3);
  }
  // The ended handle stays in the slot, so a start is a no-op.
  EXPECT_TRUE(kv::bat_may_chay(*app_, *th_));
  EXPECT_EQ(pid_trong_khe(), pid);
  EXPECT_EQ(so_su_kien(), 1);
  // A reaped runner is not signalled (its pid may be reused) nor waited for.
  auto t0 = std::chrono::steady_clock::now();
  kv::tat_may_chay(*app_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(pid_trong_khe(), std::nullopt);
}

TEST_F(Supervisor, RunnerIgnoringTermIsLeftAfterAboutThreeSeconds) {
  dat_node(NODE_BO_QUA_TERM);
  luu({"nut-1", "tok", ""});
  ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
  auto cu = pid_trong_khe();
  ASSERT_TRUE(cu && san_sang());
  // Stopping empties the slot although this process survives, so TearDown would no longer find it
  // there; it is noted before the stop.
  giet_.push_back(*cu);

  auto t0 = std::chrono::steady_clock::now();
  kv::tat_may_chay(*app_);
  auto ton = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the full grace period was given, the upper one that the stop gave
  // up instead of waiting for the 30 second sleep.
  EXPECT_GT(ton, 2800ms);
  EXPECT_LT(ton, 4500ms);
  EXPECT_EQ(pid_trong_khe(), std::nullopt);
  EXPECT_TRUE(con_ton_tai(*cu));

  ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
  auto moi = pid_trong_khe();
  ASSERT_TRUE(moi);
  EXPECT_NE(*moi, *cu);
  EXPECT_EQ(so_su_kien(), 2);
}

TEST_F(Supervisor, SaveAndApplyOutcomes) {
  // What the switch below expects of the slot: BatMoi a different live runner and one more event,
  // GiuNguyen the same handle and no event, Dung and KhongCo an empty slot, the first after a
  // runner was held and the second without one.
  enum KetQua { BatMoi, GiuNguyen, Dung, KhongCo };
  struct Ca {
    const char* ten;
    bool dang_chay;        // a runner for {"n0","t0"} is held before the save
    bool giet_tu_ngoai;    // ...and was killed from outside, seen dead
    const char* tep_hong;  // stored file replaced by this text before the save
    const char* nut;
    const char* token;
    std::optional<std::string> trung_tam;
    KetQua ket_qua;
  } cac[] = {
      {"first save", false, false, nullptr, "n1", "t1", std::nullopt, BatMoi},
      {"first save, empty token", false, false, nullptr, "n1", "", "https://c", KhongCo},
      {"new node", true, false, nullptr, "n1", "t0", std::nullopt, BatMoi},
      {"new token", true, false, nullptr, "n0", "t1", std::nullopt, BatMoi},
      {"same node and token, other trung_tam", true, false, nullptr, "n0", "t0", "https://khac/", GiuNguyen},
      {"empty token", true, false, nullptr, "n0", "", std::nullopt, Dung},
      {"broken stored file", true, false, R"({"nut":"n0","token":null})", "n1", "t1", std::nullopt, GiuNguyen},
      {"killed outside, same values", true, true, nullptr, "n0", "t0", std::nullopt, GiuNguyen},
      {"killed outside, new token", true, true, nullptr, "n0", "t1", std::nullopt, BatMoi},
  };
  // No marker file is needed, since these cases look at pids and not at what the script has done.
  dat_node("#!/bin/sh\nexec sleep 30\n");
  for (auto& c : cac) {
    SCOPED_TRACE(c.ten);
    kv::tat_may_chay(*app_);
    fs::remove(kv::thu_muc_du_lieu(*app_) / "cau-hinh.json");
    std::optional<pid_t> cu;
    if (c.dang_chay) {
      luu({"n0", "t0", "https://c"});
      ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
      cu = pid_trong_khe();
      ASSERT_TRUE(cu);
      if (c.giet_tu_ngoai) {
        ::kill(*cu, SIGKILL);
        // Waits until the death has been noticed, so the save meets a handle known to be dead and
        // not one that just looks alive.
        ASSERT_TRUE(cho([&] { return !kv::may_chay_con_song(*th_); }));
      }
    }
    // Written after the start, which needed the good file. With "token" null the old values cannot
    // be compared with the new ones, and the expected outcome is that the running runner is left
    // alone even though both values differ.
    if (c.tep_hong) std::ofstream(kv::thu_muc_du_lieu(*app_) / "cau-hinh.json") << c.tep_hong;
    // Taken after the preparation, so the event of the first start is not counted against the
    // save.
    int su_kien = so_su_kien();

    ASSERT_TRUE(kv::luu_cau_hinh(*app_, *th_, c.nut, c.token, c.trung_tam));
    EXPECT_EQ(kv::doc_cau_hinh(*app_), (CauHinh{c.nut, c.token, c.trung_tam.value_or("")}));
    auto bay_gio = pid_trong_khe();
    switch (c.ket_qua) {
      case BatMoi:
        ASSERT_TRUE(bay_gio);
        EXPECT_NE(bay_gio, cu);
        EXPECT_TRUE(kv::may_chay_con_song(*th_));
        EXPECT_EQ(so_su_kien(), su_kien + 1);
        break;
      case GiuNguyen:
        EXPECT_EQ(bay_gio, cu);
        EXPECT_EQ(kv::may_chay_con_song(*th_), !c.giet_tu_ngoai);
        EXPECT_EQ(so_su_kien(), su_kien);
        break;
      case Dung:
      case KhongCo:
        EXPECT_EQ(bay_gio, std::nullopt);
        EXPECT_EQ(so_su_kien(), su_kien);
        break;
    }
    // A replaced or stopped runner is gone, and reaped.
    if (cu && bay_gio != cu) EXPECT_FALSE(con_ton_tai(*cu));
  }
}

TEST_F(Supervisor, BrokenLockOrNoStateChangesNothing) {
  dat_node(NODE_GHI);
  luu({"nut-1", "tok", ""});
  // From here on the slot refuses to be held: a start reports the error, the liveness question
  // answers false and a stop simply returns.
  th_->may_chay.danh_dau_hong();
  auto r = kv::bat_may_chay(*app_, *th_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kv::LOI_KHOA_HONG);
  EXPECT_FALSE(kv::may_chay_con_song(*th_));
  kv::tat_may_chay(*app_);
  EXPECT_EQ(so_su_kien(), 0);

  auto khong_state = kv_test::app_thu(goc_ / "MacOS" / "kv-profiler");
  kv::tat_may_chay(khong_state);  // nothing registered: nothing to do
}

// The real runner on the system's Node: it reports with its token as a bearer
// credential, ends at once on SIGTERM, and ends by itself when the application
// that started it is killed.
TEST_F(Supervisor, RealRunnerReportsEndsOnTermAndFollowsItsParent) {
  auto node_that = tim_chuong_trinh("node");
  auto python = tim_chuong_trinh("python3");
  ASSERT_TRUE(node_that && python) << "needs node and python3 (scripts/install-deps.sh installs them)";
  fs::create_symlink(*node_that, node_);
  // The runner's tree as the build ships it, with its installed modules.
  auto cay = fs::path(KV_BUILD) / "Kestrova.app/Contents/Resources/may-chay";
  ASSERT_TRUE(fs::exists(cay / "node_modules")) << "no built runner tree at " << cay;
  fs::create_directories(goc_ / "Resources");
  fs::create_directory_symlink(cay, goc_ / "Resources/may-chay");

  // The server script writes the port under a temporary name and renames it, so once the file
  // exists its content is complete.
  auto bao = goc_ / "bao.jsonl", cong = goc_ / "cong";
  std::vector<std::string> args{python->string(), "-c", MAY_CHU, bao.string(), cong.string()};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which therefore must stay unchanged until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t may_chu;
  ASSERT_EQ(::posix_spawn(&may_chu, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  giet_.push_back(may_chu);
  ASSERT_TRUE(cho([&] { return fs::exists(cong); }));

  // Finds the first report sent by the given pid. The body is JSON text inside a JSON line, hence
  // two parses, both with exceptions turned off. Matching on the pid keeps the second runner's
  // reports apart from those of the first in the same file.
  auto bao_tu = [&](pid_t pid) -> std::optional<shell::json> {
    for (auto& dong : tach(doc_tep(bao), '\n')) {
      auto j = shell::json::parse(dong, nullptr, false);
      auto than = shell::json::parse(j.value("body", ""), nullptr, false);
      if (than.is_object() && than.value("pid", -1) == pid) return j;
    }
    return std::nullopt;
  };

  // The address ends in a slash on purpose: the path checked below must not begin with two.
  ASSERT_TRUE(kv::luu_cau_hinh(*app_, *th_, "nut-that", "bi-mat", "http://127.0.0.1:" + doc_tep(cong) + "/"));
  auto pid = pid_trong_khe();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(cho([&] { return bao_tu(*pid).has_value(); }, 10s));
  auto j = *bao_tu(*pid);
  EXPECT_EQ(j["path"], "/api/may-chay/bao");
  EXPECT_EQ(j["auth"], "Bearer bi-mat");
  auto than = shell::json::parse(j["body"].get<std::string>());
  EXPECT_EQ(than["nut"], "nut-that");
  EXPECT_EQ(than["pid"], *pid);
  EXPECT_EQ(than["ho_so"], shell::json::array());
  EXPECT_EQ(j["body"].get<std::string>().find("bi-mat"), std::string::npos) << "the token is no body field";

  auto t0 = std::chrono::steady_clock::now();
  kv::tat_may_chay(*app_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_FALSE(con_ton_tai(*pid));

  // An "application" process starts the runner and is killed with SIGKILL.
  int ong[2];
  // The pipe carries the runner's pid from the forked process back to the test.
  ASSERT_EQ(::pipe(ong), 0);
  pid_t ung_dung = ::fork();
  ASSERT_GE(ung_dung, 0);
  if (ung_dung == 0) {
    kv::TinhHinh th;
    // Uses a state of its own, so the parent's slot plays no part. A failed start sends -1, which
    // the parent's check for a positive pid catches.
    pid_t p = kv::bat_may_chay(*app_, th) ? (*th.may_chay.giu().value())->pid : -1;
    (void)!::write(ong[1], &p, sizeof p);
    // The forked copy must never return into the test framework, so it sleeps until the parent
    // kills it.
    for (;;) ::pause();
  }
  ::close(ong[1]);
  pid_t con = -1;
  // The parent has closed its own write end, so if the forked process dies without writing, this
  // read returns 0 instead of blocking forever.
  ASSERT_EQ(::read(ong[0], &con, sizeof con), static_cast<ssize_t>(sizeof con));
  ::close(ong[0]);
  ASSERT_GT(con, 0);
  giet_.push_back(con);
  ASSERT_TRUE(cho([&] { return bao_tu(con).has_value(); }, 10s));  // up and running
  ::kill(ung_dung, SIGKILL);
  ::waitpid(ung_dung, nullptr, 0);
  t0 = std::chrono::steady_clock::now();
  // Asks for the process state, because an orphan that has ended may remain as a zombie which this
  // process cannot reap.
  EXPECT_TRUE(cho([&] { return !dang_chay(con); }, 4s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

namespace {

// A descriptor the caller left inheritable (no close-on-exec), as a library might.
struct Ro {
  int fd;
  // dup2 gives the copy a clear close-on-exec flag whatever the original had. The fixed number 57
  // lets the shell scripts look for the descriptor by name under /proc.
  Ro() : fd(::dup2(::open("/dev/null", O_RDONLY), 57)) {}
  ~Ro() { ::close(fd); }
};

TEST_F(Supervisor, ChildrenInheritOnlyStandardDescriptors) {
  Ro ro;
  ASSERT_EQ(ro.fd, 57);
  // Without this condition exec would close the descriptor anyway and the test would prove
  // nothing.
  ASSERT_EQ(::fcntl(ro.fd, F_GETFD) & FD_CLOEXEC, 0);

  // A tool run to completion.
  auto out = shell::run_capture({"/bin/sh", "-c", "[ -e /proc/$$/fd/57 ] && echo leaked || echo clean"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "clean\n");

  // The runner.
  dat_node(R"(#!/bin/sh
d="$(dirname "$0")/../ghi"
if [ -e /proc/$$/fd/57 ]; then echo leaked > "$d.fd57"; else echo clean > "$d.fd57"; fi
: > "$d.san"
exec sleep 30
)");
  luu({"nut-1", "token-1", ""});
  ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
  ASSERT_TRUE(san_sang());
  EXPECT_EQ(kv_test::doc_tep(goc_ / "ghi.fd57"), "clean\n");
}

TEST(TienTrinh, RunningExecutableIsWhatTheSystemRuns) {
  auto exe = shell::running_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

}  // namespace

namespace {

TEST_F(Supervisor, SaveFaultsAreAnsweredAndStartNothing) {
  // loi is a fragment of the expected error. In the last row the literal is split after \x7f
  // because the E that follows is a hexadecimal digit and would be read as part of the escape.
  struct Ca {
    const char* ten;
    const char* node;  // nullptr: the NODE_GHI runner
    fs::perms quyen;
    bool tep_la_thu_muc;  // cau-hinh.json cannot be written
    const char* loi;
  } cac[] = {
      {"configuration not writable", nullptr, fs::perms::owner_all, true, "Is a directory"},
      {"node not executable", nullptr, fs::perms::owner_read | fs::perms::owner_write, false,
       "khong bat duoc may chay: Permission denied"},
      {"node not a program",
       "\x7f"
       "ELF garbage",
       fs::perms::owner_all, false, "khong bat duoc may chay: Exec format error"},
  };
  for (const auto& c : cac) {
    SCOPED_TRACE(c.ten);
    kv::tat_may_chay(*app_);
    const auto tep = kv::thu_muc_du_lieu(*app_) / "cau-hinh.json";
    fs::remove_all(tep);
    dat_node(c.node ? c.node : NODE_GHI);
    fs::permissions(node_, c.quyen);
    // A directory under the file's name makes the write fail for the superuser as well, whom
    // permission bits would not stop.
    if (c.tep_la_thu_muc) fs::create_directories(tep);
    const int su_kien = so_su_kien();
    auto r = kv::luu_cau_hinh(*app_, *th_, "n1", "t1", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.loi), std::string::npos) << r.error();
    EXPECT_EQ(pid_trong_khe(), std::nullopt);
    EXPECT_EQ(so_su_kien(), su_kien);
    EXPECT_FALSE(fs::exists(goc_ / "ghi.san")) << "nothing ran";
    fs::remove_all(tep);
  }
}

TEST_F(Supervisor, StartsAtTheSameMomentLeaveOneRunner) {
  // Every runner that starts leaves a file named after its pid.
  dat_node(R"(#!/bin/sh
mkdir -p "$(dirname "$0")/../pids"
: > "$(dirname "$0")/../pids/$$"
exec sleep 30
)");
  luu({"nut-1", "tok", ""});
  // A race may not show in a single attempt, so the two starts are repeated from an empty slot.
  for (int vong = 0; vong < 10; ++vong) {
    kv::tat_may_chay(*app_);
    fs::remove_all(goc_ / "pids");
    std::thread khac([&] { (void)kv::bat_may_chay(*app_, *th_); });
    (void)kv::bat_may_chay(*app_, *th_);
    khac.join();
    ASSERT_TRUE(pid_trong_khe());
    ASSERT_TRUE(cho([&] { return fs::exists(goc_ / "pids"); }));
    // Gives a second runner time to leave its file as well; checking right after the first one
    // appears could miss it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(std::distance(fs::directory_iterator(goc_ / "pids"), fs::directory_iterator()), 1) << "round " << vong;
  }
}

// The script sleeps in the background and uses wait, because a shell runs a trap only after its
// foreground command ends, while wait is interrupted at once.
TEST_F(Supervisor, StopSendsTermToTheRunner) {
  // The runner records the signal itself, so its own parent-following cannot stand in for it.
  dat_node(R"(#!/bin/sh
d="$(dirname "$0")/../ghi"
trap 'echo TERM > "$d.tin-hieu"; exit 0' TERM
: > "$d.san"
sleep 30 &
wait
)");
  luu({"nut-1", "tok", ""});
  ASSERT_TRUE(kv::bat_may_chay(*app_, *th_));
  auto pid = pid_trong_khe();
  ASSERT_TRUE(pid && san_sang());
  kv::tat_may_chay(*app_);
  EXPECT_EQ(kv_test::doc_tep(goc_ / "ghi.tin-hieu"), "TERM\n");
  EXPECT_FALSE(con_ton_tai(*pid));
}

}  // namespace
