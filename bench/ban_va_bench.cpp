// One update as the application makes it, from "update found" to "installed": the patch set
// or the full archive, over the installed bundle. Prints one JSON line: the bytes downloaded,
// the seconds, and this process's peak memory. bench/ban_va.py drives it.
//
// usage: ban_va_bench ENDPOINT PUBKEY_B64 MANIFEST BUNDLE patch|full
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "shell/core/manifest.hpp"
#include "shell/core/updater/updater.hpp"

namespace up = shell::updater;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: ban_va_bench ENDPOINT PUBKEY_B64 MANIFEST BUNDLE patch|full\n", stderr);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = shell::parse_manifest(text);
  if (!m) return std::fprintf(stderr, "%s\n", m.error().c_str()), 1;
  up::Settings s{{argv[1]}, argv[2]};
  s.identifier = m->identifier;
  s.executable = m->package_name;
  for (const auto& phu : m->external_bin) s.side_executables.push_back(std::filesystem::path(phu).filename().string());
  auto bo = up::Updater::build(s, m->version, 600);
  if (!bo) return std::fprintf(stderr, "%s\n", bo.error().c_str()), 1;
  auto kq = bo->check();
  if (!kq || !*kq) return std::fprintf(stderr, "no update: %s\n", kq ? "204" : kq.error().c_str()), 1;
  const up::Update u = **kq;
  const bool patch = std::string_view(argv[5]) == "patch";
  if (patch && !u.patch) return std::fprintf(stderr, "no patch set offered\n"), 1;

  std::uint64_t bytes = 0;
  const auto count = [&](std::size_t n, std::optional<std::uint64_t>) { bytes += n; };
  const auto t0 = std::chrono::steady_clock::now();
  shell::Status done;
  if (patch) {
    auto p = bo->download_patch(u, argv[4], count);
    done = p ? bo->install_patch(*p, argv[4], u) : shell::Status(std::unexpected(p.error()));
  } else {
    auto a = bo->download(u, count);
    done = a ? bo->install(*a, argv[4], u) : shell::Status(std::unexpected(a.error()));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
  // This image's own high-water mark: ru_maxrss would carry the parent's from before exec.
  long peak_kb = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  std::printf("{\"byte\": %llu, \"giay\": %.4f, \"rss_kb\": %ld}\n", static_cast<unsigned long long>(bytes), seconds,
              peak_kb);
  return 0;
}
