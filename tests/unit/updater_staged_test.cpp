// A signed archive is only installed when the bundle inside names us, holds exactly the
// announced version (newer than ours) and programs this machine runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "goi_thu.hpp"
#include "shell/core/manifest.hpp"
#include "shell/core/updater/native.hpp"
#include "shell/core/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = shell::updater;
using namespace kv_test;

// Every file under root with its content and mode.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root, so two snapshots of the same directory compare equal exactly
  // when no entry was added, removed or altered in mode or content.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // lstat describes a symlink itself rather than its target. A link put in place of a file
    // therefore shows up as a different mode.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // st_mode carries the file type as well as the permission bits. Content is read for regular
    // files alone, so directories and links are recorded by mode.
    out[it->path().lexically_relative(root).string()] =
        std::to_string(st.st_mode) + (S_ISREG(st.st_mode) ? " " + doc_tep(it->path()) : "");
  }
  return out;
}

// Gives each test its own temporary directory with a running 0.1.26 bundle under apps. New bundles
// and their archives are made elsewhere under root, so a snapshot of apps shows what install did
// and nothing of the test's own work.
class StagedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer, and
    // root can be set only after it succeeds.
    std::string t = (fs::temp_directory_path() / "kv-staged-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(t.data()));
    root = t;
    fs::create_directories(root / "apps");
    // The version is appended to the program's bytes, so the content of the executable tells which
    // bundle is installed.
    running = ghi_goi(root / "apps", plist_cua(thong_tin_goi("0.1.26")), chuong_trinh_ban_dia() + "0.1.26",
                      chuong_trinh_ban_dia());
  }
  void TearDown() override { fs::remove_all(root); }

  // The bundle packed as the release tool packs it.
  std::vector<std::uint8_t> archive_of(const fs::path& bundle) {
    // The archive lies outside apps and is deleted once read, so it never appears in a snapshot.
    // With -C, entries start at the bundle's own directory name instead of the full temporary
    // path.
    const auto tgz = root / "update.tar.gz";
    EXPECT_EQ(chay_lenh({"tar", "-czf", tgz, "-C", bundle.parent_path(), bundle.filename()}), 0);
    auto bytes = doc_tep(tgz);
    fs::remove(tgz);
    return {bytes.begin(), bytes.end()};
  }

  // Claims to run 0.1.26 and carries the identity that bundles are held against: identifier, main
  // executable and the side executable node. The helper returns a value, so it has to use EXPECT;
  // the ASSERT macros work only in functions returning void.
  static up::Updater updater() {
    up::Settings s{{"http://127.0.0.1:9/unused"}, "key"};
    s.identifier = "vn.norvale.pms";
    s.executable = "kv-profiler";
    s.side_executables = {"node"};
    auto u = up::Updater::build(std::move(s), "0.1.26", 5);
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  fs::path root, running;
};

