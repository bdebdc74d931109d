// Decoding with gdk-pixbuf's loaders: the header is read first, so a small file that
// declares a huge image costs nothing, and only PNG and JPEG reach a loader at all.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "shell/gtk/handle.hpp"
#include "shell/gtk/image.hpp"

namespace {

void chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  std::string body = type + data;
  out += body;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A well-formed RGBA PNG declaring width × height, whose pixel data holds only the first
// rows (all transparent): each row of zeros compresses about a thousandfold.
std::string png(std::uint32_t width, std::uint32_t height, std::uint32_t rows) {
  std::string raw(static_cast<std::size_t>(rows) * (1 + std::size_t{width} * 4), '\0');
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                      raw.size(), 9),
            Z_OK);
  packed.resize(size);
  std::string ihdr;
  for (auto v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr += static_cast<char>((v >> s) & 0xFF);
  ihdr += std::string("\x08\x06\0\0\0", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// How far the resident memory's peak rose above where it stood while f ran.
long peak_growth(const std::function<void()>& f) {
  const long before = status_kb("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  f();
  return (status_kb("VmHWM:") - before) * 1024;
}

std::string saved(const char* format) {
  shell::gtk::gobject<GdkPixbuf> pb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2));
  gdk_pixbuf_fill(pb.get(), 0x336699ff);
  gchar* buf = nullptr;
  gsize len = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb.get(), &buf, &len, format, nullptr, nullptr)) << format;
  std::string out(buf, len);
  g_free(buf);
  return out;
}

TEST(GiaiMaAnh, AHugeSizeInASmallPngIsRefusedBeforeAnyPixelIsMade) {
  const auto hostile = png(20000, 20000, 500);  // ~40 MB of rows for a loader to fill
  EXPECT_LT(hostile.size(), 64u << 10);
  const long refused = peak_growth([&] {
    auto r = shell::gtk::decode_image(hostile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the image is 20000 × 20000 pixels; at most 8192 on a side can be read");
  });
  EXPECT_LT(refused, 3l << 20);
  std::cout << "peak growth: refused " << refused << " bytes, ";

  // The same measure sees a real decode: 4 MB of pixels, held more than once on the way.
  const auto fine = png(1024, 1024, 1024);
  const long decoded = peak_growth([&] {
    auto r = shell::gtk::decode_image(fine);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rgba.size(), 1024u * 1024 * 4);
  });
  EXPECT_GT(decoded, 6l << 20);
  std::cout << "decoded 1024 x 1024 " << decoded << " bytes\n";
}

TEST(GiaiMaAnh, OnlyPngAndJpegReachALoader) {
  for (auto format : {"png", "jpeg"}) {
    auto r = shell::gtk::decode_image(saved(format));
    ASSERT_TRUE(r) << format << ": " << r.error();
    EXPECT_EQ((std::pair{r->width, r->height}), (std::pair{3, 2})) << format;
  }
  for (const auto& bytes : {saved("bmp"), saved("tiff"),
                             std::string("<svg xmlns='http://www.w3.org/2000/svg' width='90000' height='90000'/>")}) {
    auto r = shell::gtk::decode_image(bytes);
    ASSERT_FALSE(r) << bytes.substr(0, 4);
    EXPECT_EQ(r.error(), "only PNG and JPEG images can be read");
  }
}

}  // namespace
