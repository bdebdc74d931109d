#pragma once
// How a window gets its page back: which load failures mean "the server cannot
// be reached", the back-off between retries, and when a page whose process keeps
// ending must stop being reloaded at once. Portable decisions; the backend acts.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace shell::recovery {

using Clock = std::chrono::steady_clock;

// What a window does when its start address cannot be reached.
struct Fallback {
  std::string page;  // a local page path such as "/index.html"
  // A load that has had no answer for this long counts as unreachable.
  std::chrono::milliseconds response_limit{30000};
};

// A failed top-level load, as the engine reports it: the error's domain name
// (GLib quark text, e.g. "g-io-error-quark") and its code in that domain.
// True when no HTTP answer came because the server could not be reached:
// refused, unreachable, name not resolved, connection lost before an answer,
// TLS failure. Cancelled or policy-stopped loads, and anything unknown, are not.
bool is_network_failure(std::string_view domain, int code);

// A fallback page may say when the next try is, and offer one at once, with no script of
// its own: the shell sets its body's data-retry to "waiting" (with the whole seconds left
// in the element #retry-seconds) or "trying", and points the link #retry-now at the start
// address, whose load counts as a try. left: the time to the next try; none while one is
// under way. The script does nothing on a page without those elements.
std::string retry_status_script(std::optional<std::chrono::milliseconds> left, std::string_view home);

// Whether uri names the same document as home (a fragment does not change it).
bool same_address(std::string_view uri, std::string_view home);

// Retry delays: 5 s, doubling to at most 60 s. Each delay is spread down by up
// to a quarter, so clients that lost the same server do not return in step,
// and the nominal schedule stays an upper bound.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5000};
  static constexpr std::chrono::milliseconds kMax{60000};

  // u in [0, 1): the random draw for this delay.
  std::chrono::milliseconds next(double u);
  void reset() { step_ = 0; }

  // The delay before jitter at a step (0 = first retry).
  static std::chrono::milliseconds nominal(unsigned step);

 private:
  unsigned step_ = 0;
};

// Counts ends of a page's process in a sliding window; past the limit the
// page is not reloaded at once any more.
class CrashWindow {
 public:
  static constexpr std::chrono::seconds kSpan{60};
  static constexpr std::size_t kLimit = 3;

  // Records an end at `at`; true while no more than kLimit ends fall within kSpan.
  bool record(Clock::time_point at);
  // Whether the ends within kSpan before `at` are past the limit.
  bool over(Clock::time_point at);

 private:
  void forget_before(Clock::time_point at);
  std::deque<Clock::time_point> ends_;
};

}  // namespace shell::recovery
