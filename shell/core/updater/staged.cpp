#include "shell/core/updater/staged.hpp"

#include "shell/core/bundle/info_plist.hpp"
#include "shell/core/updater/version.hpp"

namespace shell::updater {

// SECURITY-CRITICAL: the signature says who made the archive, not what it holds. The bundle's
// own metadata must name us and the announced version (so a replayed older archive cannot be
// installed), and its programs must run here (so a wrong build cannot leave a bundle that never
// starts again).
Status check_staged_bundle(const std::filesystem::path& bundle, const BundleExpectation& e) {
  auto info = read_info_plist(bundle);
  if (!info) return fail("the update is not usable: " + info.error());
  if (info->identifier != e.identifier)
    return fail("the update is for another application ('" + info->identifier + "', expected '" + e.identifier + "')");

  const auto& v = info->short_version;
  if (v.empty()) return fail("the update's Info.plist names no version");
  if (v != e.announced_version)
    return fail("the update holds version " + v + ", but " + e.announced_version + " was announced");
  auto parsed = parse_semver(v);
  if (!parsed) return fail("the update's version is not usable: " + parsed.error());
  auto running = parse_semver(e.running_version);
  if (!running || compare_semver(*parsed, *running) <= 0)
    return fail("the update holds version " + v + ", which is not newer than the running " + e.running_version);

  if (info->executable != e.executable)
    return fail("the update names another executable ('" + info->executable + "', expected '" + e.executable + "')");
  const auto macos = bundle / "Contents" / "MacOS";
  if (auto st = check_native_file(macos / e.executable, e.target, "executable Contents/MacOS/" + e.executable); !st)
    return st;
  for (const auto& side : e.side_executables)
    if (auto st = check_native_file(macos / side, e.target, "program Contents/MacOS/" + side); !st) return st;
  return {};
}

}  // namespace shell::updater
