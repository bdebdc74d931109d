#pragma once
// Semantic Versioning 2.0.0: parsing and precedence.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

namespace shell::updater {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  std::string build;             // build metadata, kept but never compared
};

// Strict: no leading "v", no surrounding white space, no leading zeros in numbers.
Result<SemVer> parse_semver(std::string_view text);

// <0, 0, >0 by precedence; build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

// True only when both parse and `candidate` has strictly higher precedence.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace shell::updater
