#pragma once
// Installs an update archive (gzip-compressed tar holding one ".app" bundle) over the running bundle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "shell/core/result.hpp"

namespace shell::updater {

// The permission bits an update installs, from a patch manifest or an archive alike: the
// owner's as the release has them, read and execute for the rest where the release has
// them, never write for group or others (no local user may replace the program).
inline constexpr std::uint32_t kInstalledModeMask = 0755;
inline constexpr std::uint32_t installed_mode(std::uint32_t release_mode) {
  return release_mode & kInstalledModeMask;
}

// Called before each step with its name: "staging", "extract", "check", "sync", "exchange", "commit",
// "remove-old". An error makes that step fail (tests use it to inject failures).
using InstallHook = std::function<Status(std::string_view step)>;

// Unpacks into a staging directory beside `bundle`, refusing absolute paths, ".." elements,
// links that resolve outside the new bundle, devices, FIFOs, sockets and setuid/setgid entries,
// then exchanges the directories in one step so a complete bundle is always at `bundle`.
// Any failure before the exchange is committed leaves the old bundle untouched and removes
// the staging directory. The old bundle is removed after the commit; if that fails the install
// still counts, and the leftover is swept by the next install.
Status install_bundle(std::span<const std::uint8_t> tar_gz, const std::filesystem::path& bundle);

// Judges the unpacked bundle (its path in the staging directory) before anything at the
// bundle's path changes; an error refuses the update and leaves the old bundle.
using StagedCheck = std::function<Status(const std::filesystem::path& staged_bundle)>;

Status install_bundle(std::span<const std::uint8_t> tar_gz, const std::filesystem::path& bundle,
                      const InstallHook& hook, const StagedCheck& check = {});

// Puts one "*.app" directory into the (empty) staging directory and returns its name.
using Populate = std::function<Result<std::string>(const std::filesystem::path& staging_dir)>;

// The same steps and guarantees as install_bundle, with the new bundle made by `populate`
// ("extract" is the step before it).
Status install_staged(const std::filesystem::path& bundle, const Populate& populate, const InstallHook& hook,
                      const StagedCheck& check = {});

}  // namespace shell::updater
