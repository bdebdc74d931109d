/*
 * Turns pixels, encoded bytes or a file into images held in the resource table, and reads them
 * back for pages. Each way in learns the image's size first, takes that many bytes from
 * core.allowance, and only then makes or decodes pixels; keep then stores the image together with
 * its share. Encoded input passes image_header before the window system's decoder sees it, and a
 * file path passes confine before the file is opened. Menu and tray code uses the argument
 * helpers, which look up held images and shrink them to icon size.
 */
#include "image.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "path.hpp"
#include "tray.hpp"

namespace shell::modules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPerm = "core:image:default";
// Bounds encoded input from a file and from a page's byte array alike: 32 × 2^20 = 33,554,432
// bytes, and exactly that many still pass.
constexpr std::uintmax_t kMaxFile = 32u << 20;

// Compares whole path components, so "/data/app2" is not inside "/data/app", as a plain text
// prefix would suggest. The root itself counts as inside. Both paths must already be canonical,
// because ".." is not resolved here.
bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// The product is formed in 64 bits. At the largest side allowed it is 8192 × 8192 × 4 =
// 268,435,456 bytes.
std::size_t pixel_bytes(std::uint64_t width, std::uint64_t height) {
  return static_cast<std::size_t>(width * height * 4);
}

// Held under a new id, with the share of the allowance taken before its pixels were made.
Answer keep(detail::AppCore& core, Result<Image> img, Share share) {
  if (!img) return std::unexpected(img.error());
  // The sizes of a decoded image come from the window system, so they are checked here as well. On
  // an early return the share is destroyed with the call instead of being stored.
  if (img->width <= 0 || img->height <= 0 || img->width > kMaxImageSide || img->height > kMaxImageSide)
    return std::unexpected(std::string("the image's size is out of range"));
  img->share = std::move(share);
  return core.resources.add(std::make_shared<Image>(std::move(*img)));
}

// Encoded bytes to a held image: the header is checked and the pixels' share taken
// before the window system decodes anything.
Answer decode_and_keep(detail::AppCore& core, const std::string& bytes) {
  auto head = image_header(bytes);
  if (!head) return std::unexpected(head.error());
  auto share = core.allowance.image(pixel_bytes(head->width, head->height));
  if (!share) return std::unexpected(share.error());
  auto img = core.backend->decode_image(bytes);
  // The share was counted from the header's size, so other dimensions would hold pixels the
  // allowance never counted. A failed decode skips this test, and keep reports its error.
  if (img && (static_cast<std::uint32_t>(img->width) != head->width ||
              static_cast<std::uint32_t>(img->height) != head->height))
    return std::unexpected(std::string("the image's size differs from what its header says"));
  return keep(core, std::move(img), std::move(*share));
}

Result<std::shared_ptr<Image>> held(detail::AppCore& core, const Invocation& c) {
  auto rid = id_arg(c.args, "rid");
  if (!rid) return fail(rid.error());
  auto img = core.resources.get<Image>(*rid);
  if (!img) return fail("no image has this id");
  return img;
}

// The length of the JSON text of bytes as an array of numbers.
std::size_t json_length(const std::vector<std::uint8_t>& bytes) {
  // Two brackets plus a comma between neighbours, then the digits of each value. For 5, 42 and 200
  // that is 2 + 2 + 1 + 2 + 3 = 10, the length of "[5,42,200]".
  std::size_t n = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  if (n + bytes.size() > kMaxRgbaAnswer) return n + bytes.size();  // too long even at one digit each
  for (auto b : bytes) n += b >= 100 ? 3 : b >= 10 ? 2 : 1;
  return n;
}

// Big-endian: the bytes 00 00 01 00 give 256. Each byte goes through unsigned char because a plain
// char may be negative and would spread its sign bits. The caller must know that at + 3 is within
// b.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | static_cast<unsigned char>(b[at + 3]);
}
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) | static_cast<unsigned char>(b[at + 1]);
}

// Expects image_header to have matched the signature. The 24 bytes are 8 of signature and 4 each
// of length, type, width and height, so the reads at 16 and 20 stay in range.
Result<ImageHeader> png_header(std::string_view b) {
  // Signature, then the IHDR chunk first: length, "IHDR", width, height.
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return fail("the PNG image's header is malformed");
  return ImageHeader{"png", be32(b, 16), be32(b, 20)};
}

