/*
 * Runs the Python HTTP fixture as a child process and hands tests its address and the requests it
 * logged. Server writes the routes into the caller's directory, starts the script with its output
 * tied to a pipe and blocks until the first line brings the port. The log is read again on each
 * call of requests, one JSON value per line. The directory has to outlive the server, so a TempDir
 * is declared before it.
 */
#pragma once
// A real loopback HTTP(S) server for the tests: tests/fixtures/http/server.py in a child process.
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tep_thu.hpp"

namespace kv_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// minisign keys travel as base64 of the key file's text.
inline std::string base64(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length from sodium counts the terminating zero: 3 bytes ask for 5, and cutting one leaves
  // the 4 characters.
  out.resize(out.size() - 1);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kv-updater-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// tests/fixtures/http/server.py in a child process, on a port of its choosing.
class Server {
 public:
  Server(const json& routes, const fs::path& dir, std::optional<std::pair<fs::path, fs::path>> tls = {})
      : log_(dir / ("log-" + std::to_string(++count_))), tls_(tls.has_value()) {
    // Initialising log_ has already raised count_, so log and routes of one server share a number
    // and two servers can use the same directory.
    const fs::path routes_file = dir / ("routes-" + std::to_string(count_) + ".json");
    ghi_tep(routes_file, routes.dump());
    std::vector<std::string> argv = {"python3", KV_NGUON "/tests/fixtures/http/server.py", routes_file, log_};
    if (tls) argv.insert(argv.end(), {tls->first, tls->second});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    // On this early return pid_ stays -1 and port_ 0, so the destructor has nothing to kill.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The system interpreter starts in a tenth of the time a version-manager shim takes.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    if (posix_spawnp(&pid_, python, &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a script that dies early ends the read loop; an empty
    // line then becomes port 0.
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(doc_tep(log_));
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }

 private:
  static inline int count_ = 0;
  fs::path log_;
  bool tls_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kv_test
