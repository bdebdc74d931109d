#pragma once
// Image decoding with the toolkit's own loaders (PNG, JPEG, …).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "shell/core/resources.hpp"
#include "shell/core/result.hpp"

namespace shell::gtk {

Result<Image> decode_image(const std::string& bytes);
// A new pixbuf holding a copy of img's pixels; null when img is malformed.
GdkPixbuf* pixbuf_of(const Image& img);

}  // namespace shell::gtk