TEST_F(StagedBundle, OnlyTheAnnouncedNativeBundleReplacesOurs) {
  const auto native = chuong_trinh_ban_dia();
  // Starts from a valid 0.1.27 description and applies one edit, so a refused case differs from
  // the good one in a single respect.
  auto info = [](auto edit) {
    auto b = thong_tin_goi("0.1.27");
    edit(b);
    return plist_cua(b);
  };
  auto same = [](shell::BundleInfo&) {};
  // One bundle and the outcome expected of it. The announced version is separate from the plist so
  // that the two can disagree: a plist with 0.1.26 announced as 0.1.27 fails the match, while
  // 0.1.25 announced as 0.1.25 passes it and is then refused as not newer.
  struct Case {
    const char* fixture;
    std::string plist, exe, node;
    const char* announced;
    const char* error;  // nullptr: installed
  } cases[] = {
      {"good", info(same), native + "0.1.27", native, "0.1.27", nullptr},
      {"no-info-plist", "", native, native, "0.1.27", "no Contents/Info.plist"},
      {"info-plist-not-a-plist", "version=0.1.27\n", native, native, "0.1.27", "not a property list"},
      {"info-plist-not-a-dict", "<plist><string>0.1.27</string></plist>", native, native, "0.1.27", "dictionary"},
      {"another-identifier", info([](auto& b) { b.identifier = "vn.norvale.other"; }), native, native, "0.1.27",
       "another application"},
      {"replayed-running-version", info([](auto& b) { b.short_version = b.version = "0.1.26"; }), native, native,
       "0.1.27", "holds version 0.1.26, but 0.1.27 was announced"},
      {"other-than-announced", info([](auto& b) { b.short_version = b.version = "0.1.28"; }), native, native, "0.1.27",
       "but 0.1.27 was announced"},
      {"older-announced-truthfully", info([](auto& b) { b.short_version = b.version = "0.1.25"; }), native, native,
       "0.1.25", "not newer"},
      {"equal-announced-truthfully", info([](auto& b) { b.short_version = b.version = "0.1.26"; }), native, native,
       "0.1.26", "not newer"},
      {"another-executable-name", info([](auto& b) { b.executable = "other"; }), native, native, "0.1.27",
       "another executable"},
      {"executable-for-another-machine", info(same), chuong_trinh_may_khac(), native, "0.1.27",
       "kv-profiler is built for another processor"},
      {"executable-32-bit", info(same), chuong_trinh_32_bit(), native, "0.1.27", "32-bit"},
      {"script-as-executable", info(same), "#!/bin/sh\nexec true\n", native, "0.1.27", "script"},
      {"executable-empty", info(same), "", native, "0.1.27", "not a program"},
      {"node-for-another-machine", info(same), native, chuong_trinh_may_khac(), "0.1.27",
       "node is built for another processor"},
  };
  // One updater serves all cases. The good case runs first and leaves 0.1.27 in apps, but the
  // updater still counts itself as 0.1.26, which is what the not-newer cases rely on.
  auto u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A directory per case keeps files of an earlier bundle out of the next archive.
    const auto dir = root / "new" / c.fixture;
    auto archive = archive_of(ghi_goi(dir, c.plist, c.exe, c.node));
    // Taken anew for each case, because the good case has already replaced the bundle that SetUp
    // wrote.
    const auto before = snapshot(root / "apps");
    auto st = u.install(archive, running, {c.announced, "0.1.26", "http://127.0.0.1:9/a.tar.gz", "sig"});
    if (!c.error) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(doc_tep(running / "Contents/MacOS/kv-profiler"), native + "0.1.27");
      continue;
    }
    ASSERT_FALSE(st);
    // Matches a fragment, so the rest of the message can be reworded without breaking the case.
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_EQ(snapshot(root / "apps"), before) << "the running bundle changed, or staging was left";
  }
}

