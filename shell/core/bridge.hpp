#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace shell {

struct BridgeReply {
  int status = 200;
  std::string body;  // {"ok":true,"value":…} or {"ok":false,"error":"…"}
};

// One page-to-native call: permission check, argument shape, then the handler.
// Every call gets a reply; a refused call never reaches the handler.
BridgeReply handle_call(detail::AppCore& core, std::string_view window, std::optional<std::string_view> origin,
                        std::string_view command, std::string_view body);

}  // namespace shell
