/*
 * Builds the table of page operations and stands between a page's JSON arguments and the handlers.
 * run has check_args test the arguments against the operation's list and calls the handler only
 * when they pass; the handler can then read them through has_arg, str_arg, int_arg and number_arg,
 * the last two adding range tests. Both stages use integral and safe_integer, so they agree on
 * what a whole number is.
 */
#include "operation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app.hpp"
#include "event.hpp"
#include "image.hpp"
#include "login.hpp"
#include "menu.hpp"
#include "path.hpp"
#include "tray.hpp"
#include "webview.hpp"
#include "window.hpp"

namespace shell::modules {

namespace {

// Integral: a JSON integer, or a finite double with no fraction.
bool integral(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// An integral value within +-2^53, as int64; nothing when it is outside (or not integral).
std::optional<std::int64_t> safe_integer(const json& v) {
  // This case comes first because is_number_integer is true for unsigned values too: 2^64-1 read
  // as int64 would turn into -1 and pass the range test below.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxInteger)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < -kMaxInteger || i > kMaxInteger) return std::nullopt;
    return i;
  }
  if (!integral(v)) return std::nullopt;
  double d = v.get<double>();
  // The bound is tested before the cast, since converting a double outside int64 is undefined: 3.0
  // gives 3, 1e300 gives nothing.
  if (std::fabs(d) > static_cast<double>(kMaxInteger)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string range_error(std::string_view key, const char* what, const std::string& lo, const std::string& hi) {
  return "the argument \"" + std::string(key) + "\" must be " + what + " from " + lo + " to " + hi;
}

std::string number_text(double d) {
  if (std::trunc(d) == d && std::fabs(d) <= static_cast<double>(kMaxInteger))
    return std::to_string(static_cast<std::int64_t>(d));
  return json(d).dump();
}

bool fits(ArgType t, const json& v) {
  switch (t) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Number:
      return v.is_number() && std::isfinite(v.get<double>());
    case ArgType::Integer:
      return safe_integer(v).has_value();
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::Array:
      return v.is_array();
    case ArgType::StringArray:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::Object:
      return v.is_object();
    case ArgType::Any:
      return true;
  }
  return false;
}

const char* type_name(ArgType t) {
  switch (t) {
    case ArgType::String:
      return "a string";
    case ArgType::Number:
      return "a number";
    case ArgType::Integer:
      return "an integer";
    case ArgType::Boolean:
      return "true or false";
    case ArgType::Array:
      return "an array";
    case ArgType::StringArray:
      return "an array of strings";
    case ArgType::Object:
      return "an object";
    case ArgType::Any:
      return "any value";
  }
  return "?";
}

std::vector<Operation> build() {
  std::vector<Operation> t;
  add_app(t);
  add_event(t);
  add_path(t);
  add_image(t);
  add_resources(t);
  add_window(t);
  add_webview(t);
  add_menu(t);
  add_tray(t);
  add_login(t);
  return t;
}

}  // namespace

const std::vector<Operation>& operations() {
  // Built on first use and never changed afterwards, so the pointers that find_operation returns
  // into it stay valid while the program runs.
  static const std::vector<Operation> table = build();
  return table;
}

const Operation* find_operation(std::string_view name) {
  for (const auto& op : operations())
    if (op.name == name) return &op;
  return nullptr;
}

Status check_args(const Operation& op, const json& args) {
  for (const auto& a : op.args) {
    auto it = args.find(a.key);
    // When args is not an object, find returns end() for each key, so required ones count as
    // missing. An optional key may pass as null, which is why handlers must ask has_arg before
    // reading it.
    if (it == args.end() || it->is_null()) {
      if (a.required) return fail("the argument \"" + std::string(a.key) + "\" is missing");
      continue;
    }
    // A whole number that is too large gets the range message rather than the type message: 1e300
    // is told the range, while 1.5 falls through to "must be an integer".
    if (a.type == ArgType::Integer && integral(*it) && !safe_integer(*it))
      return fail(range_error(a.key, "an integer", std::to_string(-kMaxInteger), std::to_string(kMaxInteger)));
    if (!fits(a.type, *it)) return fail("the argument \"" + std::string(a.key) + "\" must be " + type_name(a.type));
  }
  return {};
}

Answer run(const Operation& op, detail::AppCore& core, const Invocation& call) {
  if (auto ok = check_args(op, call.args); !ok) return std::unexpected(ok.error());
  return op.handler(core, call);
}

bool has_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

Result<std::int64_t> int_arg(const json& args, std::string_view key, std::int64_t lo, std::int64_t hi) {
  // Cutting the bounds first makes the error name limits that a page can meet: with hi at the
  // int64 maximum, the text says 9007199254740992.
  lo = std::max(lo, -kMaxInteger);
  hi = std::min(hi, kMaxInteger);
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fail("the argument \"" + std::string(key) + "\" is missing");
  if (!integral(*it)) return fail("the argument \"" + std::string(key) + "\" must be an integer");
  auto v = safe_integer(*it);
  if (!v || *v < lo || *v > hi) return fail(range_error(key, "an integer", std::to_string(lo), std::to_string(hi)));
  return *v;
}

Result<double> number_arg(const json& args, std::string_view key, double lo, double hi) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fail("the argument \"" + std::string(key) + "\" is missing");
  if (!it->is_number()) return fail("the argument \"" + std::string(key) + "\" must be a number");
  double d = it->get<double>();
  // Written as a negated "inside" test so that NaN, which fails both comparisons, is refused; "d <
  // lo || d > hi" would let it through.
  if (!(d >= lo && d <= hi)) return fail(range_error(key, "a number", number_text(lo), number_text(hi)));
  return d;
}

std::string str_arg(const json& args, std::string_view key, std::string fallback) {
  auto it = args.find(key);
  // A value of another type gives the fallback just as an absent key does, so no error comes from
  // here.
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace shell::modules
