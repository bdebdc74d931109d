/*
 * Parses version strings strictly and orders them by precedence. parse_semver cuts the text from
 * the right, build metadata first and pre-release next, until a core of three numbers is left;
 * compare_semver ranks two parsed values, and is_newer does both for callers that hold plain text.
 * No state is kept between calls.
 */
#include "shell/core/updater/version.hpp"

#include <algorithm>

namespace shell::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well, so emptiness has to be ruled out before this is asked.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Splits on '.', keeping empty parts so that "1..2" or a trailing dot is caught.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Result<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s)) return fail("not a number: '" + std::string(s) + "'");
  if (s.size() > 1 && s[0] == '0') return fail("leading zero: '" + std::string(s) + "'");
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. With v = 1844674407370955161, a
    // next digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return fail("number too large: '" + std::string(s) + "'");
    v = v * 10 + d;
  }
  return v;
}

// The flag is on for pre-releases and off for build metadata: "1.0.0-01" is refused, "1.0.0+01" is
// accepted. "0a" passes either way, since it is not a number.
Status check_identifiers(const std::vector<std::string_view>& ids, bool numeric_no_leading_zero) {
  for (auto id : ids) {
    if (id.empty()) return fail("empty identifier");
    if (!std::all_of(id.begin(), id.end(), is_ident_char))
      return fail("invalid character in '" + std::string(id) + "'");
    if (numeric_no_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail("leading zero: '" + std::string(id) + "'");
  }
  return {};
}

// Numeric identifiers may exceed 64 bits; without leading zeros, longer means larger.
int compare_identifier(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
  // Byte order, so upper case sorts before lower case.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp(std::uint64_t a, std::uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&](const std::string& why) { return fail("invalid version '" + std::string(text) + "': " + why); };
  std::string_view rest = text;
  SemVer v;

  // Build metadata goes first because it may hold hyphens: in "1.0.0+a-b" the hyphen must not
  // start a pre-release. A second '+' ends up inside the metadata and is refused there as an
  // invalid character.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = rest.substr(plus + 1);
    if (auto st = check_identifiers(split_dots(build), false); !st) return bad(st.error());
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; "1.0.0-a-b" has the single identifier "a-b".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = split_dots(rest.substr(dash + 1));
    if (auto st = check_identifiers(pre, true); !st) return bad(st.error());
    for (auto id : pre) v.pre.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(core[i]);
    if (!n) return bad(n.error());
    *fields[i] = *n;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
    if (int c = compare_identifier(a.pre[i], b.pre[i])) return c;
  // With equal shared identifiers the longer list wins: 1.0.0-alpha ranks below 1.0.0-alpha.1.
  return cmp(a.pre.size(), b.pre.size());
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_semver(candidate);
  auto b = parse_semver(current);
  return a && b && compare_semver(*a, *b) > 0;
}

}  // namespace shell::updater
