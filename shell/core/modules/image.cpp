#include "image.hpp"

#include <fstream>
#include <sstream>

#include "path.hpp"
#include "tray.hpp"

namespace shell::modules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPerm = "core:image:default";
constexpr std::uintmax_t kMaxFile = 32u << 20;

bool inside(const fs::path& p, const fs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

Answer keep(detail::AppCore& core, Result<Image> img) {
  if (!img) return std::unexpected(img.error());
  if (img->width <= 0 || img->height <= 0 || img->width > kMaxImageSide || img->height > kMaxImageSide)
    return std::unexpected(std::string("the image's size is out of range"));
  return core.resources.add(std::make_shared<Image>(std::move(*img)));
}

Result<std::shared_ptr<Image>> held(detail::AppCore& core, const Invocation& c) {
  auto img = core.resources.get<Image>(c.args["rid"].get<std::uint64_t>());
  if (!img) return fail("no image has this id");
  return img;
}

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

Result<std::string> bytes_of(const json& a) {
  if (a.size() > kMaxFile) return fail("the image is larger than 32 MB");
  std::string out;
  out.reserve(a.size());
  for (const auto& b : a) {
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
      return fail("the argument \"bytes\" must hold numbers from 0 to 255");
    out.push_back(static_cast<char>(b.get<int>()));
  }
  return out;
}

}  // namespace

Result<fs::path> confine(const fs::path& p, const std::vector<fs::path>& roots) {
  if (roots.empty()) return fail("no directory may be read");
  std::error_code ec;
  fs::path full = p.is_absolute() ? p : roots.front() / p;
  fs::path real = fs::weakly_canonical(full, ec);
  if (ec) return fail("the path cannot be resolved: " + ec.message());
  for (const auto& root : roots) {
    fs::path r = fs::weakly_canonical(root, ec);
    if (!ec && inside(real, r)) return real;
  }
  return fail("the path is outside the application's resource and data directories");
}

Result<std::shared_ptr<const Image>> image_arg(detail::AppCore& core, const json& args, std::string_view key) {
  if (!has_arg(args, key)) return std::shared_ptr<const Image>();
  auto img = core.resources.get<Image>(args[key].get<std::uint64_t>());
  if (!img) return fail("no image has this id");
  return std::shared_ptr<const Image>(std::move(img));
}

Result<Image> image_from_rgba(const json& rgba, const json& width, const json& height) {
  // Read as double first: an integral 1e12 must not overflow an int on the way.
  const double wd = width.get<double>(), hd = height.get<double>();
  if (!(wd >= 1 && hd >= 1 && wd <= kMaxImageSide && hd <= kMaxImageSide))
    return fail("the image's size is out of range");
  const int w = static_cast<int>(wd), h = static_cast<int>(hd);
  if (rgba.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)
    return fail("the argument \"rgba\" must hold width × height × 4 numbers");
  Image img{w, h, {}};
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
                 return keep(core, image_from_rgba(c.args["rgba"], c.args["width"], c.args["height"]));
               },
               {{"rgba", ArgType::Array}, {"width", ArgType::Integer}, {"height", ArgType::Integer}}});
  t.push_back({"plugin:image|from_bytes",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto bytes = bytes_of(c.args["bytes"]);
                 if (!bytes) return std::unexpected(bytes.error());
                 return keep(core, core.backend->decode_image(*bytes));
               },
               {{"bytes", ArgType::Array}}});
  t.push_back({"plugin:image|from_path",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 // A remote page names this path: only the app's own directories are readable.
                 auto env = process_path_env(core);
                 std::vector<fs::path> roots;
                 for (auto dir : {"resource", "app_data"})
                   if (auto d = base_directory(dir, env)) roots.emplace_back(*d);
                 auto real = confine(c.args["path"].get<std::string>(), roots);
                 if (!real) return std::unexpected(real.error());
                 auto bytes = read_all(*real);
                 if (!bytes) return std::unexpected(bytes.error());
                 return keep(core, core.backend->decode_image(*bytes));
               },
               {{"path", ArgType::String}}});
  t.push_back({"plugin:image|rgba",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto img = held(core, c);
                 if (!img) return std::unexpected(img.error());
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
                 auto rid = c.args["rid"].get<std::uint64_t>();
                 drop_tray(core, rid);  // a closed tray icon leaves the screen too
                 if (!core.resources.close(rid)) return std::unexpected(std::string("no resource has this id"));
                 return nullptr;
               },
               {{"rid", ArgType::Integer}}});
}

}  // namespace shell::modules
