// What a page can make the application hold: menus as trees within their depth and
// count, images read only from a checked header and within their budget, tray icons
// within theirs, and the application's menu only where the caller may reach.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "gia_lap.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/modules/image.hpp"
#include "shell/core/modules/menu.hpp"

namespace {

using shell::json;
namespace m = shell::modules;

shell::Manifest shipped() {
  std::ifstream in(std::string(KV_NGUON) + "/ung-dung.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (auto [from, to] : {std::pair{"@TRUNG_TAM_MAC_DINH@", "https://tt.vn"}, std::pair{"@KHOA_CONG_KHAI@", "K"}})
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from)) text.replace(p, std::strlen(from), to);
  auto man = shell::parse_manifest(text);
  EXPECT_TRUE(man.has_value());
  return *man;
}

// Runs commands through shell::handle_call against a core with a fake backend. The tests compare
// the JSON answers, the core's resource table and allowance counters, and the drawing operations
// the backend logged.
struct TaiNguyen : ::testing::Test {
  std::shared_ptr<shell::detail::AppCore> core;
  kv_test::GiaLapBackend* be = nullptr;

  void SetUp() override {
    auto b = std::make_unique<kv_test::GiaLapBackend>();
    // The raw pointer is taken before the backend is moved into the core. The core owns the
    // backend from then on, so be may be used only while core lives.
    be = b.get();
    auto man = shipped();
    // This has to happen before make_core, which takes the manifest by move.
    man.capabilities.front().windows.push_back("phu");  // a second window the central page may reach
    core = shell::make_core(std::move(man), std::move(b), "/opt/Kestrova.app/Contents/MacOS/kv-profiler");
    // The core is told of these windows as if they had opened; the application menu test relies on
    // that. No capability lets the central page reach "cap-nhat".
    for (auto w : {"main", "phu", "cap-nhat"}) core->window_created(w);
  }
  // Calls are made as the central page in the "main" window. Arguments travel as JSON text and the
  // answer is parsed back, as they would for a real page.
  json call(std::string_view cmd, json args = json::object()) {
    return json::parse(shell::handle_call(*core, "main", "https://tt.vn", cmd, args.dump()).body);
  }
  // The answer's JSON text, or "!error".
  std::string outcome(std::string_view cmd, json args = json::object()) {
    auto r = call(cmd, std::move(args));
    return r["ok"] == true ? r["value"].dump() : "!" + r["error"].get<std::string>();
  }
  // Creates a menu node through the real command, so it passes the same checks and counts as one
  // made by a page, and returns its resource id.
  std::uint64_t make(json args) {
    auto r = call("plugin:menu|new", args);
    EXPECT_EQ(r["ok"], true) << args << r;
    return r["value"]["rid"].get<std::uint64_t>();
  }
  // Adds blank pixels straight to the resource table without the image command. Such an image is
  // not charged to the allowance, which lets tests hold large ones and still expect zero images
  // held. Widening w first keeps the product out of int arithmetic.
  std::uint64_t image(int w, int h) {
    auto img = std::make_shared<shell::Image>(shell::Image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)});
    return core->resources.add(img);
  }
  // Takes the log and leaves it empty, so a call returns what was drawn since the one before.
  // Tests call it once after their setup to discard those entries.
  std::vector<std::string> ops() {
    std::lock_guard lk(be->log->mu);
    return std::exchange(be->log->ops, {});
  }
};

// ---- menus: one parent, a bounded depth and count ------------------------------------

