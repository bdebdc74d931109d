/*
 * Checks the rules for recovering from failed page loads and crashes: which errors count as
 * network failures, when two addresses are the same, what script the fallback page gets, how retry
 * delays grow, and when repeated crashes stop the reloading. Most tests walk a table of inputs and
 * expected results. Time points and random draws are passed in as arguments, so results depend on
 * neither the real clock nor chance. Backoff and CrashWindow keep state between calls, so in their
 * tests the order of calls matters.
 */
#include "shell/core/recovery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using shell::recovery::Backoff;
using shell::recovery::Clock;
using shell::recovery::CrashWindow;

struct FailureCase {
  const char* name;
  const char* domain;
  int code;
  bool network;
};

// The verdict hangs on domain and code together: 39 counts under g-io-error-quark but not under
// SomeOtherError, and 2 counts for TLS but not for soup.
TEST(Recovery, WhichLoadFailuresMeanUnreachable) {
  // Domains and codes as WebKitGTK reports them (measured: refused, name not
  // resolved, bad certificate).
  const FailureCase cases[] = {
      {"connection refused", "g-io-error-quark", 39, true},
      {"name not resolved", "g-resolver-error-quark", 0, true},
      {"resolver temporarily failing", "g-resolver-error-quark", 1, true},
      {"untrusted certificate", "g-tls-error-quark", 2, true},
      {"TLS handshake", "g-tls-error-quark", 4, true},
      {"host unreachable", "g-io-error-quark", 37, true},
      {"network unreachable", "g-io-error-quark", 38, true},
      {"timed out", "g-io-error-quark", 24, true},
      {"closed before an answer", "g-io-error-quark", 44, true},
      {"ended mid-answer", "g-io-error-quark", 34, true},
      {"proxy failed", "g-io-error-quark", 40, true},
      {"answer not HTTP", "soup-session-error-quark", 0, true},
      {"engine transport error", "WebKitNetworkError", 300, true},
      {"engine generic network failure", "WebKitNetworkError", 399, true},
      {"cancelled by a newer navigation", "WebKitNetworkError", 302, false},
      {"I/O cancelled", "g-io-error-quark", 19, false},
      {"unknown scheme", "WebKitNetworkError", 301, false},
      {"no such file", "WebKitNetworkError", 303, false},
      {"policy change (a download)", "WebKitPolicyError", 102, false},
      {"too many redirects", "soup-session-error-quark", 2, false},
      {"permission denied", "g-io-error-quark", 14, false},
      {"unknown domain", "SomeOtherError", 39, false},
      {"empty domain", "", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::recovery::is_network_failure(c.domain, c.code), c.network) << c.name;
}

// A fragment is ignored, while a different path or query makes another address. An empty uri
// matches nothing, not even an empty home.
TEST(Recovery, SameAddress) {
  struct Case {
    const char* uri;
    const char* home;
    bool same;
  } const cases[] = {
      {"https://tt.kestrova.vn/", "https://tt.kestrova.vn/", true},
      {"https://tt.kestrova.vn/#dang-nhap", "https://tt.kestrova.vn/", true},
      {"https://tt.kestrova.vn/khac", "https://tt.kestrova.vn/", false},
      {"https://tt.kestrova.vn/?a=1", "https://tt.kestrova.vn/", false},
      {"kv-app://localhost/index.html", "https://tt.kestrova.vn/", false},
      {"", "https://tt.kestrova.vn/", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::recovery::same_address(c.uri, c.home), c.same) << c.uri;
}

// What the fallback page is told: whole seconds rounded up (never "0" while waiting), and a
// start address that cannot break out of its string.
TEST(Recovery, RetryStatusScript) {
  using shell::recovery::retry_status_script;
  struct {
    // No value means an attempt is under way ('trying'); 0ms is still 'waiting' and shows 1.
    std::optional<std::chrono::milliseconds> left;
    std::string_view home;
    // Pieces that must each occur somewhere in the script; the rest of its text is left open.
    std::vector<std::string> holds;
  } cases[] = {
      {11200ms, "https://tt.vn/", {"dataset.retry = 'waiting'", "textContent = '12'", R"("https://tt.vn/")"}},
      {10000ms, "https://tt.vn/", {"textContent = '10'"}},
      {0ms, "https://tt.vn/", {"'waiting'", "textContent = '1'"}},
      {std::nullopt, "https://tt.vn/", {"dataset.retry = 'trying'"}},
      {5000ms, "https://tt.vn/');alert(1)//\"\n", {R"("https://tt.vn/');alert(1)//\"\n")"}},
  };
  for (auto& c : cases) {
    auto js = retry_status_script(c.left, c.home);
    for (auto& h : c.holds) EXPECT_NE(js.find(h), std::string::npos) << h << " in " << js;
  }
}

TEST(Recovery, BackoffDoublesToTheCeiling) {
  // Doubling from 5s would give 80s at the fifth step, so the 60s ceiling takes over there.
  const std::chrono::milliseconds nominal[] = {5s, 10s, 20s, 40s, 60s, 60s, 60s};
  // Each next() moves its object one step on, so the two extremes of the draw need separate
  // objects to stay level with n.
  Backoff late, early;
  for (auto n : nominal) {
    // The largest draw spreads a delay down by a quarter; no draw goes above it.
    EXPECT_EQ(late.next(0.0), n);
    auto d = early.next(0.999999);
    EXPECT_LE(d, n);
    // For 5s the bound is 3750ms less 1ms, which leaves room for rounding to whole milliseconds.
    EXPECT_GT(d, n * 3 / 4 - 1ms);
  }
  EXPECT_EQ(Backoff::nominal(100), Backoff::kMax);
}

TEST(Recovery, BackoffResetStartsAgain) {
  Backoff b;
  // Five draws reach the 60s ceiling, so the 5s below can only come from the reset.
  for (int i = 0; i < 5; ++i) (void)b.next(0.5);
  b.reset();
  EXPECT_EQ(b.next(0.0), 5s);
  // Draws outside [0, 1) are held to it.
  EXPECT_EQ(b.next(-3.0), 10s);
  // Third delay since the reset, nominally 20s; a draw held below 1 takes off a quarter at most,
  // leaving 15s.
  EXPECT_GE(b.next(7.0), 15s);
}

// Three ends within a minute still reload; the fourth does not. An end exactly 60s old no longer
// counts: with 0s, 1s, 2s, 60s the first drops out and three remain.
TEST(Recovery, CrashWindowCountsEndsWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> ends;  // since t0
    bool last_reloads;                       // record() of the last end
  } const cases[] = {
      {"first end", {0s}, true},
      {"third end within a minute", {0s, 1s, 2s}, true},
      {"fourth end within a minute", {0s, 1s, 2s, 3s}, false},
      {"fourth end a minute after the first", {0s, 1s, 2s, 60s}, true},
      {"four ends spread over two minutes", {0s, 30s, 61s, 90s}, true},
      {"fifth end, the first forgotten", {0s, 50s, 51s, 52s, 61s}, false},
      {"fifth end, two forgotten", {0s, 1s, 55s, 56s, 62s}, true},
  };
  const auto t0 = Clock::time_point{} + 1000s;
  for (const auto& c : cases) {
    CrashWindow w;
    bool reloads = true;
    // Each pass overwrites the result, so only the answer to the last end is compared.
    for (auto s : c.ends) reloads = w.record(t0 + s);
    EXPECT_EQ(reloads, c.last_reloads) << c.name;
  }
}

TEST(Recovery, CrashWindowOverUntilTheEndsAge) {
  CrashWindow w;
  const auto t0 = Clock::time_point{} + 1000s;
  for (auto s : {0s, 1s, 2s, 3s}) (void)w.record(t0 + s);
  EXPECT_TRUE(w.over(t0 + 10s));
  EXPECT_TRUE(w.over(t0 + 59s));
  // over() turns false with no new end recorded: at 60s the first end has aged out and three are
  // left, while at 59s all four still counted.
  EXPECT_FALSE(w.over(t0 + 60s));
}

}  // namespace
