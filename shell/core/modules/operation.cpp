#include "operation.hpp"

#include <cmath>

#include "app.hpp"
#include "event.hpp"
#include "image.hpp"
#include "menu.hpp"
#include "path.hpp"
#include "tray.hpp"
#include "webview.hpp"
#include "window.hpp"

namespace shell::modules {

namespace {

bool fits(ArgType t, const json& v) {
  switch (t) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Number:
      return v.is_number();
    case ArgType::Integer:
      return v.is_number_integer() || (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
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
  return t;
}

}  // namespace

const std::vector<Operation>& operations() {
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
    if (it == args.end() || it->is_null()) {
      if (a.required) return fail("the argument \"" + std::string(a.key) + "\" is missing");
      continue;
    }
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

std::string str_arg(const json& args, std::string_view key, std::string fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace shell::modules