Result<ImageHeader> jpeg_header(std::string_view b) {
  // Markers up to the first frame header, which holds the size.
  std::size_t i = 2;
  // Each round starts on the 0xFF before a marker; anything else there ends the search with the
  // malformed error. After the fill bytes, i stands on the marker's code.
  while (i < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) break;
    while (i < b.size() && static_cast<unsigned char>(b[i]) == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) break;
    const unsigned m = static_cast<unsigned char>(b[i]);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // markers without a length
      ++i;
      continue;
    }
    if (m == 0xD9 || m == 0xDA || i + 2 >= b.size()) break;  // end, or scan data before any frame
    // The length counts its own two bytes, so a value below 2 is malformed.
    const std::size_t len = be16(b, i + 1);
    if (len < 2) break;
    // The codes C4, C8 and CC lie within the frame range but do not start a frame, so their
    // segments are skipped like others.
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame) {
      // From the code at i come two bytes of length, one of precision, two of height and two of
      // width, so i + 7 is the last byte read and height stands before width. The bytes C0 00 11
      // 08 01 2C 01 90 give 400 wide and 300 high.
      if (len < 7 || i + 7 >= b.size()) break;
      return ImageHeader{"jpeg", be16(b, i + 6), be16(b, i + 4)};
    }
    // One step over the code, then over the segment. In a file that starts FF D8 FF E0 00 10, i is
    // 3 and len is 16, so the next marker is looked for at 20. A jump past the end leaves the loop
    // and reports a malformed header.
    i += 1 + len;
  }
  return fail("the JPEG image's header is malformed");
}

