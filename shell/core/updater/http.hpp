#pragma once
// Plain GET over libcurl for the updater: TLS always verified, whole-request time
// limit, redirects only to places the first request could have gone.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

namespace shell::updater {

struct HttpRequest {
  std::string url;
  std::string accept;
  std::string user_agent;
  // For the whole exchange, redirects included; 0 means no limit.
  std::uint64_t timeout_seconds = 0;
  // Largest body accepted; a larger one (announced or received) fails the request at once.
  // 0 means no limit.
  std::uint64_t max_body = 0;
  // Trust these certificates instead of the system store (tests).
  std::optional<std::string> ca_file;
  // Gives up when no byte has arrived for this long; 0 means only the time limit applies.
  std::uint64_t stall_seconds = 0;
  // Where set, the body goes here piece by piece instead of into the response, and its
  // failure stops the request with its message.
  std::function<Status(std::span<const std::uint8_t>)> sink;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// One received piece of a 2xx body, with the size from a valid Content-Length.
using OnChunk = std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total)>;

// https anywhere; plain http only to 127.0.0.1, localhost or [::1].
Status check_url(std::string_view url);

// One GET. Answers only a 2xx response; any other status is an error
// "HTTP status N". The body is kept whole in the response (or given to the request's
// sink) and also handed, piece by piece, to on_chunk. A body longer than its Content-Length or than max_body
// fails the request, and what was received is freed before it returns.
Result<HttpResponse> http_get(const HttpRequest& request, const OnChunk& on_chunk = {});

// RFC 3986: everything but unreserved characters becomes %XX.
std::string percent_encode(std::string_view text);

}  // namespace shell::updater
