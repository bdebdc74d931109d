// Starting at login on Linux: the XDG autostart entry read with the user's directory
// first, then each system directory, written and removed, over directories of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/core/login/xdg_autostart.hpp"
#include "shell/core/updater/install.hpp"
#include "tep_thu.hpp"

namespace fs = std::filesystem;
namespace xdg = shell::xdg;
using kv_test::doc_tep;
using kv_test::ghi_tep;
using shell::LoginItemState;

namespace {

// The file name has to be the id given to Autostart in tu() plus ".desktop". With any other name,
// the entries dat() lays down would not be the ones read() looks up.
const std::string kTen = "vn.norvale.pms.desktop";

// Each test works in its own tree under /tmp, and tu() builds a new Autostart for each call, so
// one step's result reaches the next through the files on disk and not through an object.
class TuKhoiDong : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and goc is set
    // from it only afterwards.
    char mau[] = "/tmp/kv-tu-khoi-dong-XXXXXX";
    ASSERT_NE(::mkdtemp(mau), nullptr);
    goc = mau;
    exe = goc / "Kestrova.app" / "Contents" / "MacOS" / "kv-profiler";
    // The user's directory comes first, then two system directories in order of precedence. These
    // are only paths: nothing is created here, so a test that lays out no entry starts with the
    // directories missing.
    dirs = {goc / "cau-hinh", {goc / "he-thong-1", goc / "he-thong-2"}};
  }
  void TearDown() override {
    std::error_code ec;
    // UnwritableDirectoryIsRefusedClearly can leave this directory without owner write, and
    // remove_all could not then delete the entry in it. Where the directory does not exist, the
    // error lands in ec and is ignored.
    fs::permissions(goc / "cau-hinh" / "autostart", fs::perms::owner_all, ec);
    fs::remove_all(goc, ec);
  }
  // dirs and exe are read at the moment of the call, so a test that assigns a new exe gets it from
  // the next tu().
  xdg::Autostart tu() const { return xdg::Autostart(dirs, "vn.norvale.pms", "Kestrova", exe); }
  void dat(const fs::path& dir, const std::string& text) const {
    fs::create_directories(dir / "autostart");
    ghi_tep(dir / "autostart" / kTen, text);
  }

  fs::path goc, exe;
  xdg::Dirs dirs;
};

// The extra text lands after Exec and so still inside [Desktop Entry]; it must bring its own
// newline. For example, muc("/opt/kv", "Hidden=true\n") ends with the lines Exec=/opt/kv and
// Hidden=true.
std::string muc(const std::string& exec, const std::string& them = "") {
  return "[Desktop Entry]\nType=Application\nName=Kestrova\nExec=" + exec + "\n" + them;
}

