#pragma once
// The updater component: asks an endpoint whether a newer version exists,
// downloads and verifies it, and installs it over the running bundle.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"
#include "shell/core/updater/patch.hpp"

namespace shell::updater {

// Sent with every request.
inline constexpr std::string_view kUserAgent = "kv-shell-updater/1.0";
// An endpoint's answer is a short JSON text; anything longer is refused.
inline constexpr std::uint64_t kMaxAnswerBytes = 1ull << 20;
inline constexpr std::uint64_t kDefaultMaxDownload = 1ull << 30;

struct Settings {
  // Tried in order; the first one that answers decides.
  std::vector<std::string> endpoints;
  // minisign public key: base64 of the key file's two lines.
  std::string pubkey;
  // Ceiling for an update archive, whatever its Content-Length says.
  std::uint64_t max_download = kDefaultMaxDownload;
  // What an update bundle must say of itself: our identifier, our executable's name under
  // Contents/MacOS, and the further programs there that must run on this machine.
  std::string identifier;
  std::string executable;
  std::vector<std::string> side_executables;
  // A patch set's download that receives nothing for this long gives way to the archive.
  std::uint64_t patch_stall_seconds = 30;
};

// The patch set the endpoint offers for the running version: its manifest's address and
// signature, and the bytes it announces for the manifest and its objects together.
struct PatchOffer {
  std::string url, signature;
  std::uint64_t size = 0;
};

struct Update {
  std::string version, current_version, url, signature;
  std::optional<PatchOffer> patch;
};

// A verified patch manifest and its objects, each already checked against its hash. The objects
// are kept on disk beside the bundle, not in memory, in a directory removed with this.
struct PatchDownload {
  PatchManifest manifest;
  std::filesystem::path objects;

  PatchDownload() = default;
  PatchDownload(PatchDownload&& o) noexcept;
  PatchDownload& operator=(PatchDownload&& o) noexcept;
  PatchDownload(const PatchDownload&) = delete;
  PatchDownload& operator=(const PatchDownload&) = delete;
  ~PatchDownload();
};

// Called per received chunk with the total from a valid Content-Length.
using Progress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// "linux" or "darwin".
std::string default_target();
// From the machine: "x86_64", "aarch64", ...
std::string default_arch();

struct Options {
  std::string target = default_target();
  std::string arch = default_arch();
  std::optional<std::string> ca_file;  // trust only these certificates (tests)
};

class Updater {
 public:
  // timeout_seconds bounds each whole request (0: no limit).
  static Result<Updater> build(Settings s, std::string current_version, std::uint64_t timeout_seconds, Options o = {});

  // nullopt: the endpoint answered 204, or offers a version that is not newer.
  Result<std::optional<Update>> check() const;
  // The whole archive, returned only once its signature checks out.
  Result<std::vector<std::uint8_t>> download(const Update& u, const Progress& on_chunk) const;
  // Installs only a bundle that names our identifier and executable, holds exactly u's
  // version (newer than the running one) and programs native to this machine.
  Status install(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle, const Update& u) const;

  // The offered patch set: its manifest, once its signature holds and it builds u's version from
  // ours, then every object it names, into a directory beside bundle (the one it will patch).
  // on_chunk counts against the size the offer announced.
  Result<PatchDownload> download_patch(const Update& u, const std::filesystem::path& bundle,
                                       const Progress& on_chunk) const;
  // Builds the new bundle from the installed one and the objects, checks every file against the
  // manifest, then checks and installs it exactly as install() does an archive's bundle.
  Status install_patch(const PatchDownload& p, const std::filesystem::path& bundle, const Update& u) const;

  // The endpoint with its placeholders filled in.
  std::string endpoint_url(std::string_view endpoint) const;

 private:
  Updater() = default;
  Result<std::optional<Update>> check_one(const std::string& url) const;

  Settings settings_;
  std::string current_version_;
  std::uint64_t timeout_seconds_ = 0;
  Options options_;
};

}  // namespace shell::updater
