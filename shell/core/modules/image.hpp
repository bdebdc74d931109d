#pragma once
// plugin:image: images held in the resource table, made from pixels, from PNG or
// JPEG bytes, or from a file inside the application's resource or data directory.
#include <filesystem>

#include "operation.hpp"

namespace shell::modules {

inline constexpr int kMaxImageSide = 8192;
// Tray and menu icons are shown small: bigger ones are scaled down to this before the
// window system or the session bus sees them (a huge icon on the bus costs the connection).
inline constexpr int kMaxIconSide = 256;
// The largest answer of plugin:image|rgba, in bytes of JSON.
inline constexpr std::size_t kMaxRgbaAnswer = std::size_t{64} << 20;

// The real path of p when it lies inside one of roots (links followed), else why not.
// A relative p is taken under the first root.
Result<std::filesystem::path> confine(const std::filesystem::path& p, const std::vector<std::filesystem::path>& roots);
// Checks a pixel buffer's shape.
Result<Image> image_from_rgba(const json& rgba, const json& width, const json& height);

// What an encoded image's header says, read without decoding it.
struct ImageHeader {
  std::string_view format;  // "png" or "jpeg"
  std::uint32_t width = 0, height = 0;
};
// Only PNG and JPEG are read, and at most kMaxImageSide pixels on a side: the error says
// which rule the bytes break, before any pixel is allocated.
Result<ImageHeader> image_header(std::string_view bytes);

// img as an icon: itself when it fits in kMaxIconSide, else a scaled-down copy with
// its own share of the allowance. Null stays null.
Result<std::shared_ptr<const Image>> icon_of(detail::AppCore& core, std::shared_ptr<const Image> img);
// Pixels scaled down (by averaging) so that the longer side is at most side.
Image scaled_down(const Image& img, int side);

// An id argument (a resource id): a whole number from 0 to 2^53.
Result<std::uint64_t> id_arg(const json& args, std::string_view key);

// An optional image argument: the held image under its rid, or null when absent.
Result<std::shared_ptr<const Image>> image_arg(detail::AppCore& core, const json& args, std::string_view key);
// The same, made fit to show as an icon.
Result<std::shared_ptr<const Image>> icon_arg(detail::AppCore& core, const json& args, std::string_view key);

void add_image(std::vector<Operation>& t);
void add_resources(std::vector<Operation>& t);

}  // namespace shell::modules