// In the expected states the first flag is true when a login would start the program, the second
// when its command carries --login-hidden, and the string says which rule decided.
TEST_F(TuKhoiDong, DirectoryStatesReadAsTheSessionWouldStartThem) {
  const std::string cua_ta = muc("\"/opt/kv\" --login-hidden");
  struct {
    const char* ten;
    // Stored and run later by the loop, after the directories are emptied, so building the table
    // writes nothing.
    std::function<void()> dung;  // lays out the directories
    LoginItemState muon;
  } cases[] = {
      {"none", [] {}, {false, false, "off"}},
      {"the user's entry, shown", [&] { dat(dirs.config_home, muc("/opt/kv")); }, {true, false, "on"}},
      {"the user's entry, hidden", [&] { dat(dirs.config_home, cua_ta); }, {true, true, "on"}},
      {"the user's entry, Hidden=true",
       [&] { dat(dirs.config_home, muc("/opt/kv", "Hidden=true\n")); },
       {false, false, "disabled"}},
      {"a system entry alone", [&] { dat(dirs.config_dirs[1], cua_ta); }, {true, true, "system"}},
      {"a system entry overridden by the user's Hidden=true",
       [&] {
         // The system entry alone would read as {true, true, "system"}. The user's file of the
         // same name replaces it whole, so its Hidden=true gives "disabled" and nothing of the
         // system entry shows through.
         dat(dirs.config_dirs[0], cua_ta);
         dat(dirs.config_home, muc("/opt/kv", "Hidden=true\n"));
       },
       {false, false, "disabled"}},
      {"a system Hidden=true overridden by the user's entry",
       [&] {
         dat(dirs.config_dirs[0], muc("/opt/kv", "Hidden=true\n"));
         dat(dirs.config_home, muc("/opt/kv"));
       },
       {true, false, "on"}},
      {"the first system directory overrides the next",
       [&] {
         // The search ends at the first directory holding the file, even when that file says
         // Hidden=true; the valid entry in the second directory does not count.
         dat(dirs.config_dirs[0], muc("/opt/kv", "Hidden=true\n"));
         dat(dirs.config_dirs[1], cua_ta);
       },
       {false, false, "disabled"}},
      {"malformed: no group", [&] { dat(dirs.config_home, "Exec=/opt/kv\n"); }, {false, false, "malformed"}},
      {"malformed: another group first",
       [&] { dat(dirs.config_home, "[Other]\nA=b\n[Desktop Entry]\nType=Application\nExec=/opt/kv\n"); },
       {false, false, "malformed"}},
      {"malformed: no Exec",
       [&] { dat(dirs.config_home, "[Desktop Entry]\nType=Application\nName=K\n"); },
       {false, false, "malformed"}},
      {"malformed: an unclosed quote",
       [&] { dat(dirs.config_home, muc("\"/opt/kv --login-hidden")); },
       {false, false, "malformed"}},
      {"malformed: a stray line",
       [&] { dat(dirs.config_home, muc("/opt/kv", "just words\n")); },
       {false, false, "malformed"}},
      {"malformed: not UTF-8",
       [&] { dat(dirs.config_home, muc("/opt/kv", "Name[vi]=\xff\xfe\n")); },
       {false, false, "malformed"}},
      {"malformed: Hidden neither true nor false",
       [&] { dat(dirs.config_home, muc("/opt/kv", "Hidden=yes\n")); },
       {false, false, "malformed"}},
      {"a malformed user's entry hides a good system one",
       [&] {
         // A broken user's file is not skipped in favour of the system's: precedence is settled by
         // the file's presence, before its content is judged.
         dat(dirs.config_dirs[0], cua_ta);
         dat(dirs.config_home, "garbage");
       },
       {false, false, "malformed"}},
      {"the argument only as a separate word",
       [&] { dat(dirs.config_home, muc("/opt/kv --login-hidden-not")); },
       {true, false, "on"}},
      {"comments, blank lines, spaces round =, other groups after",
       [&] {
         // The %u between program and argument must not hide --login-hidden, and the later group's
         // Exec must not replace the first. If /bin/false were taken, the second flag would be
         // false.
         dat(dirs.config_home,
             "# mine\n\n[Desktop Entry]\nType = Application\nExec = /opt/kv %u --login-hidden\n"
             "[Desktop Action x]\nExec=/bin/false\n");
       },
       {true, true, "on"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ten);
    std::error_code ec;
    // All cases share one fixture. A user's entry left by an earlier case would override the
    // system entries a later one lays out.
    for (const auto& d : {dirs.config_home, dirs.config_dirs[0], dirs.config_dirs[1]}) fs::remove_all(d, ec);
    c.dung();
    auto r = tu().read();
    // A malformed entry is still a successful read with its own status, so an error fails any case
    // in the table.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.muon) << r->status;
  }
}

// The three calls act on the same file in turn: written with the argument, rewritten without it,
// then removed.
TEST_F(TuKhoiDong, TurningOnWritesAValidEntryThatStartsThisProgramHidden) {
  auto r = tu().set(true, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginItemState{true, true, "on"}));
  auto tep = dirs.config_home / "autostart" / kTen;
  // Needs desktop-file-validate on the PATH; without it chay_lenh does not return 0 and the test
  // fails.
  EXPECT_EQ(kv_test::chay_lenh({"desktop-file-validate", tep.string()}), 0) << doc_tep(tep);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tep.parent_path()), fs::directory_iterator()), 1);

  r = tu().set(true, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginItemState{true, false, "on"}));
  auto keys = xdg::parse_entry(doc_tep(tep));
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // Without the hidden flag, Exec must split into exactly one word, the program's path.
  EXPECT_EQ(xdg::split_exec(keys->at("Exec")).value(), std::vector<std::string>{exe.string()});

  // The second argument is true on purpose: with the entry turned off, the state must still report
  // false for it.
  r = tu().set(false, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginItemState{false, false, "off"}));
  EXPECT_FALSE(fs::exists(tep)) << "turning off removes the entry";
}

