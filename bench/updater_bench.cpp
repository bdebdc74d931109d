// Update of a ~100 MB signed archive from a loopback server: our download +
// verify + install beside `curl -o` + `minisign -V` + `tar -xzf` on the same
// archive, in the same run. Prints time and peak-memory ratios.
//
// usage: updater_bench [archive MB, default 100] [rounds, default 3]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shell/core/bundle/info_plist.hpp"
#include "shell/core/updater/updater.hpp"

// The program plays two parts: the parent prepares a signed archive, starts a loopback server and
// times child processes, and the child, entered with --ours, downloads and installs through the
// updater. Each measured step is a process of its own, so wait4 can report its time and peak
// memory separately. A round runs ours first, then curl, minisign and tar in turn; the seconds of
// those three are added up, while only their largest peak counts. Medians over the rounds give the
// time ratio, and the highest peak of all rounds gives the memory ratio.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace up = shell::updater;
using clock_type = std::chrono::steady_clock;

// A default Run means failure, which is what spawn returns when the program cannot be started. A
// process left running in the background reports ok with both numbers at zero.
struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kb = 0;  // ru_maxrss of the child
};

// Spawns argv (stdout to out_fd when >= 0, discarded when -2), waits with wait4, times it.
Run spawn(std::vector<std::string> argv, int out_fd = -1, pid_t* started = nullptr) {
  // The child may share this stdout, so text still buffered here must go out first or it would
  // appear after the child's lines.
  std::fflush(stdout);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The pointers lead into argv's own strings, so argv has to stay untouched until the spawn call
  // is done; the null entry ends the list.
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (out_fd == -2) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = clock_type::now();
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, which is why rc and not errno goes to strerror.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(rc));
    return {};
  }
  // With started set nothing is waited for: the caller takes over the pid and has to stop and reap
  // the process.
  if (started) {
    *started = pid;
    return {true, 0, 0};
  }
  int status = 0;
  rusage ru{};
  // wait4 gives the usage of this one child, where getrusage(RUSAGE_CHILDREN) would give the
  // largest peak of all children reaped so far and blur the steps together.
  wait4(pid, &status, 0, &ru);
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) std::fprintf(stderr, "%s failed\n", args[0]);
  return {ok, s, ru.ru_maxrss};
}

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Three bytes become four symbols of six bits each, and a short tail is padded with '='. For "M"
// (0x4D) v is 0x4D0000, so the indexes are 19 and 16 and the result is "TQ==". Empty input gives
// empty output; writing the loop test as i + 2 < size avoids the unsigned wrap of size - 2.
std::string base64(const std::string& raw) {
  static constexpr char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
    out += {tab[v >> 18], tab[(v >> 12) & 63], tab[(v >> 6) & 63], tab[v & 63]};
  }
  if (i + 1 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16;
    out += {tab[v >> 18], tab[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == raw.size()) {
    unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
    out += {tab[v >> 18], tab[(v >> 12) & 63], tab[(v >> 6) & 63], '='};
  }
  return out;
}

// The child side: what the application does with a found update.
int ours(const std::string& url, const fs::path& sig, const std::string& pubkey, const fs::path& bundle) {
  // check() is not called on this path: the Update is written by hand with the archive's URL, so
  // the endpoint plays no part in finding it.
  up::Settings settings{{"http://127.0.0.1/unused"}, pubkey};
  settings.identifier = "vn.norvale.pms";
  settings.executable = "kv-profiler";
  settings.side_executables = {"node"};
  auto u = up::Updater::build(std::move(settings), "0.0.1", 600);
  if (!u) return std::fprintf(stderr, "%s\n", u.error().c_str()), 1;
  std::uint64_t seen = 0;
  const auto t0 = clock_type::now();
  auto archive = u->download({"9.9.9", "0.0.1", url, read_text(sig)},
                             [&](std::size_t n, std::optional<std::uint64_t>) { seen += n; });
  if (!archive) return std::fprintf(stderr, "%s\n", archive.error().c_str()), 1;
  const auto t1 = clock_type::now();
  auto ok = u->install(*archive, bundle, {"9.9.9", "0.0.1", url, ""});
  if (!ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
  const auto t2 = clock_type::now();
  std::printf("  ours: download+verify %.3f s, install %.3f s\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  // The progress callback must have reported exactly as many bytes as the archive holds. A
  // mismatch exits with 1, which spawn turns into a failed run.
  return seen == archive->size() ? 0 : 1;
}

// Bytes over a 64-symbol alphabet: gzip gets them to about 0.77, with real
// inflate work on the way back.
void make_bundle(const fs::path& app, std::size_t content_bytes) {
  fs::create_directories(app / "Contents/MacOS");
  fs::create_directories(app / "Contents/Resources/data");
  // What the updater checks before the swap: metadata and programs native to this machine.
  shell::BundleInfo info{"vn.norvale.pms", "Kestrova",  "kv-profiler", "9.9.9",
                         "9.9.9",          "icon.icns", "10.13",       {"kestrova"}};
  std::ofstream(app / "Contents/Info.plist") << *shell::write_info_plist(info);
  for (const char* exe : {"kv-profiler", "node"}) {
    fs::copy_file("/bin/true", app / "Contents/MacOS" / exe, fs::copy_options::overwrite_existing);
    fs::permissions(app / "Contents/MacOS" / exe, fs::perms(0755));
  }
  // The fixed seed makes the content the same each time, so results from separate runs of the
  // benchmark can be compared.
  std::mt19937_64 rng(42);
  constexpr std::size_t kFile = 8u << 20;
  std::string buf(kFile, '\0');
  // Only whole 8 MiB files are written, so the total is rounded up: 130 MiB asked for gives 17
  // files, 136 MiB.
  for (std::size_t done = 0, n = 0; done < content_bytes; done += kFile, ++n) {
    for (std::size_t i = 0; i < kFile; i += 8) {
      std::uint64_t r = rng();
      // One random word fills eight characters: each takes the low six bits, then the word moves
      // on by eight. The characters run from ' ' (32) to '_' (95).
      for (int k = 0; k < 8; ++k, r >>= 8) buf[i + k] = char(' ' + (r & 63));
    }
    std::ofstream(app / ("Contents/Resources/data/blob-" + std::to_string(n) + ".bin"), std::ios::binary)
        .write(buf.data(), std::streamsize(buf.size()));
  }
}

// v must not be empty. With an even count this takes the upper of the two middle values, so of
// four it returns the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode has to be recognised before the arguments are read as numbers, since std::stoul
  // would throw on "--ours".
  if (argc == 6 && std::string(argv[1]) == "--ours") return ours(argv[2], argv[3], argv[4], argv[5]);

  const std::size_t archive_mb = argc > 1 ? std::stoul(argv[1]) : 100;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
  std::string tmpl = (fs::temp_directory_path() / "kv-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path self = fs::read_symlink("/proc/self/exe");

  std::printf("preparing a %zu MB archive in %s\n", archive_mb, dir.c_str());
  // The factor 1.3 makes up for compression: 100 MB asks for 130 MiB, make_bundle writes 136, and
  // at about 0.77 the archive comes to roughly 105 MiB.
  make_bundle(dir / "src/Kestrova.app", archive_mb * (1u << 20) * 13 / 10);
  const fs::path archive = dir / "app.tar.gz";
  if (!spawn({"tar", "-czf", archive, "-C", dir / "src", "Kestrova.app"}).ok) return 1;
  fs::remove_all(dir / "src");
  // -W makes a key without a password, so neither this step nor the signing stops to ask for one.
  if (!spawn({"minisign", "-G", "-W", "-p", dir / "key.pub", "-s", dir / "key.sec"}, -2).ok) return 1;
  if (!spawn({"minisign", "-S", "-s", dir / "key.sec", "-m", archive}, -2).ok) return 1;
  // The updater gets the whole public key file, comment line included, encoded once more as
  // base64.
  const std::string pubkey = base64(read_text(dir / "key.pub"));
  const std::uint64_t size = fs::file_size(archive);

  std::ofstream(dir / "routes.json") << "{\"/app.tar.gz\": {\"body_file\": \"" << archive.string() << "\"}}";
  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t server = -1;
  spawn({"python3", KV_SERVER_PY, dir / "routes.json", dir / "requests.log"}, out[1], &server);
  // The parent's copy of the write end must be closed, or the read below would not see end of file
  // if the server exits early.
  close(out[1]);
  std::string port;
  pollfd p{out[0], POLLIN, 0};
  // The server's first output line is its port. The loop ends at the newline, at end of file, or
  // when no byte arrives for 10 seconds.
  for (char c = 0; poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n';) port += c;
  close(out[0]);
  if (port.empty()) return std::fprintf(stderr, "server did not start\n"), 1;
  const std::string url = "http://127.0.0.1:" + port + "/app.tar.gz";

  std::vector<double> t_ours, t_ref;
  long peak_ours = 0, peak_ref = 0;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    // Ours: a small old bundle to replace, as on a real machine.
    fs::remove_all(dir / "ours");
    fs::create_directories(dir / "ours/Kestrova.app/Contents/MacOS");
    std::ofstream(dir / "ours/Kestrova.app/Contents/MacOS/kv-profiler") << "old\n";
    // Writes still pending from the preparation are flushed here so that they do not slow the
    // timed run.
    sync();
    Run a = spawn({self, "--ours", url, archive.string() + ".minisig", pubkey, dir / "ours/Kestrova.app"});
    ok = ok && a.ok;
    t_ours.push_back(a.seconds);
    peak_ours = std::max(peak_ours, a.peak_kb);

    fs::remove_all(dir / "ref");
    fs::create_directories(dir / "ref/out");
    sync();
    const fs::path file = dir / "ref/app.tar.gz";
    Run c = spawn({"curl", "-sSf", "-o", file, url});
    Run m = spawn({"minisign", "-q", "-V", "-m", file, "-x", archive.string() + ".minisig", "-p", dir / "key.pub"});
    Run x = spawn({"tar", "-xzf", file, "-C", dir / "ref/out"});
    ok = ok && c.ok && m.ok && x.ok;
    t_ref.push_back(c.seconds + m.seconds + x.seconds);
    peak_ref = std::max({peak_ref, c.peak_kb, m.peak_kb, x.peak_kb});
    std::printf("round %d: ours %.3f s (%ld MB peak)  reference %.3f s (curl %.3f, minisign %.3f, tar %.3f)\n", r + 1,
                a.seconds, a.peak_kb / 1024, t_ref.back(), c.seconds, m.seconds, x.seconds);
  }
  // The server is stopped and the directory removed before ok is tested, so a failed round cleans
  // up too.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  if (!ok) return std::fprintf(stderr, "a run failed\n"), 1;

  const double ours_s = median(t_ours), ref_s = median(t_ref);
  // The memory goal grows with the archive: for 100 MB the limit is 164 MB, and a peak of 123 MB
  // would print as 0.75x.
  const double limit_mb = double(size) / (1 << 20) + 64;
  std::printf("\narchive: %.1f MB\n", double(size) / (1 << 20));
  std::printf("time   ours %.3f s / reference %.3f s = %.2fx (goal <= 1.00x)\n", ours_s, ref_s, ours_s / ref_s);
  std::printf(
      "memory ours peak %.1f MB / (archive + 64 MB = %.1f MB) = %.2fx (goal <= 1.00x); reference largest step %.1f "
      "MB\n",
      peak_ours / 1024.0, limit_mb, peak_ours / 1024.0 / limit_mb, peak_ref / 1024.0);
  return 0;
}
