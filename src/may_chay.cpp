/*
 * Starts, polls and stops a single child process: the Node binary beside the executable, running
 * the bundled script. The slot in TinhHinh holds its pid, and starting, polling and stopping each
 * keep the slot's lock for as long as they use it, so they never overlap. A child can be reaped
 * once only, so the wait status is stored when polling sees the end. The inner functions may
 * throw; the public ones turn that into an error, false or silence.
 */
#include "may_chay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cau_hinh.hpp"
#include "shell/core/process.hpp"

#ifndef TRUNG_TAM_MAC_DINH
#error "TRUNG_TAM_MAC_DINH (the central server's origin) must be defined by the build"
#endif

extern char** environ;

namespace kv {

namespace {

// Frees the spawn actions on every way out, including early returns and exceptions. Copying is
// deleted because two copies would destroy the same actions twice.
struct HanhDong {
  posix_spawn_file_actions_t a;
  HanhDong() { posix_spawn_file_actions_init(&a); }
  ~HanhDong() { posix_spawn_file_actions_destroy(&a); }
  HanhDong(const HanhDong&) = delete;
  HanhDong& operator=(const HanhDong&) = delete;
};

struct ThuocTinh {
  posix_spawnattr_t a;
  ThuocTinh() { posix_spawnattr_init(&a); }
  ~ThuocTinh() { posix_spawnattr_destroy(&a); }
  ThuocTinh(const ThuocTinh&) = delete;
  ThuocTinh& operator=(const ThuocTinh&) = delete;
};

// A NULL-terminated char* view of strings that outlive it.
std::vector<char*> con_tro(std::vector<std::string>& v) {
  std::vector<char*> ra;
  ra.reserve(v.size() + 1);
  // The pointers lead into the strings' own buffers, so changing or growing v before the spawn
  // could leave them dangling.
  for (auto& s : v) ra.push_back(s.data());
  ra.push_back(nullptr);
  return ra;
}

// The application's environment with these variables in place of any of the
// same name, appended in the given order.
std::vector<std::string> moi_truong(const std::vector<std::pair<std::string, std::string>>& bien) {
  std::vector<std::string> ra;
  for (char** e = environ; e && *e; ++e) {
    std::string_view muc(*e);
    // The full name is compared: "KV_NUT=a" is dropped when KV_NUT is given, "KV_NUT2=a" stays. An
    // entry without "=" counts as a name as a whole.
    auto ten = muc.substr(0, muc.find('='));
    if (std::none_of(bien.begin(), bien.end(), [&](const auto& b) { return b.first == ten; })) ra.emplace_back(muc);
  }
  for (const auto& [ten, gia_tri] : bien) ra.push_back(ten + "=" + gia_tri);
  return ra;
}

shell::Status bat(const shell::App& app, TinhHinh& th) {
  CauHinh ch = doc_cau_hinh(app);
  if (ch.token.empty()) return {};

  // The lock is held until the function returns, so two callers cannot both find the slot empty
  // and start two runners.
  auto g = th.may_chay.giu();
  if (!g) return shell::fail(g.error());
  std::optional<MayChay>& khe = **g;
  // A runner that has ended still fills the slot until tat empties it, so this call succeeds
  // without starting another.
  if (khe) return {};

  auto exe = app.executable_path();
  if (!exe) return shell::fail(exe.error());
  // Rejects "/", which has no relative part, and a bare "app", which has no parent folder to look
  // for node in.
  if (exe->relative_path().empty() || exe->parent_path().empty()) return shell::fail("khong xac dinh duoc thu muc app");
  auto node = exe->parent_path() / "node";
  struct stat st;
  if (::stat(node.c_str(), &st) != 0) return shell::fail("thieu Node dong kem (" + node.string() + ")");

  auto tai_nguyen = app.resource_dir();
  if (!tai_nguyen) return shell::fail(tai_nguyen.error());
  auto script = *tai_nguyen / "may-chay/src/index.js";

  std::string url = ch.trung_tam;
  if (url.empty()) {
    url = TRUNG_TAM_MAC_DINH;
  } else {
    while (!url.empty() && url.back() == '/') url.pop_back();
  }
  auto env = moi_truong({{"KV_TRUNG_TAM_URL", url},
                         {"KV_NUT", ch.nut},
                         {"KV_TOKEN", ch.token},
                         {"KV_HOME", thu_muc_du_lieu(app).string()},
                         {"KV_THEO_CHA", "1"}});
  std::vector<std::string> args{node.string(), script.string()};
  auto argv = con_tro(args);
  auto envp = con_tro(env);

  HanhDong hd;
  posix_spawn_file_actions_addopen(&hd.a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&hd.a, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A signal blocked or ignored in the calling thread would otherwise reach
  // the runner and keep it from ending on SIGTERM.
  ThuocTinh tt;
  sigset_t rong, mac_dinh;
  sigemptyset(&rong);
  sigemptyset(&mac_dinh);
  sigaddset(&mac_dinh, SIGTERM);
  sigaddset(&mac_dinh, SIGPIPE);
  posix_spawnattr_setsigmask(&tt.a, &rong);
  posix_spawnattr_setsigdefault(&tt.a, &mac_dinh);
  short co = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Only standard input, output and error: a tool's pipe left open in the runner would keep
  // its reader waiting for as long as the runner lives.
  shell::inherit_only_std(&hd.a, &co);
  // The flags are stored only now because inherit_only_std takes co by pointer and may add to it.
  posix_spawnattr_setflags(&tt.a, co);

  pid_t pid;
  // posix_spawn returns the error number itself, so the message is built from loi, not from errno.
  int loi = ::posix_spawn(&pid, node.c_str(), &hd.a, &tt.a, argv.data(), envp.data());
  if (loi != 0) return shell::fail("khong bat duoc may chay: " + std::system_category().message(loi));

  // The slot is filled only after a successful spawn, so a failed start can be tried again. The
  // event below goes out with the lock still held: a listener run on this thread must not call
  // back into the functions that take it.
  khe = MayChay{pid, std::nullopt};
  (void)app.emit("may-chay-doi", true);
  return {};
}

void tat(const shell::App& app) {
  auto* th = app.state<TinhHinh>();
  if (!th) return;
  auto g = th->may_chay.giu();
  if (!g) return;
  // The slot is emptied before the wait, so a second stop returns at once. The lock stays held
  // meanwhile, and polls and starts block until the runner ends or the time is up.
  auto mc = std::exchange(**g, std::nullopt);
  if (!mc) return;
  // Already reaped: the pid may name another process by now.
  if (mc->trang_thai) return;

  std::vector<std::string> args{"/bin/kill", "-TERM", std::to_string(mc->pid)};
  auto argv = con_tro(args);
  pid_t kill_pid;
  HanhDong hd;
  ThuocTinh tt;
  short co = 0;
  shell::inherit_only_std(&hd.a, &co);
  posix_spawnattr_setflags(&tt.a, co);
  if (::posix_spawn(&kill_pid, "/bin/kill", &hd.a, &tt.a, argv.data(), environ) == 0) {
    // Reaps the helper so that it does not stay behind as a zombie; a wait interrupted by a signal
    // is repeated.
    while (::waitpid(kill_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (int i = 0; i < 30; ++i) {
    int st;
    // Only the runner's own pid means that it ended and was reaped. Any other result leads to
    // another try, 30 times 100 ms, about 3 s in all.
    if (::waitpid(mc->pid, &st, WNOHANG) == mc->pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Still running: it is left alone, unwatched.
}

bool song(TinhHinh& th) {
  auto g = th.may_chay.giu();
  if (!g) return false;
  std::optional<MayChay>& khe = **g;
  if (!khe || khe->trang_thai) return false;
  int st;
  pid_t r = ::waitpid(khe->pid, &st, WNOHANG);
  if (r == 0) return true;
  // Storing the status makes the next call return false before waitpid, and tells tat not to
  // signal this pid any more.
  if (r == khe->pid) khe->trang_thai = st;
  return false;
}

}  // namespace

// The public operations keep exceptions inside: one that escapes a critical
// section has already marked the slot's lock broken on its way out.

shell::Status bat_may_chay(const shell::App& app, TinhHinh& th) {
  try {
    return bat(app, th);
  } catch (const std::exception& e) {
    return shell::fail(e.what());
  } catch (...) {
    return shell::fail("khong bat duoc may chay");
  }
}

void tat_may_chay(const shell::App& app) {
  try {
    tat(app);
  } catch (...) {
  }
}

bool may_chay_con_song(TinhHinh& th) {
  try {
    return song(th);
  } catch (...) {
    return false;
  }
}

shell::Status luu_cau_hinh(const shell::App& app, TinhHinh& th, std::string nut, std::string token,
                           std::optional<std::string> trung_tam) {
  try {
    CauHinh cu = doc_cau_hinh(app);
    // The comparison must come before the moves below empty nut and token. A change of trung_tam
    // alone does not stop a live runner, and the start at the end then finds the slot full.
    if (!cu.token.empty() && (token != cu.token || nut != cu.nut)) tat_may_chay(app);
    CauHinh moi{std::move(nut), std::move(token), std::move(trung_tam).value_or("")};
    // When saving fails nothing is started, and a runner stopped above stays stopped.
    if (auto r = ghi_cau_hinh(app, moi); !r) return r;
    return bat_may_chay(app, th);
  } catch (const std::exception& e) {
    return shell::fail(e.what());
  }
}

}  // namespace kv
