#include "lenh.hpp"

namespace kv {

std::optional<shell::Answer> xu_ly_lenh(shell::App app, const shell::Invocation& inv) {
  (void)app;
  (void)inv;
  return std::nullopt;
}

}  // namespace kv
