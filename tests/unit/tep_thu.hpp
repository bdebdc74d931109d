#pragma once
// File and process helpers shared by the unit tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kv_test {

inline std::string doc_tep(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void ghi_tep(const std::filesystem::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// Runs a program from PATH to completion, output discarded; its exit status, or -1.
inline int chay_lenh(std::vector<std::string> args, const std::filesystem::path& cwd = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A suite's shared set-up records its first failed step rather than asserting:
// GoogleTest reports an assert in SetUpTestSuite as every test of the suite
// skipped. Each test's SetUp then fails with the step (see kiem()).
struct BuocChung {
  std::string loi;
  bool operator()(bool ok, std::string_view buoc) {
    if (!ok && loi.empty()) loi = buoc;
    return ok;
  }
  // A command that must succeed, named in the failure with its exit status.
  bool lenh(std::vector<std::string> args) {
    std::string ten;
    for (const auto& a : args) ten += (ten.empty() ? "" : " ") + a;
    const int rc = chay_lenh(std::move(args));
    return (*this)(rc == 0, ten + " (exit status " + std::to_string(rc) + ")");
  }
  // The signing key (key.pub, key.sec) and another one (other.pub, other.sec) in d,
  // without passwords.
  bool hai_khoa(const std::filesystem::path& d) {
    return lenh({"minisign", "-G", "-W", "-p", d / "key.pub", "-s", d / "key.sec"}) &&
           lenh({"minisign", "-G", "-W", "-p", d / "other.pub", "-s", d / "other.sec"});
  }
};

}  // namespace kv_test
