/*
 * Decides whether a page may call a native command by comparing parsed origins, not text. decide
 * turns the caller's origin and the app's own into one normalized form, and origin_of_url cuts
 * each remote pattern down to the same form, so equal scheme, host and effective port make a
 * match. Text that does not parse becomes nullopt, which matches nothing and so grants nothing.
 */
#include "permission.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  std::ranges::transform(r, r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::ranges::all_of(s, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool valid_host(std::string_view h) {
  if (h.empty()) return false;
  // Brackets mark an IPv6 literal. The size test rejects "[]", which has nothing between them.
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    return std::ranges::all_of(h.substr(1, h.size() - 2),
                               [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
  }
  return std::ranges::all_of(h, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(text.substr(0, sep));
  if (!valid_scheme(o.scheme)) return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  std::string_view host = rest;
  std::string_view port;
  // A bracketed host is split first because its address contains colons itself: "[::1]:8080" gives
  // host "[::1]" and port "8080".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;
  o.host = lower(host);
  o.port = default_port(o.scheme);
  if (!port.empty()) {
    // The length cap keeps std::stoi from throwing: five digits reach at most 99999, which the
    // range test below then limits to 65535.
    if (port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); }))
      return std::nullopt;
    int p = std::stoi(std::string(port));
    if (p > 65535) return std::nullopt;
    o.port = p;
  }
  return o;
}

std::optional<Origin> origin_of_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  auto end = url.find_first_of("/?#", sep + 3);
  std::string_view authority = url.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;  // no credentials in scopes
  return parse_origin(authority);
}

Decision decide(const Manifest& m, std::string_view window, std::optional<std::string_view> origin,
                std::string_view command) {
  if (!origin || origin->empty()) return {false, "refused: the caller's origin is unknown"};
  if (*origin == "null") return {false, "refused: the caller has an opaque origin"};
  auto caller = parse_origin(*origin);
  if (!caller) return {false, "refused: the caller's origin is malformed"};
  // The constant parses, so local holds a value and can be dereferenced in the loop.
  auto local = parse_origin(kLocalOrigin);

  bool allowed = false, any_capability = false;
  for (const auto& cap : m.capabilities) {
    if (std::ranges::find(cap.windows, window) == cap.windows.end()) continue;
    bool from_here = cap.local && *caller == *local;
    for (const auto& pattern : cap.remote) {
      if (auto o = origin_of_url(pattern); o && *o == *caller) from_here = true;
    }
    if (!from_here) continue;
    any_capability = true;
    for (const auto& id : cap.permissions) {
      auto found = m.permissions.find(id);
      // A permission id the manifest does not define grants nothing and denies nothing.
      if (found == m.permissions.end()) continue;
      const auto& perm = found->second;
      // A denial returns at once, while an allowance is only noted and the scan goes on. A denial
      // in a later matching capability therefore still wins over an earlier allowance.
      if (std::ranges::find(perm.deny, command) != perm.deny.end())
        return {false, "refused: command " + std::string(command) + " is denied"};
      if (std::ranges::find(perm.allow, command) != perm.allow.end()) allowed = true;
    }
  }
  if (!any_capability) return {false, "refused: this page may not call commands"};
  if (!allowed) return {false, "refused: command " + std::string(command) + " is not allowed"};
  return {true, {}};
}

}  // namespace shell