// Deleting the user's file would let the system entry take effect again, so turning off has to
// leave a user's entry with Hidden=true in front of it.
TEST_F(TuKhoiDong, TurningOffOverAnAdministratorsEntryMarksTheUsersHidden) {
  dat(dirs.config_dirs[0], muc("/opt/kv"));
  auto r = tu().set(false, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginItemState{false, false, "disabled"}));
  auto tep = dirs.config_home / "autostart" / kTen;
  EXPECT_EQ(xdg::parse_entry(doc_tep(tep)).value().at("Hidden"), "true");
  EXPECT_EQ(kv_test::chay_lenh({"desktop-file-validate", tep.string()}), 0) << doc_tep(tep);
  EXPECT_TRUE(fs::exists(dirs.config_dirs[0] / "autostart" / kTen)) << "the system's entry is left alone";

  // Turning on must also drop the Hidden=true written above, or the state would stay "disabled".
  r = tu().set(true, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginItemState{true, true, "on"}));
}

TEST_F(TuKhoiDong, MalformedUsersEntryIsReplacedWhenTurnedOn) {
  dat(dirs.config_home, "garbage");
  auto r = tu().set(true, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (LoginItemState{true, false, "on"}));
}

TEST_F(TuKhoiDong, UnwritableDirectoryIsRefusedClearly) {
  // Root writes through any mode: a file where the directory should be stops everyone.
  fs::create_directories(dirs.config_home);
  ghi_tep(dirs.config_home / "autostart", "not a directory");
  auto r = tu().set(true, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("the autostart entry cannot be written in " + (dirs.config_home / "autostart").string()),
            std::string::npos)
      << r.error();
  // The same obstacle that makes set() fail reads as no entry at all, hence "off" and not an
  // error.
  EXPECT_EQ(tu().read().value(), (LoginItemState{false, false, "off"}));

  // Mode bits do not stop root, so this half can only be checked as an ordinary user.
  if (::geteuid() != 0) {
    fs::remove(dirs.config_home / "autostart");
    dat(dirs.config_home, muc("/opt/kv"));
    // Read and search stay, so the entry can still be read; removing a file needs write permission
    // on its directory, so set() must fail.
    fs::permissions(dirs.config_home / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
    auto off = tu().set(false, false);
    ASSERT_FALSE(off.has_value());
    EXPECT_NE(off.error().find("cannot be removed"), std::string::npos) << off.error();
    EXPECT_EQ(tu().read().value(), (LoginItemState{true, false, "on"})) << "the refusal changed nothing";
  }
}

TEST_F(TuKhoiDong, ProgramPathsWithSpecialCharactersSurviveTheEntry) {
  // Each name holds a character that means something in an Exec line. Written raw, "100%u" would
  // end in a field code, and a quote, dollar, backtick or backslash would break the quoting.
  // Parsing and splitting must give back the exact path.
  for (std::string ten : {"a b", "quote\"s", "dollar$HOME", "back\\slash", "100%u", "tick`x`", "semi;colon"}) {
    SCOPED_TRACE(ten);
    exe = goc / ten / "kv-profiler";
    ASSERT_TRUE(tu().set(true, true).has_value());
    auto tep = dirs.config_home / "autostart" / kTen;
    EXPECT_EQ(kv_test::chay_lenh({"desktop-file-validate", tep.string()}), 0) << doc_tep(tep);
    auto keys = xdg::parse_entry(doc_tep(tep));
    ASSERT_TRUE(keys.has_value()) << keys.error();
    EXPECT_EQ(xdg::split_exec(keys->at("Exec")).value(), (std::vector<std::string>{exe.string(), "--login-hidden"}));
  }
}

// Null and empty variables both give the defaults. Relative and empty elements are dropped, so
// "rel:/b::" leaves just /b, and a relative config_home falls back to /h/.config. Without a home
// the user's directory is empty.
TEST(TuKhoiDongMoiTruong, DirectoriesAndHiddenLaunch) {
  struct {
    const char *home, *config_home, *config_dirs;
    std::string muon_home;
    std::vector<fs::path> muon_dirs;
  } cases[] = {
      {"/h", nullptr, nullptr, "/h/.config", {"/etc/xdg"}},
      {"/h", "", "", "/h/.config", {"/etc/xdg"}},
      {"/h", "/c", "/a:/b", "/c", {"/a", "/b"}},
      {"/h", "rel", "rel:/b::", "/h/.config", {"/b"}},
      {nullptr, nullptr, nullptr, "", {"/etc/xdg"}},
  };
  for (auto& c : cases) {
    auto d = xdg::dirs_from(c.home, c.config_home, c.config_dirs);
    EXPECT_EQ(d.config_home.string(), c.muon_home);
    EXPECT_EQ(d.config_dirs, c.muon_dirs);
  }
  // With no user's directory, read() must report an error and not pass it off as "off".
  EXPECT_FALSE(xdg::Autostart(xdg::dirs_from(nullptr, nullptr, nullptr), "x", "X", "/x").read().has_value());

  EXPECT_FALSE(shell::hidden_launch({"/x/kv-profiler"}));
  EXPECT_FALSE(shell::hidden_launch({"--login-hidden"})) << "argv[0] is the program";
  EXPECT_FALSE(shell::hidden_launch({"/x/kv-profiler", "kestrova://open", "--login-hiddenx"}));
  EXPECT_TRUE(shell::hidden_launch({"/x/kv-profiler", "--login-hidden"}));
}

// The updater swaps the bundle's directory in place: the entry's program is the new one.
TEST_F(TuKhoiDong, BundleSwapKeepsTheEntrysProgramWorking) {
  auto viet_ban = [](const fs::path& app, const std::string& ban) {
    fs::create_directories(app / "Contents" / "MacOS");
    auto p = app / "Contents" / "MacOS" / "kv-profiler";
    ghi_tep(p, "#!/bin/sh\necho " + ban + " \"$@\" > \"$KV_RA\"\n");
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  };
  viet_ban(goc / "Kestrova.app", "0.1.26");
  ASSERT_TRUE(tu().set(true, true).has_value());
  // The first callback fills the staging directory and returns the bundle's name within it; the
  // second lets each step proceed.
  auto st = shell::updater::install_staged(
      goc / "Kestrova.app",
      [&](const fs::path& staging) -> shell::Result<std::string> {
        viet_ban(staging / "Kestrova.app", "0.1.27");
        return "Kestrova.app";
      },
      [](std::string_view) -> shell::Status { return {}; });
  ASSERT_TRUE(st.has_value()) << st.error();

  EXPECT_EQ(tu().read().value(), (LoginItemState{true, true, "on"}));
  auto keys = xdg::parse_entry(doc_tep(dirs.config_home / "autostart" / kTen));
  ASSERT_TRUE(keys.has_value());
  auto args = xdg::split_exec(keys->at("Exec")).value();
  // Must be set before the launch, since chay_lenh passes this process's environment to the
  // program.
  ASSERT_EQ(::setenv("KV_RA", (goc / "ra.txt").c_str(), 1), 0);
  EXPECT_EQ(kv_test::chay_lenh(args), 0);
  ::unsetenv("KV_RA");
  // The version shows that the path in the entry now leads to the new program; the argument shows
  // that the entry survived the swap.
  EXPECT_EQ(doc_tep(goc / "ra.txt"), "0.1.27 --login-hidden\n");
}

}  // namespace
