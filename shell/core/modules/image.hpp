#pragma once
// plugin:image: images held in the resource table, made from pixels, from PNG or
// JPEG bytes, or from a file inside the application's resource or data directory.
#include <filesystem>

#include "operation.hpp"

namespace shell::modules {

inline constexpr int kMaxImageSide = 8192;

// The real path of p when it lies inside one of roots (links followed), else why not.
// A relative p is taken under the first root.
Result<std::filesystem::path> confine(const std::filesystem::path& p, const std::vector<std::filesystem::path>& roots);
// Checks a pixel buffer's shape.
Result<Image> image_from_rgba(const json& rgba, const json& width, const json& height);

// An optional image argument: the held image under its rid, or null when absent.
Result<std::shared_ptr<const Image>> image_arg(detail::AppCore& core, const json& args, std::string_view key);

void add_image(std::vector<Operation>& t);
void add_resources(std::vector<Operation>& t);

}  // namespace shell::modules
