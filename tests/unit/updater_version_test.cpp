/*
 * Pins down how version strings are parsed, ordered and judged newer, following semantic
 * versioning. The ordering tests go through one helper that parses both strings and reduces the
 * comparison to its sign, while the others call the parser or the newer-than check directly. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "shell/core/updater/version.hpp"

using shell::updater::compare_semver;
using shell::updater::is_newer;
using shell::updater::parse_semver;

namespace {

// Reduces any result to -1, 0 or 1, so the tests do not depend on its magnitude: -7 gives 0 - 1 =
// -1.
int sign(int v) {
  return (v > 0) - (v < 0);
}

// Returns 99 when either string fails to parse, a value no expectation uses, so a parse failure
// cannot pass as an ordering.
int order(const char* a, const char* b) {
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  EXPECT_TRUE(va) << a << ": " << (va ? "" : va.error());
  EXPECT_TRUE(vb) << b << ": " << (vb ? "" : vb.error());
  return va && vb ? sign(compare_semver(*va, *vb)) : 99;
}

}  // namespace

TEST(UpdaterVersion, PrecedenceChain) {
  // Each version ranks strictly below the next.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "2.0.0",
                         "2.1.0",       "2.1.1",         "10.0.0"};
  // Compares all 144 ordered pairs, not just neighbours, so each pair is also checked reversed and
  // each version against itself.
  for (std::size_t i = 0; i < std::size(chain); ++i)
    for (std::size_t j = 0; j < std::size(chain); ++j)
      EXPECT_EQ(order(chain[i], chain[j]), i < j ? -1 : (i > j ? 1 : 0)) << chain[i] << " vs " << chain[j];
}

// The huge identifiers exceed 64 bits and differ in the last digit, so converting them to a 64-bit
// integer would not do.
TEST(UpdaterVersion, Comparisons) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"equal", "0.1.27", "0.1.27", 0},
      {"older patch", "0.1.26", "0.1.27", -1},
      {"numeric not textual", "0.1.9", "0.1.10", -1},
      {"build metadata ignored", "1.0.0+20130313144700", "1.0.0+exp.sha.5114f85", 0},
      {"build metadata on pre-release ignored", "1.0.0-beta+exp", "1.0.0-beta", 0},
      {"shorter pre-release set lower", "1.0.0-alpha", "1.0.0-alpha.0", -1},
      {"numeric below alphanumeric", "1.0.0-999", "1.0.0-a", -1},
      {"huge numeric identifiers", "1.0.0-184467440737095516150", "1.0.0-184467440737095516151", -1},
      {"hyphen inside pre-release", "1.0.0-x-y.1", "1.0.0-x-y.2", -1},
      {"uint64 max", "18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.name;
}

// Pre-release identifiers are split at the dots and stay text, even "1"; build metadata stays one
// string.
TEST(UpdaterVersion, ParsesParts) {
  auto v = parse_semver("1.22.333-rc.1+build.5");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, "build.5");
}

// The last entry is one above the largest 64-bit value and must be refused, not wrapped to 0.
TEST(UpdaterVersion, RejectsInvalid) {
  const char* invalid[] = {
      "",       "v1.0.0",   "1.0",        "1.0.0.0",  "01.0.0",     "1.00.0",    "1.0.0-",
      "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0-a.", "1.0.0+a..b", "1.0.0-a_b", " 1.0.0",
      "1.0.0 ", "1.0.0\n",  "a.b.c",      "-1.0.0",   "1.0.x",      "1..0",      "18446744073709551616.0.0"};
  for (const char* s : invalid) EXPECT_FALSE(parse_semver(s)) << "'" << s << "'";
  EXPECT_TRUE(parse_semver("1.0.0+001"));  // leading zeros are fine in build metadata
  EXPECT_TRUE(parse_semver("1.0.0-0a"));   // and in alphanumeric identifiers
}

// Versions that differ only in build metadata rank equal, so neither is newer. If either side does
// not parse the answer is false, so a malformed version never counts as an update.
TEST(UpdaterVersion, IsNewer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool expected;
  } cases[] = {
      {"0.1.27", "0.1.26", true},    {"0.1.26", "0.1.26", false},    {"0.1.25", "0.1.26", false},
      {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.1", "1.0.0", false}, {"1.0.0+b2", "1.0.0+b1", false},
      {"v0.1.27", "0.1.26", false},  {"0.1.27", "garbage", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer(c.candidate, c.current), c.expected) << c.candidate << " vs " << c.current;
}
