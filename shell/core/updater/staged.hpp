#pragma once
// What an unpacked update bundle must be before it may replace the running one.
#include <filesystem>
#include <string>
#include <vector>

#include "shell/core/result.hpp"
#include "shell/core/updater/native.hpp"

namespace shell::updater {

struct BundleExpectation {
  std::string identifier;                     // ours
  std::string executable;                     // the main executable's name under Contents/MacOS
  std::vector<std::string> side_executables;  // further programs under Contents/MacOS
  std::string announced_version;              // exactly what the endpoint offered
  std::string running_version;
  ExeTarget target;
};

// Reads the bundle's Info.plist and executables; the error names the first mismatch.
Status check_staged_bundle(const std::filesystem::path& bundle, const BundleExpectation& e);

}  // namespace shell::updater
