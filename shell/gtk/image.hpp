#pragma once
// Image decoding with the toolkit's own loaders (PNG, JPEG, …).
#include <string>

#include "shell/core/resources.hpp"
#include "shell/core/result.hpp"

namespace shell::gtk {

Result<Image> decode_image(const std::string& bytes);

}  // namespace shell::gtk