// The size is checked before any content is read, and the error_code overload turns a missing file
// into an error result instead of an exception.
Result<std::string> read_all(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return fail("the file cannot be read: " + ec.message());
  if (size > kMaxFile) return fail("the file is larger than 32 MB");
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("the file cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each array element becomes one byte, so the element count can be held to the file limit before
// memory is reserved.
Result<std::string> bytes_of(const json& a) {
  if (a.size() > kMaxFile) return fail("the image is larger than 32 MB");
  std::string out;
  out.reserve(a.size());
  for (const auto& b : a) {
    // The integer test comes first because get would cut 1.5 down to 1 and throw on a string.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return fail("the argument \"bytes\" must hold numbers from 0 to 255");
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

}  // namespace

// Answers the resolved path, and the caller should open that one rather than p.
Result<fs::path> confine(const fs::path& p, const std::vector<fs::path>& roots) {
  // Also guards roots.front() below, which needs at least one root.
  if (roots.empty()) return fail("no directory may be read");
  std::error_code ec;
  fs::path full = p.is_absolute() ? p : roots.front() / p;
  // Links and ".." are resolved before the comparison, so a path is judged by where it ends. The
  // tail need not exist; read_all reports a missing file later.
  fs::path real = fs::weakly_canonical(full, ec);
  if (ec) return fail("the path cannot be resolved: " + ec.message());
  for (const auto& root : roots) {
    // Roots are resolved too, or one reached through a link would never match a resolved path. A
    // root that cannot be resolved is passed over.
    fs::path r = fs::weakly_canonical(root, ec);
    if (!ec && inside(real, r)) return real;
  }
  return fail("the path is outside the application's resource and data directories");
}

Result<std::uint64_t> id_arg(const json& args, std::string_view key) {
  return int_arg_as<std::uint64_t>(args, key, 0);
}

Result<std::shared_ptr<const Image>> image_arg(detail::AppCore& core, const json& args, std::string_view key) {
  // An absent argument is a success holding null, not an error. plugin:menu|set_icon relies on
  // this to clear an icon.
  if (!has_arg(args, key)) return std::shared_ptr<const Image>();
  auto rid = id_arg(args, key);
  if (!rid) return fail(rid.error());
  auto img = core.resources.get<Image>(*rid);
  if (!img) return fail("no image has this id");
  return std::shared_ptr<const Image>(std::move(img));
}

Result<std::shared_ptr<const Image>> icon_arg(detail::AppCore& core, const json& args, std::string_view key) {
  auto img = image_arg(core, args, key);
  if (!img) return img;
  return icon_of(core, std::move(*img));
}

Result<std::shared_ptr<const Image>> icon_of(detail::AppCore& core, std::shared_ptr<const Image> img) {
  if (!img || (img->width <= kMaxIconSide && img->height <= kMaxIconSide)) return img;
  // The held original stays at full size. The copy gets no id of its own and lives as long as the
  // menu item or other holder that points to it.
  Image small = scaled_down(*img, kMaxIconSide);
  auto share = core.allowance.pixels(small.rgba.size());
  if (!share) return fail(share.error());
  small.share = std::move(*share);
  return std::make_shared<const Image>(std::move(small));
}

Image scaled_down(const Image& img, int side) {
  const int w = img.width, h = img.height, longer = std::max(w, h);
  // Returns a plain copy when nothing needs shrinking. The buffer test matters for the loops
  // below, which index rgba by width and height alone.
  if (longer <= side || w <= 0 || h <= 0 || img.rgba.size() != pixel_bytes(w, h)) return img;
  // Rounds to the nearest pixel in 64 bits. With side 256, 1000 × 300 becomes 256 × 77. For 8192 ×
  // 4 the height rounds to 0, and max lifts it to 1.
  const int nw = std::max(1, static_cast<int>((static_cast<std::int64_t>(w) * side + longer / 2) / longer));
  const int nh = std::max(1, static_cast<int>((static_cast<std::int64_t>(h) * side + longer / 2) / longer));
  Image out{nw, nh, std::vector<std::uint8_t>(pixel_bytes(nw, nh)), {}};
  // Each new pixel averages the box of old ones it covers; colour weighted by alpha,
  // so transparent pixels lend no colour to the edge.
  for (int y = 0; y < nh; ++y) {
    // The row after this box is the first row of the next, so boxes neither overlap nor leave
    // gaps. With 300 rows going to 77, the first box is rows 0 to 2 and the second rows 3 to 6.
    const int y0 = static_cast<int>(static_cast<std::int64_t>(y) * h / nh);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(y + 1) * h / nh));
    for (int x = 0; x < nw; ++x) {
      const int x0 = static_cast<int>(static_cast<std::int64_t>(x) * w / nw);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(x + 1) * w / nw));
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (int sy = y0; sy < y1; ++sy) {
        const std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(sy) * w + x0) * 4;
        for (int sx = x0; sx < x1; ++sx, p += 4) {
          r += std::uint64_t{p[0]} * p[3];
          g += std::uint64_t{p[1]} * p[3];
          b += std::uint64_t{p[2]} * p[3];
          a += p[3];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      std::uint8_t* q = out.rgba.data() + (static_cast<std::size_t>(y) * nw + x) * 4;
      // With no alpha in the box there is nothing to divide by, and the colour stays at the zeros
      // the buffer began with. An opaque red pixel beside a fully transparent green one gives pure
      // red here and alpha (255 + 1) / 2 = 128 below.
      if (a) {
        q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
        q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
        q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
      }
      // Alpha is averaged over every pixel in the box, transparent ones included, so edges fade
      // out.
      q[3] = static_cast<std::uint8_t>((a + n / 2) / n);
    }
  }
  return out;
}

// Picks the reader by the leading bytes, never by a file name. Both readers leave the size
// unchecked, so the zero and upper limits are applied here for either format, and callers can
// multiply the sides without overflow.
Result<ImageHeader> image_header(std::string_view b) {
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  Result<ImageHeader> head = b.starts_with(kPng)                  ? png_header(b)
                             : b.starts_with("\xff\xd8\xff") ? jpeg_header(b)
                                                              : fail("only PNG and JPEG images can be read");
  if (!head) return head;
  if (head->width == 0 || head->height == 0) return fail("the image's header gives no size");
  if (head->width > kMaxImageSide || head->height > kMaxImageSide)
    return fail("the image is " + std::to_string(head->width) + " × " + std::to_string(head->height) +
                " pixels; at most " + std::to_string(kMaxImageSide) + " on a side can be read");
  return head;
}