// Building an updater without identifier and executable succeeds; the refusal comes from install.
// The archive holds a proper 0.1.27 bundle, so the missing identity is the one thing left to
// object to.
TEST_F(StagedBundle, InstallNeedsTheBundleIdentity) {
  auto u = up::Updater::build({{"http://127.0.0.1:9/unused"}, "key"}, "0.1.26", 5);
  ASSERT_TRUE(u);
  auto archive = archive_of(
      ghi_goi(root / "new", plist_cua(thong_tin_goi("0.1.27")), chuong_trinh_ban_dia(), chuong_trinh_ban_dia()));
  const auto before = snapshot(root / "apps");
  auto st = u->install(archive, running, {"0.1.27", "0.1.26", "u", "s"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "updater: the bundle's identifier and executable are not configured");
  EXPECT_EQ(snapshot(root / "apps"), before);
}

// Feeds hand-made headers to the check against a fixed arm64 Mach-O target instead of one detected
// from the machine.
TEST(NativeHeader, MachOFilesForThisProcessor) {
  // Thin 64-bit headers are stored little-endian here: 0xfeedfacf becomes the bytes cf fa ed fe.
  auto le = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // Universal headers are big-endian whatever the processor: 0xcafebabe becomes ca fe ba be.
  auto be = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  constexpr std::uint32_t arm64 = 0x0100000c, x86_64 = 0x01000007;
  // Eight bytes of magic and count, then 20 bytes per processor: type, subtype, offset, size and
  // alignment. Two processors give 48 bytes, so the truncated case, cut at 20, ends 12 bytes into
  // the first entry.
  auto fat = [&](std::initializer_list<std::uint32_t> cpus) {
    std::string h = be(0xcafebabe) + be(std::uint32_t(cpus.size()));
    for (auto cpu : cpus) h += be(cpu) + be(0) + be(0x4000) + be(0x1000) + be(14);
    return h;
  };
  const up::ExeTarget apple_silicon{.format = up::ExeTarget::Format::MachO, .cpu_type = arm64};
  // A Java class file shares the universal magic. Its next word, 0x34, would read as 52
  // processors, and the case expects "not a program" rather than "truncated".
  struct Case {
    const char* fixture;
    std::string header;
    const char* error;
  } cases[] = {
      {"thin-arm64", le(0xfeedfacf) + le(arm64) + le(0), nullptr},
      {"thin-x86_64", le(0xfeedfacf) + le(x86_64) + le(3), "another processor"},
      {"universal-with-arm64", fat({x86_64, arm64}), nullptr},
      {"universal-without-arm64", fat({x86_64}), "no build for this processor"},
      {"universal-truncated", fat({x86_64, arm64}).substr(0, 20), "truncated"},
      {"java-class-file", be(0xcafebabe) + be(0x00000034), "not a program"},
      {"elf", chuong_trinh_ban_dia().substr(0, 64), "ELF file"},
      {"script", "#!/bin/sh\n", "script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Copied by iterators because the headers contain zero bytes, at which a C string would end.
    std::vector<std::uint8_t> h(c.header.begin(), c.header.end());
    auto st = up::check_native_header(h, apple_silicon, "kv-profiler");
    if (!c.error) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    }
  }
}

// Writes a description, parses it back and compares the fields. The pre-release version must
// survive unchanged in both version fields.
TEST(InfoPlist, WrittenFromTheManifestAndReadBack) {
  auto xml = shell::write_info_plist(thong_tin_goi("1.2.3-rc.1"));
  ASSERT_TRUE(xml) << xml.error();
  EXPECT_NE(xml->find("<string>APPL</string>"), std::string::npos);
  auto back = shell::parse_info_plist(*xml);
  ASSERT_TRUE(back) << back.error();
  const auto want = thong_tin_goi("1.2.3-rc.1");
  EXPECT_EQ(back->identifier, want.identifier);
  EXPECT_EQ(back->name, want.name);
  EXPECT_EQ(back->executable, want.executable);
  EXPECT_EQ(back->short_version, "1.2.3-rc.1");
  EXPECT_EQ(back->version, "1.2.3-rc.1");
  EXPECT_EQ(back->icon_file, "icon.icns");
  EXPECT_EQ(back->minimum_system, "10.13");
  EXPECT_EQ(back->url_schemes, std::vector<std::string>{"kestrova"});
  EXPECT_EQ(back->package_type, "APPL");

  // A field of the wrong type is an error, not an empty value.
  std::string wrong = *xml;
  wrong.replace(wrong.find("<string>1.2.3-rc.1</string>"), 28, "<integer>5</integer>");
  // Just the first of the two version entries was turned into an integer, so one badly typed field
  // is enough to refuse the whole plist.
  auto bad = shell::parse_info_plist(wrong);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("not a string"), std::string::npos) << bad.error();
}

}  // namespace

namespace {

// Checks the real build output, so the manifest and the app bundle must exist under KV_BUILD
// before this runs. Identifier, versions and URL schemes are compared with the manifest, the other
// fields with fixed values.
TEST(InfoPlist, TheBuiltBundleDescribesItsManifest) {
  auto m = shell::parse_manifest(kv_test::doc_tep(std::string(KV_BUILD) + "/ung-dung.json"));
  ASSERT_TRUE(m) << m.error();
  auto info = shell::read_info_plist(std::string(KV_BUILD) + "/Kestrova.app");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->identifier, m->identifier);
  EXPECT_EQ(info->short_version, m->version);
  EXPECT_EQ(info->version, m->version);
  EXPECT_EQ(info->executable, "kv-profiler");
  EXPECT_EQ(info->icon_file, "icon.icns");
  EXPECT_EQ(info->minimum_system, "10.13");
  EXPECT_EQ(info->url_schemes, m->deep_link_schemes);
}

}  // namespace
