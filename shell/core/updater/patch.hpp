#pragma once
// Patch sets: a signed list of every file of a new bundle and how to get it from the
// installed bundle of one older version (kept, patched with zstd against the old file,
// or sent whole), with the patches and whole files as objects named by their SHA-256.
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

struct evp_md_ctx_st;  // libcrypto's digest state

namespace shell::updater {

inline constexpr int kPatchFormat = 1;
// The manifest is a JSON list; a bundle of a few thousand files takes well under 1 MiB.
inline constexpr std::uint64_t kMaxPatchManifestBytes = 8ull << 20;
inline constexpr std::size_t kMaxPatchEntries = 100000;
inline constexpr std::size_t kMaxPatchObjects = 20000;
// Unpacked, a bundle is a few times its compressed size; a patch set naming more than this
// many times the download ceiling is refused.
inline constexpr std::uint64_t kMaxBundleToDownloadRatio = 16;
// zstd windows above this are refused by the decoder (and never made by the release tool).
inline constexpr int kMaxPatchWindowLog = 30;

struct PatchEntry {
  enum class Kind { Dir, File, Link };
  enum class How { Same, Patch, Whole };
  std::string path;  // relative to the bundle directory, '/'-separated, no "." or ".."
  Kind kind = Kind::File;
  std::uint32_t mode = 0;  // permission bits of files and directories
  // Files:
  std::uint64_t size = 0;
  std::string sha256;  // hex, of the resulting file
  How how = How::Same;
  std::string base_sha256;  // Patch: the installed file it applies to
  std::string object;       // Patch, Whole: the object's SHA-256 (hex), which is also its name
  std::uint64_t object_size = 0;
  // Links:
  std::string target;
};

struct PatchManifest {
  int format = kPatchFormat;
  std::string version;  // what the patch set builds
  std::string from;     // the installed version it applies to
  std::string bundle;   // the bundle directory's name, "*.app"
  std::uint32_t mode = 0755;
  std::vector<PatchEntry> entries;  // parents before children

  // Sum of the distinct objects' sizes.
  std::uint64_t objects_size() const;
  // Distinct objects, name -> size.
  std::map<std::string, std::uint64_t> objects() const;
};

struct PatchLimits {
  std::uint64_t max_download;  // the archive's ceiling: for each object and for their sum
};

std::string write_patch_manifest(const PatchManifest& m);
// Checks the shape and the bounds; paths are clean and relative, links stay inside the bundle,
// parents come before children, no setuid/setgid bits.
Result<PatchManifest> parse_patch_manifest(std::string_view text, const PatchLimits& limits);

// A SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::span<const std::uint8_t> bytes);
  // Lowercase hex, once everything is added.
  Result<std::string> hex();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

// Lowercase hex SHA-256 of bytes, or of a file's content.
std::string sha256_hex(std::span<const std::uint8_t> data);
Result<std::string> sha256_file(const std::filesystem::path& file);

// Release side: compares two bundle directories and writes the objects (named by their hash)
// into objects_dir; returns the manifest. Patches are made against the old file of the same
// path and kept where they are smaller than the whole file compressed.
Result<PatchManifest> make_patch_set(const std::filesystem::path& old_bundle, const std::filesystem::path& new_bundle,
                                     std::string from, std::string version, const std::filesystem::path& objects_dir);

// A file is patched in steps of this much output: at each step the pages of the old file and
// of the new one that it touched are handed back to the page cache, so neither file's size
// sets the update's peak memory.
inline constexpr std::size_t kPatchStepBytes = 2u << 20;

// Client side: builds the bundle m describes at staged_bundle (which must not exist) from the
// installed bundle and the objects in objects_dir (each named by its SHA-256). Every object is
// hashed again as it is read, and every file written is checked against its size and SHA-256,
// before this returns.
Status apply_patch_set(const PatchManifest& m, const std::filesystem::path& installed_bundle,
                       const std::filesystem::path& objects_dir, const std::filesystem::path& staged_bundle);

}  // namespace shell::updater