Result<Image> image_from_rgba(const json& rgba, const json& width, const json& height) {
  // Read as double first: an integral 1e12 must not overflow an int on the way.
  const double wd = width.get<double>(), hd = height.get<double>();
  // Written as a negated range so that a NaN would be refused as well. The casts to int below rely
  // on it.
  if (!(wd >= 1 && hd >= 1 && wd <= kMaxImageSide && hd <= kMaxImageSide))
    return fail("the image's size is out of range");
  const int w = static_cast<int>(wd), h = static_cast<int>(hd);
  // The count must match exactly: 2 × 3 pixels need 24 numbers.
  if (rgba.size() != pixel_bytes(w, h)) return fail("the argument \"rgba\" must hold width × height × 4 numbers");
  Image img{w, h, {}, {}};
  img.rgba.reserve(rgba.size());
  for (const auto& b : rgba) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return fail("the argument \"rgba\" must hold numbers from 0 to 255");
    img.rgba.push_back(static_cast<std::uint8_t>(b.get<int>()));
  }
  return img;
}

void add_image(std::vector<Operation>& t) {
  t.push_back({"plugin:image|new",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 // The size first: the share of the allowance is taken before any pixel is made.
                 auto w = int_arg(c.args, "width", 1, kMaxImageSide);
                 if (!w) return std::unexpected(w.error());
                 auto h = int_arg(c.args, "height", 1, kMaxImageSide);
                 if (!h) return std::unexpected(h.error());
                 // Counted from the size the page claims. If rgba does not match that size, the
                 // error passes through keep and the share is not stored.
                 auto share = core.allowance.image(pixel_bytes(*w, *h));
                 if (!share) return std::unexpected(share.error());
                 return keep(core, image_from_rgba(c.args["rgba"], c.args["width"], c.args["height"]),
                             std::move(*share));
               },
               {{"rgba", ArgType::Array}, {"width", ArgType::Integer}, {"height", ArgType::Integer}}});
  t.push_back({"plugin:image|from_bytes",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto bytes = bytes_of(c.args["bytes"]);
                 if (!bytes) return std::unexpected(bytes.error());
                 return decode_and_keep(core, *bytes);
               },
               {{"bytes", ArgType::Array}}});
  t.push_back({"plugin:image|from_path",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 // A remote page names this path: only the app's own directories are readable.
                 auto env = process_path_env(core);
                 std::vector<fs::path> roots;
                 // The order matters: a relative path is taken under the resource directory when
                 // there is one. A directory that cannot be found is left out, and with neither
                 // found confine refuses the request.
                 for (auto dir : {"resource", "app_data"})
                   if (auto d = base_directory(dir, env)) roots.emplace_back(*d);
                 auto real = confine(c.args["path"].get<std::string>(), roots);
                 if (!real) return std::unexpected(real.error());
                 auto bytes = read_all(*real);
                 if (!bytes) return std::unexpected(bytes.error());
                 return decode_and_keep(core, *bytes);
               },
               {{"path", ArgType::String}}});
  t.push_back({"plugin:image|rgba",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto img = held(core, c);
                 if (!img) return std::unexpected(img.error());
                 // Worked out before the JSON array is built, since that holds a whole JSON value
                 // for each byte. A 4096 × 4096 image has 67,108,864 numbers and is refused even
                 // at one digit each.
                 if (json_length((*img)->rgba) > kMaxRgbaAnswer)
                   return std::unexpected(std::string(
                       "the answer would be larger than 64 MiB of JSON; read a smaller image"));
                 return json((*img)->rgba);
               },
               {{"rid", ArgType::Integer}}});
  t.push_back({"plugin:image|size",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto img = held(core, c);
                 if (!img) return std::unexpected(img.error());
                 return json{{"width", (*img)->width}, {"height", (*img)->height}};
               },
               {{"rid", ArgType::Integer}}});
}

void add_resources(std::vector<Operation>& t) {
  t.push_back({"plugin:resources|close",
               "core:resources:default",
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto id = id_arg(c.args, "rid");
                 if (!id) return std::unexpected(id.error());
                 auto rid = *id;
                 drop_tray(core, rid);  // a closed tray icon leaves the screen too
                 // An image shown by a menu item outlives its id, because the item has its own
                 // shared_ptr to it.
                 if (!core.resources.close(rid)) return std::unexpected(std::string("no resource has this id"));
                 return nullptr;
               },
               {{"rid", ArgType::Integer}}});
}

}  // namespace shell::modules