TEST_F(TaiNguyen, AMenuNodeHasOneParentAndMenusStayShallow) {
  auto a = make({{"kind", "MenuItem"}, {"id", "a"}, {"text", "A"}});
  auto menu = make({{"kind", "Menu"}, {"items", {a}}});
  auto other = make({{"kind", "Menu"}});
  auto b = make({{"kind", "MenuItem"}, {"id", "b"}, {"text", "B"}});
  // A menu over 15 nested submenus: 16 levels, the most there may be.
  auto deepest = make({{"kind", "Submenu"}, {"id", "s1"}, {"text", "1"}});
  auto chain = deepest;
  // Wraps outwards: "1" stays innermost and chain ends as "15", the outermost submenu. With the
  // menu made next on top, "1" sits on level 16.
  for (int i = 2; i <= 15; ++i) chain = make({{"kind", "Submenu"}, {"text", std::to_string(i)}, {"items", {chain}}});
  auto top = make({{"kind", "Menu"}, {"items", {chain}}});
  // Putting this empty submenu into the deepest one would make level 17. A plain item adds no
  // level, which is why b is accepted there further down.
  auto loose = make({{"kind", "Submenu"}, {"text", "x"}});
  const std::string twice = R"(the argument "items" names "b" twice; an item sits in one place only)";
  const std::string placed = R"("a" is already in a menu; remove it from there first)";
  const std::string deep = "menus may nest at most 16 levels deep";
  // Each row is refused for the reason in its last field. Numbers such as 1e300 and -1 are there
  // because JSON can carry values that fit no resource id or position, and they must be rejected
  // before being converted to an integer.
  struct {
    const char* cmd;
    json args;
    std::string error;
  } cases[] = {
      {"plugin:menu|new", {{"kind", "Submenu"}, {"text", "S"}, {"items", {b, b}}}, twice},
      {"plugin:menu|append", {{"rid", other}, {"items", {b, b}}}, twice},
      {"plugin:menu|append", {{"rid", menu}, {"items", {a}}}, placed},  // again in its own parent
      {"plugin:menu|append", {{"rid", other}, {"items", {a}}}, placed},  // in a second parent
      {"plugin:menu|prepend", {{"rid", other}, {"items", {b, a}}}, placed},
      {"plugin:menu|insert", {{"rid", other}, {"items", {a}}, {"position", 0}}, placed},
      {"plugin:menu|new", {{"kind", "Menu"}, {"items", {a}}}, placed},
      {"plugin:menu|append", {{"rid", deepest}, {"items", {loose}}}, deep},  // 17 levels
      {"plugin:menu|new", {{"kind", "Submenu"}, {"text", "s"}, {"items", {top}}}, "a menu cannot be an item; wrap it in a submenu"},
      {"plugin:menu|append", {{"rid", deepest}, {"items", {chain}}}, "a submenu cannot hold itself"},
      {"plugin:menu|append", {{"rid", other}, {"items", {-1}}}, R"(the argument "items" must hold resource ids)"},
      {"plugin:menu|append", {{"rid", other}, {"items", {1e300}}}, R"(the argument "items" must hold resource ids)"},
      {"plugin:menu|insert", {{"rid", other}, {"items", {b}}, {"position", -1}},
       R"(the argument "position" must be an integer from 0 to 10000)"},
      {"plugin:menu|remove_at", {{"rid", other}, {"position", 20000.0}},
       R"(the argument "position" must be an integer from 0 to 10000)"},
      {"plugin:menu|remove_at", {{"rid", other}, {"position", 1e300}},
       R"(the argument "position" must be an integer from -9007199254740992 to 9007199254740992)"},
      {"plugin:menu|text", {{"rid", -5}}, R"(the argument "rid" must be an integer from 0 to 9007199254740992)"},
      {"plugin:menu|popup", {{"rid", menu}, {"at", {{"x", 1e300}, {"y", 0}}}},
       R"(the argument "x" must be a number from -1048576 to 1048576)"},
  };
  ops();
  const auto held = core->resources.size();
  for (auto& c : cases) EXPECT_EQ(outcome(c.cmd, c.args), "!" + c.error) << c.cmd << " " << c.args;
  EXPECT_EQ(core->resources.size(), held) << "a refused call leaves nothing behind";
  EXPECT_TRUE(ops().empty()) << "nor anything to draw";
  // The refused prepend listed b before the already placed a. An empty menu here shows the list is
  // checked as a whole before any item is attached.
  EXPECT_EQ(outcome("plugin:menu|items", {{"rid", other}}), "[]");

  // Within the limits: items on the 16th level are fine, and a removed item may go elsewhere.
  EXPECT_EQ(outcome("plugin:menu|append", {{"rid", deepest}, {"items", {b}}}), "null");
  // The search goes down through all the submenus under top. Comparing text works because json
  // objects keep their keys sorted, whatever order they were built in.
  EXPECT_EQ(outcome("plugin:menu|get", {{"rid", top}, {"id", "s1"}}),
            json({{"rid", deepest}, {"id", "s1"}, {"kind", "Submenu"}}).dump());
  EXPECT_EQ(outcome("plugin:menu|remove", {{"rid", menu}, {"item", a}}), "null");
  EXPECT_EQ(outcome("plugin:menu|append", {{"rid", other}, {"items", {a}}}), "null");
  // The removed item is described in the answer, and "id" is the first key in sorted order. The
  // first six characters are enough to tell a description from an error or null.
  EXPECT_EQ(outcome("plugin:menu|remove_at", {{"rid", other}, {"position", 0}}).substr(0, 6), R"({"id":)");
  EXPECT_EQ(outcome("plugin:menu|append", {{"rid", menu}, {"items", {a}}}), "null");
  // A parent that is closed and freed lets its items go.
  EXPECT_EQ(outcome("plugin:resources|close", {{"rid", menu}}), "null");
  EXPECT_EQ(outcome("plugin:menu|append", {{"rid", other}, {"items", {a}}}), "null");
}

