#pragma once
// The table of page operations of the shell's built-in modules: the bridge
// dispatches from it, and docs/page-api.md is checked against it.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "shell/core/app_core.hpp"

namespace shell::modules {

enum class ArgType { String, Number, Integer, Boolean, Array, StringArray, Object, Any };

struct Arg {
  std::string_view key;
  ArgType type;
  bool required = true;
};

using Handler = Answer (*)(detail::AppCore& core, const Invocation& call);

struct Operation {
  std::string_view name;        // "plugin:window|inner_size"
  std::string_view permission;  // the manifest permission that grants it
  Handler handler;
  std::vector<Arg> args;  // keys not listed are ignored
};

// Every operation of every module, in module order.
const std::vector<Operation>& operations();
const Operation* find_operation(std::string_view name);
// Missing required keys and wrong types, named by key; null counts as absent.
Status check_args(const Operation& op, const json& args);
// Runs a found operation: argument shape first, then the handler.
Answer run(const Operation& op, detail::AppCore& core, const Invocation& call);

// Small helpers for handlers: an argument that check_args has let through.
std::string str_arg(const json& args, std::string_view key, std::string fallback = {});
// The key is there and not null (null counts as absent, as in check_args).
bool has_arg(const json& args, std::string_view key);

// The largest whole number a page can send exactly: a JavaScript number holds every
// integer up to 2^53, and no argument may go past it either way.
inline constexpr std::int64_t kMaxInteger = std::int64_t{1} << 53;

// The whole number in an argument (a JSON integer, or a double with no fraction) that lies in
// [lo, hi]; the error names the key and the range. Every handler reads its integers through
// this before converting them, so no cast ever sees a value out of its type.
Result<std::int64_t> int_arg(const json& args, std::string_view key, std::int64_t lo, std::int64_t hi);
// The same for any number, fractions allowed.
Result<double> number_arg(const json& args, std::string_view key, double lo, double hi);

// The bounds of T that a page can reach: T's own range cut to +-2^53.
template <std::integral T>
constexpr std::int64_t lowest_of() {
  if constexpr (!std::is_signed_v<T>)
    return 0;
  else
    return std::max<std::int64_t>(std::numeric_limits<T>::min(), -kMaxInteger);
}
template <std::integral T>
constexpr std::int64_t highest_of() {
  if constexpr (std::numeric_limits<T>::digits >= 53)
    return kMaxInteger;
  else
    return static_cast<std::int64_t>(std::numeric_limits<T>::max());
}

// int_arg converted to T: the range is [lo, hi] cut to what T holds.
template <std::integral T>
Result<T> int_arg_as(const json& args, std::string_view key, std::int64_t lo = lowest_of<T>(),
                     std::int64_t hi = highest_of<T>()) {
  auto v = int_arg(args, key, std::max(lo, lowest_of<T>()), std::min(hi, highest_of<T>()));
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

}  // namespace shell::modules
