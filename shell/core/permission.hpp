#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "manifest.hpp"

namespace shell {

// The app's own pages are served under this scheme and carry this origin.
inline constexpr std::string_view kLocalScheme = "kv-app";
inline constexpr std::string_view kLocalOrigin = "kv-app://localhost";
// Page-to-native calls travel as fetches to this scheme.
inline constexpr std::string_view kBridgeScheme = "kv-ipc";

struct Origin {
  std::string scheme, host;
  int port = -1;  // effective port; -1 when the scheme has none
  bool operator==(const Origin&) const = default;
};

// Parses "scheme://host[:port]" (an Origin header), nothing more.
std::optional<Origin> parse_origin(std::string_view text);
// The origin part of an absolute URL such as a capability's "https://x/*".
std::optional<Origin> origin_of_url(std::string_view url);

struct Decision {
  bool allowed = false;
  std::string reason;  // why a call was refused
};

// Allowed only when the window label, the exact origin of the calling frame and
// the command's permission all match one capability, and no matching capability
// denies it. A missing or "null" origin is refused.
Decision decide(const Manifest& m, std::string_view window, std::optional<std::string_view> origin,
                std::string_view command);

}  // namespace shell
