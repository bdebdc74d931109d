#include "recovery.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace shell::recovery {

namespace {

struct Known {
  std::string_view domain;
  int code;  // -1: every code of the domain
};

// Codes are the stable values of GIO's, libsoup's and WebKit's error enums.
constexpr Known kNetwork[] = {
    {"g-resolver-error-quark", -1},   // name not found, temporary failure
    {"g-tls-error-quark", -1},        // bad certificate, handshake, not TLS
    {"g-io-error-quark", 24},         // timed out
    {"g-io-error-quark", 28},         // host not found
    {"g-io-error-quark", 34},         // partial input: the connection ended before an answer
    {"g-io-error-quark", 37},         // host unreachable
    {"g-io-error-quark", 38},         // network unreachable
    {"g-io-error-quark", 39},         // connection refused
    {"g-io-error-quark", 40},         // proxy failed
    {"g-io-error-quark", 41},         // proxy auth failed
    {"g-io-error-quark", 42},         // proxy needs auth
    {"g-io-error-quark", 43},         // proxy not allowed
    {"g-io-error-quark", 44},         // connection closed / broken pipe
    {"g-io-error-quark", 45},         // not connected
    {"soup-session-error-quark", 0},  // the answer is not HTTP
    {"soup-session-error-quark", 1},  // the answer's encoding is broken
    {"WebKitNetworkError", 300},      // transport
    {"WebKitNetworkError", 399},      // failed
};

}  // namespace

bool is_network_failure(std::string_view domain, int code) {
  return std::any_of(std::begin(kNetwork), std::end(kNetwork),
                     [&](const Known& k) { return k.domain == domain && (k.code < 0 || k.code == code); });
}

bool same_address(std::string_view uri, std::string_view home) {
  auto strip = [](std::string_view s) { return s.substr(0, s.find('#')); };
  return !home.empty() && strip(uri) == strip(home);
}

std::string retry_status_script(std::optional<std::chrono::milliseconds> left, std::string_view home) {
  std::string state = left ? "waiting" : "trying";
  // Whole seconds, rounded up: "0" would read as a try that never comes.
  long long secs = left ? std::max<long long>(1, (left->count() + 999) / 1000) : 0;
  std::string home_js = nlohmann::json(std::string(home)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "(function () { var b = document.body; if (!b) return; b.dataset.retry = '" + state +
         "'; var s = document.getElementById('retry-seconds'); if (s) s.textContent = '" + std::to_string(secs) +
         "'; var a = document.getElementById('retry-now'); if (a && a.getAttribute('href') !== " + home_js +
         ") a.setAttribute('href', " + home_js + "); })()";
}

std::chrono::milliseconds Backoff::nominal(unsigned step) {
  auto d = kFirst;
  for (unsigned i = 0; i < step && d < kMax; ++i) d *= 2;
  return std::min(d, kMax);
}

std::chrono::milliseconds Backoff::next(double u) {
  auto d = nominal(step_);
  if (d < kMax) ++step_;
  u = std::clamp(u, 0.0, 1.0);
  auto spread =
      std::chrono::milliseconds(static_cast<long long>(std::floor(static_cast<double>(d.count()) * 0.25 * u)));
  return d - spread;
}

void CrashWindow::forget_before(Clock::time_point at) {
  while (!ends_.empty() && at - ends_.front() >= kSpan) ends_.pop_front();
}

bool CrashWindow::record(Clock::time_point at) {
  ends_.push_back(at);
  forget_before(at);
  return ends_.size() <= kLimit;
}

bool CrashWindow::over(Clock::time_point at) {
  forget_before(at);
  return ends_.size() > kLimit;
}

}  // namespace shell::recovery
