#pragma once
// The table of page operations of the shell's built-in modules: the bridge
// dispatches from it, and docs/page-api.md is checked against it.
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

}  // namespace shell::modules
