// Build and release helper that uses the shell's own code, so what the build writes and what
// the release tool checks is exactly what the updater will accept.
//
//   kv-bundle info-plist MANIFEST OUT     write Contents/Info.plist from a manifest
//   kv-bundle check-version VERSION       exit 0 when VERSION is a version the updater accepts
//   kv-bundle read-plist BUNDLE KEY       print one field of BUNDLE's Info.plist
//                                         (identifier, version, short-version, executable)
//   kv-bundle patch-set OLD NEW FROM VERSION OBJECTS MANIFEST
//                                         write the patch set that builds bundle NEW (VERSION)
//                                         from bundle OLD (FROM): objects into OBJECTS, the
//                                         manifest to MANIFEST; prints the objects' total size
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "shell/core/bundle/info_plist.hpp"
#include "shell/core/manifest.hpp"
#include "shell/core/updater/patch.hpp"
#include "shell/core/updater/updater.hpp"
#include "shell/core/updater/version.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: kv-bundle info-plist MANIFEST OUT | check-version VERSION | read-plist BUNDLE "
      "identifier|version|short-version|executable | patch-set OLD NEW FROM VERSION OBJECTS MANIFEST\n",
      stderr);
  return 2;
}

int error(const std::string& text) {
  std::fprintf(stderr, "kv-bundle: %s\n", text.c_str());
  return 1;
}

int info_plist(const char* manifest_path, const char* out_path) {
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) return error(std::string("cannot read ") + manifest_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto m = shell::parse_manifest(text);
  if (!m) return error(m.error());
  if (auto v = shell::updater::parse_semver(m->version); !v) return error("manifest: " + v.error());
  auto xml = shell::write_info_plist(shell::bundle_info_from(*m));
  if (!xml) return error(xml.error());
  const std::string tmp = std::string(out_path) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *xml;
    if (!out.flush()) return error(std::string("cannot write ") + tmp);
  }
  if (std::rename(tmp.c_str(), out_path) != 0) return error(std::string("cannot write ") + out_path);
  return 0;
}

int read_plist(const char* bundle, std::string_view key) {
  auto info = shell::read_info_plist(bundle);
  if (!info) return error(info.error());
  const std::string* value = key == "identifier"      ? &info->identifier
                             : key == "version"       ? &info->version
                             : key == "short-version" ? &info->short_version
                             : key == "executable"    ? &info->executable
                                                      : nullptr;
  if (!value) return usage();
  std::printf("%s\n", value->c_str());
  return 0;
}

int patch_set(char** a) {
  for (const char* v : {a[2], a[3]})
    if (auto ok = shell::updater::parse_semver(v); !ok) return error(ok.error());
  auto m = shell::updater::make_patch_set(a[0], a[1], a[2], a[3], a[4]);
  if (!m) return error(m.error());
  // Read back as a client would, so nothing is published that clients would refuse.
  const std::string text = shell::updater::write_patch_manifest(*m);
  if (auto back = shell::updater::parse_patch_manifest(text, {shell::updater::kDefaultMaxDownload}); !back)
    return error(back.error());
  std::ofstream out(a[5], std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return error(std::string("cannot write ") + a[5]);
  std::printf("%llu\n", static_cast<unsigned long long>(m->objects_size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  if (cmd == "info-plist" && argc == 4) return info_plist(argv[2], argv[3]);
  if (cmd == "check-version" && argc == 3) {
    auto v = shell::updater::parse_semver(argv[2]);
    return v ? 0 : error(v.error());
  }
  if (cmd == "read-plist" && argc == 4) return read_plist(argv[2], argv[3]);
  if (cmd == "patch-set" && argc == 8) return patch_set(argv + 2);
  return usage();
}