TEST_F(TaiNguyen, TheDoublingSubmenuIsRefusedAtOnce) {
  auto prev = make({{"kind", "MenuItem"}, {"text", "x"}});
  // Were a submenu allowed to hold the same item twice, forty rounds would describe 2^40 leaves
  // from only forty objects. The refused attempt must also leave prev without a parent, or
  // wrapping it once right afterwards would fail.
  for (int i = 0; i < 40; ++i) {
    auto r = call("plugin:menu|new", {{"kind", "Submenu"}, {"text", "s"}, {"items", {prev, prev}}});
    ASSERT_EQ(r["ok"], false) << i;
    auto once = call("plugin:menu|new", {{"kind", "Submenu"}, {"text", "s"}, {"items", {prev}}});
    // Round 0 wraps the plain item and gives one level, round 15 gives sixteen. From round 16 on
    // the wrap is refused and prev stays the same, so the later rounds are refused too.
    ASSERT_EQ(once["ok"], i < 16) << i << once;  // each wraps the last: 16 levels at most
    if (once["ok"] == true) prev = once["value"]["rid"].get<std::uint64_t>();
  }
}

TEST_F(TaiNguyen, MenusAndItemsAreCountedWhileTheyLive) {
  const auto limit = core->allowance.limits.menu_items;
  // Pins the limit, because the message below and the arithmetic further down are written for
  // 10000.
  ASSERT_EQ(limit, 10'000u);
  std::vector<std::uint64_t> rids;
  for (std::size_t i = 0; i < limit; ++i) rids.push_back(make({{"kind", "MenuItem"}, {"text", "m"}}));
  const auto held = core->resources.size();
  const std::string full = "the application already holds 10000 menus and menu items, the most it may; close some first";
  EXPECT_EQ(outcome("plugin:menu|new", {{"kind", "Menu"}}), "!" + full);
  // The default menu is made of many nodes. With no room for them it is refused as a whole, and
  // the resource count shows that no part of it remains.
  EXPECT_EQ(outcome("plugin:menu|create_default"), "!" + full);
  EXPECT_EQ(core->resources.size(), held);
  EXPECT_EQ(core->allowance.menu_items_held(), limit);

  // An item closed by its id but still in a menu still counts; once freed, it does not.
  ASSERT_EQ(outcome("plugin:resources|close", {{"rid", rids.back()}}), "null");
  // Closing the last item made room for one node, and this menu takes it. Closing rids[0] then
  // removes only its id: the menu still holds the item, so the count stays at the limit.
  auto menu = make({{"kind", "Menu"}, {"items", {rids[0]}}});
  ASSERT_EQ(outcome("plugin:resources|close", {{"rid", rids[0]}}), "null");
  EXPECT_EQ(outcome("plugin:menu|new", {{"kind", "MenuItem"}}), "!" + full);
  for (std::size_t i = 1; i < 30; ++i) ASSERT_EQ(outcome("plugin:resources|close", {{"rid", rids[i]}}), "null");
  auto d = call("plugin:menu|create_default");
  ASSERT_EQ(d["ok"], true) << d;
  // Twenty-nine closed items leave 9971, and the default menu adds 21 nodes, which gives 9992.
  // Closing the small menu then frees it and the item it held, leaving 9990.
  EXPECT_EQ(core->allowance.menu_items_held(), limit - 29 + 21);
  ASSERT_EQ(outcome("plugin:resources|close", {{"rid", menu}}), "null");
  EXPECT_EQ(core->allowance.menu_items_held(), limit - 29 + 21 - 2) << "the menu and its closed item are freed";
}

// ---- images --------------------------------------------------------------------------

std::string png_head(std::uint32_t w, std::uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The explicit length keeps the zero bytes; built from a plain literal, the string would stop at
  // the first one.
  b += std::string("\0\0\0\x0d", 4) + "IHDR";
  // PNG stores width and then height, each as four bytes with the highest first. They fill bytes
  // 16 to 23, so the case cut at 20 bytes has a width but no height.
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xFF);
  // The last four bytes, where a PNG chunk keeps its checksum, stay zero, and the size is read all
  // the same.
  return b + std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
}

