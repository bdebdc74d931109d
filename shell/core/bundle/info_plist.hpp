#pragma once
// The bundle's Contents/Info.plist: what the platform and the updater learn about a bundle
// without running it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

namespace shell {

struct Manifest;

struct BundleInfo {
  std::string identifier;                // CFBundleIdentifier
  std::string name;                      // CFBundleName and CFBundleDisplayName
  std::string executable;                // CFBundleExecutable: the file under Contents/MacOS
  std::string short_version;             // CFBundleShortVersionString
  std::string version;                   // CFBundleVersion
  std::string icon_file;                 // CFBundleIconFile, a file under Contents/Resources
  std::string minimum_system;            // LSMinimumSystemVersion
  std::vector<std::string> url_schemes;  // CFBundleURLTypes[0].CFBundleURLSchemes
  std::string package_type = "APPL";     // CFBundlePackageType
};

// From the manifest: both versions are the manifest's version, the icon is the file name
// of the manifest's first icon.
BundleInfo bundle_info_from(const Manifest& m);

// XML property list text.
Result<std::string> write_info_plist(const BundleInfo& info);
// XML or binary property list text; every string key above that is present is read.
Result<BundleInfo> parse_info_plist(std::string_view data);
// Reads <bundle>/Contents/Info.plist; the error says what is missing or unreadable.
Result<BundleInfo> read_info_plist(const std::filesystem::path& bundle);

}  // namespace shell
