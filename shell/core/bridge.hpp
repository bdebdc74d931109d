#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace shell {

struct BridgeReply {
  int status = 200;
  std::string body;  // {"ok":true,"value":…} or {"ok":false,"error":"…"}
};

// The largest body a call may have: its arguments as JSON text.
inline constexpr std::size_t kMaxBody = std::size_t{32} << 20;
// The deepest arrays and objects may nest in a call's arguments, their own object counted as
// the first level: every copy and dump of a value recurses, and the main thread's stack is finite.
inline constexpr std::size_t kMaxNesting = 128;

// How deep arrays and objects nest in JSON text, in one pass over its bytes (strings are skipped);
// counting stops once it passes `stop`, so a hostile body costs no more than reading it.
std::size_t nesting_depth(std::string_view text, std::size_t stop);

// One page-to-native call: permission check, argument shape, then the handler.
// Every call gets a reply; a refused call never reaches the handler.
BridgeReply handle_call(detail::AppCore& core, std::string_view window, std::optional<std::string_view> origin,
                        std::string_view command, std::string_view body);

}  // namespace shell