// Builds just enough of a JPEG for its size to be found: the reader has to step over the first
// segment and the fill byte to reach the frame header. With frame false the scan marker comes
// first and no size is ever given.
std::string jpeg_head(std::uint32_t w, std::uint32_t h, bool frame = true) {
  std::string b = "\xff\xd8";
  b += std::string("\xff\xe0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 18);  // APP0 comes first
  b += "\xff\xff";                                                             // a fill byte
  if (frame) {
    b += std::string("\xff\xc2\x00\x11\x08", 5);
    // JPEG stores the height before the width, each as two bytes with the high one first, hence
    // {h, w}. The case cut at 26 bytes stops just before these values.
    for (auto v : {h, w}) b += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    b += std::string(10, '\x01');
  }
  return b + "\xff\xda";
}

TEST(ImageHeaders, SizeAndFormatAreReadBeforeDecoding) {
  const std::string only = "only PNG and JPEG images can be read";
  struct {
    std::string name, bytes, want;  // "png 3x2", or the error
  } cases[] = {
      {"png", png_head(3, 2), "png 3x2"},
      {"png at the limit", png_head(8192, 8192), "png 8192x8192"},
      {"png too wide", png_head(20000, 20000), "the image is 20000 × 20000 pixels; at most 8192 on a side can be read"},
      {"png too tall", png_head(1, 8193), "the image is 1 × 8193 pixels; at most 8192 on a side can be read"},
      {"png of no size", png_head(0, 5), "the image's header gives no size"},
      {"png cut short", png_head(3, 2).substr(0, 20), "the PNG image's header is malformed"},
      {"jpeg", jpeg_head(640, 480), "jpeg 640x480"},
      {"jpeg too big", jpeg_head(9000, 10), "the image is 9000 × 10 pixels; at most 8192 on a side can be read"},
      {"jpeg with no frame", jpeg_head(1, 1, false), "the JPEG image's header is malformed"},
      {"jpeg cut short", jpeg_head(640, 480).substr(0, 26), "the JPEG image's header is malformed"},
      {"gif", "GIF89a\x01\x00\x01\x00", only},
      {"bmp", "BM\x3a\0\0\0", only},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='99999' height='99999'/>", only},
      {"empty", "", only},
  };
  for (auto& c : cases) {
    auto h = m::image_header(c.bytes);
    // Turns success and failure into one string, so a single column of the table covers both. The
    // limit itself is allowed: 8192 passes and 8193 does not.
    auto got = h ? std::string(h->format) + " " + std::to_string(h->width) + "x" + std::to_string(h->height)
                 : h.error();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ImageHeaders, IconsAreScaledDownByAveraging) {
  // The longer side becomes 256 and the other keeps the proportion: 10 × 256 / 1000 is 2.56, which
  // becomes 3 rather than 2.
  EXPECT_EQ((std::pair{m::scaled_down(shell::Image{4096, 4096, std::vector<std::uint8_t>(4096u * 4096 * 4)}, 256).width,
                       m::scaled_down(shell::Image{1000, 10, std::vector<std::uint8_t>(1000u * 10 * 4)}, 256).height}),
            (std::pair{256, 3}));
  // 4×2 to 2×1: each new pixel is the alpha-weighted mean of a 2×2 box.
  shell::Image img{4, 2, {255, 0, 0, 255, 0, 0, 255, 255, 9, 9, 9, 0, 9, 9, 9, 0,  //
                          255, 0, 0, 255, 0, 0, 255, 255, 0, 255, 0, 255, 9, 9, 9, 0}};
  auto s = m::scaled_down(img, 2);
  EXPECT_EQ((std::pair{s.width, s.height}), (std::pair{2, 1}));
  // The left box holds two red and two blue opaque pixels, so red and blue are 127.5 each, rounded
  // to 128. The right box has one opaque green pixel among three transparent ones: weighting by
  // alpha keeps the green at 255 and ignores the 9s, while alpha becomes 255 / 4, rounded to 64.
  EXPECT_EQ(s.rgba, (std::vector<std::uint8_t>{128, 0, 128, 255, 0, 255, 0, 64}));
  EXPECT_EQ(m::scaled_down(img, 4).rgba, img.rgba) << "a small image is left alone";
}

TEST_F(TaiNguyen, ImagesAreCountedAndTheirBytesBudgeted) {
  // Small limits let a few tiny images reach them. At four bytes a pixel, 64 bytes hold 16 pixels.
  core->allowance.limits.images = 3;
  core->allowance.limits.image_bytes = 64;
  auto pixels = [](int n) { return json(std::vector<int>(std::size_t(n) * 4, 7)); };
  auto a = call("plugin:image|new", {{"rgba", pixels(8)}, {"width", 4}, {"height", 2}})["value"];
  ASSERT_TRUE(a.is_number());
  // The first image took 32 bytes and this one needs 36, together 68, so it is refused. The next
  // needs 32 and is accepted, since filling the budget exactly is allowed.
  EXPECT_EQ(outcome("plugin:image|new", {{"rgba", pixels(9)}, {"width", 3}, {"height", 3}}),
            "!the application's images would take more than 64 bytes, the most they may; close some first");
  auto b = call("plugin:image|new", {{"rgba", pixels(8)}, {"width", 8}, {"height", 1}})["value"];
  ASSERT_TRUE(b.is_number());
  EXPECT_EQ(core->allowance.image_bytes_held(), 64u);
  ASSERT_EQ(outcome("plugin:resources|close", {{"rid", b}}), "null");
  // With the byte budget out of the way, only the count can refuse. One image is left after the
  // close, and the loop brings it to three.
  core->allowance.limits.image_bytes = 1 << 20;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(call("plugin:image|new", {{"rgba", pixels(1)}, {"width", 1}, {"height", 1}})["value"].is_number());
  EXPECT_EQ(outcome("plugin:image|new", {{"rgba", pixels(1)}, {"width", 1}, {"height", 1}}),
            "!the application already holds 3 images, the most it may; close some first");
  // Checked before any decoding: a header over the limit never reaches the window system.
  std::vector<int> big;
  // The cast keeps bytes from 0x80 up positive; as plain char they could reach the JSON as
  // negative numbers.
  for (char ch : png_head(20000, 20000)) big.push_back(static_cast<unsigned char>(ch));
  // Drops to two images, so that the refusals below come from the bytes themselves and not from
  // the image count.
  ASSERT_EQ(outcome("plugin:resources|close", {{"rid", a}}), "null");
  EXPECT_EQ(outcome("plugin:image|from_bytes", {{"bytes", big}}),
            "!the image is 20000 × 20000 pixels; at most 8192 on a side can be read");
  EXPECT_EQ(outcome("plugin:image|from_bytes", {{"bytes", {71, 73, 70, 56}}}), "!only PNG and JPEG images can be read");
  EXPECT_EQ(core->allowance.images_held(), 2u);
  // A whole number written as 9000.0 is taken as an integer and fails on the range. The value
  // -1e300 fails earlier, as it lies outside the integers a double holds exactly, so its message
  // names that wider range.
  EXPECT_EQ(outcome("plugin:image|new", {{"rgba", pixels(1)}, {"width", 9000.0}, {"height", 1}}),
            R"(!the argument "width" must be an integer from 1 to 8192)");
  EXPECT_EQ(outcome("plugin:image|new", {{"rgba", pixels(1)}, {"width", 1}, {"height", -1e300}}),
            R"(!the argument "height" must be an integer from -9007199254740992 to 9007199254740992)");
}

TEST_F(TaiNguyen, LargeRgbaAnswersAreRefused) {
  // Even a zero takes a digit and a comma, so 64 MiB of zero pixels would need about 128 MiB of
  // text.
  auto big = image(4096, 4096);  // 64 MiB of pixels: at least twice that as JSON
  EXPECT_EQ(outcome("plugin:image|rgba", {{"rid", big}}),
            "!the answer would be larger than 64 MiB of JSON; read a smaller image");
  EXPECT_EQ(outcome("plugin:image|rgba", {{"rid", image(1, 1)}}), "[0,0,0,0]");
}

// ---- tray icons ----------------------------------------------------------------------

TEST_F(TaiNguyen, TrayIconsAreFewAndTheirIconsSmall) {
  // The helper charges nothing for this image, so the counters below show only what the tray icon
  // itself takes.
  auto huge = image(4096, 2048);
  auto t = call("plugin:tray|new", {{"id", "lon"}, {"icon", huge}});
  ASSERT_EQ(t["ok"], true) << t;
  auto icon = core->trays.at("lon")->icon;
  EXPECT_EQ((std::pair{icon->width, icon->height}), (std::pair{256, 128})) << "scaled before the bus sees it";
  EXPECT_EQ(core->allowance.image_bytes_held(), 256u * 128 * 4) << "the copy's pixels are budgeted";
  EXPECT_EQ(core->allowance.images_held(), 0u) << "but it is not an image of the page's";
  auto item = make({{"kind", "Icon"}, {"text", "i"}, {"icon", huge}});
  // Menu icons go through the same reduction as tray icons. The pointer comparison further down
  // shows that a small icon is shared, not copied.
  EXPECT_EQ(core->resources.get<shell::MenuNode>(item)->icon->width, 256);
  auto small = image(16, 16);
  ASSERT_EQ(outcome("plugin:menu|set_icon", {{"rid", item}, {"icon", small}}), "null");
  EXPECT_EQ(core->resources.get<shell::MenuNode>(item)->icon, core->resources.get<shell::Image>(small))
      << "a small icon is shown as it is";

  // With "lon" this makes sixteen. No id is passed, and the sixteen entries in core->trays show
  // that the new icons did not replace one another.
  for (int i = 1; i < 16; ++i) ASSERT_EQ(call("plugin:tray|new")["ok"], true) << i;
  ops();
  const auto held = core->resources.size();
  EXPECT_EQ(outcome("plugin:tray|new", {{"icon", huge}}),
            "!the application already shows 16 tray icons, the most it may; remove one first");
  // The refused call was given a large icon, so an unchanged count also shows that no scaled copy
  // was left in the resource table.
  EXPECT_EQ(core->resources.size(), held);
  EXPECT_EQ(core->trays.size(), 16u);
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(outcome("plugin:tray|remove_by_id", {{"id", "lon"}}), "null");
  EXPECT_EQ(call("plugin:tray|new")["ok"], true) << "a freed place can be taken again";
}

// ---- the application's menu ------------------------------------------------------------

TEST_F(TaiNguyen, TheAppMenuReachesOnlyWindowsTheCallerMay) {
  auto first = make({{"kind", "Menu"}});
  auto second = make({{"kind", "Menu"}});
  ops();
  // The answer is the menu that was replaced, and null here because there was none yet.
  EXPECT_EQ(outcome("plugin:menu|set_as_app_menu", {{"rid", first}}), "null");
  auto f = std::to_string(first), s = std::to_string(second);
  EXPECT_EQ(ops(), (std::vector<std::string>{"bar main " + f, "bar phu " + f})) << "never the update window";
  core->window_created("khac");
  EXPECT_TRUE(ops().empty()) << "a window no capability covers gets no menu";
  // A window that goes away and comes back under the same name is given the current application
  // menu again, without a new call from the page.
  core->window_event("phu", shell::WindowEvent::Destroyed);
  core->window_created("phu");
  EXPECT_EQ(ops(), (std::vector<std::string>{"bar phu " + f}));

  // One window refuses: the other gets the previous menu back, and it stays the app's menu.
  be->bar_refused = "phu";
  EXPECT_EQ(outcome("plugin:menu|set_as_app_menu", {{"rid", second}}), "!the bar cannot be drawn");
  // The refused bar is not in the log. The second entry is the rollback that puts the first menu
  // back on "main".
  EXPECT_EQ(ops(), (std::vector<std::string>{"bar main " + s, "bar main " + f}));
  EXPECT_EQ(core->app_menu, core->resources.get<shell::MenuNode>(first));
  be->bar_refused.clear();
  // Now that drawing works, the answer describes the replaced menu. It was made without an id, so
  // it carries a generated one, "kv-menu-" followed by its resource id.
  EXPECT_EQ(outcome("plugin:menu|set_as_app_menu", {{"rid", second}}),
            json({{"rid", first}, {"id", "kv-menu-" + f}, {"kind", "Menu"}}).dump());
}

}  // namespace
