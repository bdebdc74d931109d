#include "image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include "shell/core/modules/image.hpp"
#include "shell/gtk/handle.hpp"

namespace shell::gtk {

Result<Image> decode_image(const std::string& bytes) {
  // The header decides before any loader runs: only PNG and JPEG, and no size whose
  // pixels would not fit; the loader is then the one of that format and no other.
  auto head = modules::image_header(bytes);
  if (!head) return fail(head.error());
  gerror err;
  gobject<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(std::string(head->format).c_str(), err.out()));
  if (!loader) return fail(std::string("the image cannot be decoded: ") + (err ? err->message : "no loader"));
  bool ok =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), err.out());
  // close() must run even after a failed write, or the loader complains when freed.
  gerror close_err;
  bool closed = gdk_pixbuf_loader_close(loader.get(), close_err.out());
  if (!ok || !closed) {
    const GError* e = err ? err.get() : close_err.get();
    return fail(std::string("the image cannot be decoded: ") + (e ? e->message : "unknown format"));
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pb) return fail("the image cannot be decoded");
  if (static_cast<std::uint32_t>(gdk_pixbuf_get_width(pb)) != head->width ||
      static_cast<std::uint32_t>(gdk_pixbuf_get_height(pb)) != head->height)
    return fail("the image's size differs from what its header says");
  gobject<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  if (!rgba) return fail("the image cannot be converted");
  Image img;
  img.width = gdk_pixbuf_get_width(rgba.get());
  img.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  img.rgba.reserve(static_cast<std::size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; ++y)
    img.rgba.insert(img.rgba.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                    px + static_cast<std::ptrdiff_t>(y) * stride + img.width * 4);
  return img;
}

GdkPixbuf* pixbuf_of(const Image& img) {
  if (img.width <= 0 || img.height <= 0 || img.rgba.size() != static_cast<std::size_t>(img.width) * img.height * 4)
    return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height);
  if (!pb) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  for (int y = 0; y < img.height; ++y)
    std::copy_n(img.rgba.data() + static_cast<std::size_t>(y) * img.width * 4, img.width * 4,
                px + static_cast<std::ptrdiff_t>(y) * stride);
  return pb;
}

}  // namespace shell::gtk
