#pragma once
#include <expected>
#include <string>

namespace shell {

// "Success or one error text": the only error shape that crosses module borders.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace shell
