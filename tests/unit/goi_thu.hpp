#pragma once
// Update bundles for the tests: an Info.plist written by the shell's own writer, and programs
// copied from this machine's /bin/true (native here) or patched to be foreign.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "shell/core/bundle/info_plist.hpp"
#include "tep_thu.hpp"

namespace kv_test {

inline shell::BundleInfo thong_tin_goi(const std::string& version) {
  shell::BundleInfo b;
  b.identifier = "vn.norvale.pms";
  b.name = "Kestrova";
  b.executable = "kv-profiler";
  b.short_version = b.version = version;
  b.icon_file = "icon.icns";
  b.minimum_system = "10.13";
  b.url_schemes = {"kestrova"};
  return b;
}

// A program this machine runs.
inline std::string chuong_trinh_ban_dia() {
  return doc_tep("/bin/true");
}

// The same program with its ELF header claiming another processor (AArch64 here, x86-64 on ARM).
inline std::string chuong_trinh_may_khac() {
  auto exe = chuong_trinh_ban_dia();
  const bool big = exe[5] == 2;
  const unsigned machine =
      big ? (unsigned char)exe[18] << 8 | (unsigned char)exe[19] : (unsigned char)exe[19] << 8 | (unsigned char)exe[18];
  const unsigned other = machine == 183 ? 62 : 183;
  exe[big ? 19 : 18] = char(other & 0xff);
  exe[big ? 18 : 19] = char(other >> 8);
  return exe;
}

// The same program marked as 32-bit.
inline std::string chuong_trinh_32_bit() {
  auto exe = chuong_trinh_ban_dia();
  exe[4] = 1;
  return exe;
}

// <dir>/<name>.app with Contents/Info.plist (unless plist is empty) and both programs.
inline std::filesystem::path ghi_goi(const std::filesystem::path& dir, const std::string& plist, const std::string& exe,
                                     const std::string& node, const std::string& name = "Kestrova") {
  const auto goi = dir / (name + ".app");
  std::filesystem::create_directories(goi / "Contents/MacOS");
  if (!plist.empty()) ghi_tep(goi / "Contents/Info.plist", plist);
  ghi_tep(goi / "Contents/MacOS/kv-profiler", exe);
  ghi_tep(goi / "Contents/MacOS/node", node);
  ::chmod((goi / "Contents/MacOS/kv-profiler").c_str(), 0755);
  ::chmod((goi / "Contents/MacOS/node").c_str(), 0755);
  return goi;
}

inline std::string plist_cua(const shell::BundleInfo& b) {
  return *shell::write_info_plist(b);
}

}  // namespace kv_test
