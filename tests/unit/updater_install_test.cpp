// Archives are written at test time with libarchive's writer; fault archives are named for the fault.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/core/updater/install.hpp"
#include "tep_thu.hpp"

namespace fs = std::filesystem;
using shell::updater::install_bundle;

namespace {

using kv_test::doc_tep;

// One archive member. The order in the vector is the order in the archive, which matters for a
// hard link, whose target has to come earlier, and for the cases that write through a link.
struct Entry {
  std::string path;
  char kind;          // 'f' file, 'd' dir, 'l' symlink, 'h' hard link, 'c' char device, 'p' FIFO
  std::string value;  // file content or link target
  int mode = 0;       // 0: 0644 for files, 0755 for directories
};

std::vector<std::uint8_t> make_tgz(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // `out` travels as the callback's user pointer, so it must stay in place until the archive is
  // closed.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* buf, const void* data, std::size_t n) -> la_ssize_t {
        auto* v = static_cast<std::vector<std::uint8_t>*>(buf);
        v->insert(v->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + n);
        // Reporting all n bytes as taken keeps libarchive from offering the rest again.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.kind) {
      case 'f':
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size goes into the tar header, so it has to be known before archive_write_header.
        archive_entry_set_size(ae, e.value.size());
        break;
      case 'd':
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.value.c_str());
        break;
      case 'h':
        // A hard link is a regular entry with a link target and no data; its content is that of
        // the member it names.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.value.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case 'p':
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    // Zero selects the default, so an entry cannot ask for mode 0. The value may also carry the
    // setuid and setgid bits, as 04755 does in the fault cases.
    archive_entry_set_perm(ae, e.mode ? e.mode : (e.kind == 'd' ? 0755 : 0644));
    archive_write_header(a, ae);
    if (e.kind == 'f') archive_write_data(a, e.value.data(), e.value.size());
    archive_entry_free(ae);
  }
  // Closing sends the end of the tar and the remaining compressed bytes through the callback;
  // `out` is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A complete bundle of the given version, as the update archive holds it.
std::vector<Entry> bundle_entries(const std::string& top, const std::string& version) {
  // Directories precede what they hold. The hard link names its target by full archive path, so it
  // includes `top`, while the symlink is relative to its own directory: ../MacOS from
  // Contents/Resources is Contents/MacOS. The version appears in both the program and phien-ban,
  // so a mixture of two bundles can be told apart.
  return {
      {top + "/", 'd', ""},
      {top + "/Contents/", 'd', ""},
      {top + "/Contents/MacOS/", 'd', ""},
      {top + "/Contents/MacOS/kv-profiler", 'f', "exe " + version, 0755},
      {top + "/Contents/MacOS/node", 'h', top + "/Contents/MacOS/kv-profiler"},
      {top + "/Contents/phien-ban", 'f', version},
      {top + "/Contents/Resources/", 'd', ""},
      {top + "/Contents/Resources/bin", 'l', "../MacOS"},
  };
}

// Everything under `root`: path -> type, mode and content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Sorted by path, so two snapshots compare equal whatever order the directory was read in.
  // Owners and times are not recorded.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    // lstat describes a link itself, and the iterator does not descend through directory links, so
    // bin is recorded as a link and not as a second copy of MacOS.
    lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += " " + doc_tep(it->path());
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path()).string();
    out[it->path().lexically_relative(root).string()] = v;
  }
  return out;
}

// The bundle and a separate `outside` directory share one root, so a single snapshot of root shows
// both damage to the old bundle and writes that escaped it.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kv-install-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    root = tmpl;
    apps = root / "apps";
    bundle = apps / "Kestrova.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(root / "outside");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the test body runs.
    std::ofstream(root / "outside/secret") << "secret";
    std::ofstream(bundle / "Contents/MacOS/kv-profiler") << "exe 0.1.26";
    std::ofstream(bundle / "Contents/phien-ban") << "0.1.26";
  }
  void TearDown() override {
    std::error_code ec;
    // NotWritableLocationFailsClearly takes write permission from apps, which would stop
    // remove_all from emptying it.
    fs::permissions(apps, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  std::string version_at_bundle() { return doc_tep(bundle / "Contents/phien-ban"); }
  // Program and version file must agree: phien-ban at 0.1.27 beside "exe 0.1.26" is a
  // half-finished swap and gives false. A missing file reads as empty and also gives false. Either
  // version passes, so the check holds on both sides of the swap.
  bool complete_bundle_at_path() {
    auto v = version_at_bundle();
    return (v == "0.1.26" || v == "0.1.27") && doc_tep(bundle / "Contents/MacOS/kv-profiler") == "exe " + v;
  }

  fs::path root, apps, bundle;
};

TEST_F(UpdaterInstall, GoodArchiveReplacesBundle) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  } cases[] = {
      {"plain", bundle_entries("Kestrova.app", "0.1.27")},
      {"entries under ./",
       [] {
         auto e = bundle_entries("./Kestrova.app", "0.1.27");
         // Puts the archive's own root directory in front, which must not be counted as a second
         // top-level entry.
         e.insert(e.begin(), {"./", 'd', ""});
         return e;
       }()},
      {"bundle under another name", bundle_entries("Ban-Moi.app", "0.1.27")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = install_bundle(make_tgz(c.entries), bundle);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(version_at_bundle(), "0.1.27");
    EXPECT_EQ(fs::status(bundle / "Contents/MacOS/kv-profiler").permissions() & fs::perms::all, fs::perms(0755));
    // This path goes through the bin symlink and then the node hard link, so both must have been
    // installed for the program's text to come back.
    EXPECT_EQ(doc_tep(bundle / "Contents/Resources/bin/node"), "exe 0.1.27");
    // Two names for one file, kv-profiler and node; a copy would have a count of 1.
    EXPECT_EQ(fs::hard_link_count(bundle / "Contents/MacOS/node"), 2u);
    std::vector<std::string> in_apps;
    for (const auto& e : fs::directory_iterator(apps)) in_apps.push_back(e.path().filename().string());
    EXPECT_EQ(in_apps, std::vector<std::string>{"Kestrova.app"}) << "old bundle or staging left behind";
    EXPECT_EQ(doc_tep(root / "outside/secret"), "secret");
    // An install changes the bundle, so each case needs a new 0.1.26 one. GoogleTest's own
    // TearDown removes the tree made after the last case.
    TearDown();
    SetUp();
  }
}

// Group and world write never reach the disk, whatever the archive says; the rest of the
// release's bits stay.
TEST_F(UpdaterInstall, ModesLoseGroupAndWorldWrite) {
  // The installed mode is the archive's with bits 022 cleared: 0777 becomes 0755, 0620 becomes
  // 0600, and 0444 has nothing to lose.
  struct {
    const char* path;
    char kind;
    int in_archive, installed;
  } cases[] = {
      {"", 'd', 0777, 0755},
      {"Contents/MacOS", 'd', 0777, 0755},
      {"Contents/MacOS/kv-profiler", 'f', 0777, 0755},
      {"Contents/Resources", 'd', 0775, 0755},
      {"Contents/phien-ban", 'f', 0666, 0644},
      {"Contents/rieng", 'f', 0620, 0600},
      {"Contents/chi-doc", 'f', 0444, 0444},
  };
  auto entries = bundle_entries("Kestrova.app", "0.1.27");
  entries.push_back({"Kestrova.app/Contents/rieng", 'f', "r"});
  entries.push_back({"Kestrova.app/Contents/chi-doc", 'f', "c"});
  for (auto& e : entries)
    for (const auto& c : cases) {
      // Directory members end in a slash in the archive, so "Contents/MacOS" has to match
      // "Kestrova.app/Contents/MacOS/", and the empty path matches "Kestrova.app/", the bundle
      // itself.
      const std::string name = *c.path ? "Kestrova.app/" + std::string(c.path) : "Kestrova.app";
      if (e.path == name + (c.kind == 'd' ? "/" : "")) e.mode = c.in_archive;
    }
  auto st = install_bundle(make_tgz(entries), bundle);
  ASSERT_TRUE(st) << st.error();
  for (const auto& c : cases) {
    struct stat got;
    ASSERT_EQ(::lstat((bundle / c.path).c_str(), &got), 0) << c.path;
    EXPECT_EQ(got.st_mode & 07777, unsigned(c.installed)) << "'" << c.path << "' from " << std::oct << c.in_archive;
  }
}

TEST_F(UpdaterInstall, FaultArchivesAreRefused) {
  // The fault follows a complete, valid bundle, so the refusal can be put down to the added
  // entries and not to something lacking.
  auto with_good = [](std::vector<Entry> extra) {
    auto e = bundle_entries("Kestrova.app", "0.1.27");
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  std::string outside = (root / "outside").string();
  // The shallow link shows why targets cannot be judged by their text. As text, here/../.. from
  // Contents ends at Kestrova.app, which is inside. But `here` points to Contents itself, so the
  // two steps up lead to the staging directory, outside the bundle.
  struct Case {
    const char* fixture;
    std::vector<std::uint8_t> archive;
    // Part of the expected message. An empty string is found in any message, so those cases
    // require just a refusal.
    const char* error_has;
  } cases[] = {
      {"dotdot-entry", make_tgz(with_good({{"Kestrova.app/../../outside/pwned", 'f', "x"}})), "'..'"},
      {"absolute-path", make_tgz(with_good({{outside + "/pwned", 'f', "x"}})), "absolute path"},
      {"link-escaping-staging",
       make_tgz(with_good(
           {{"Kestrova.app/Contents/evil", 'l', "../../../outside"}, {"Kestrova.app/Contents/evil/pwned", 'f', "x"}})),
       "outside the bundle"},
      {"link-to-staging-root", make_tgz(with_good({{"Kestrova.app/up", 'l', ".."}})), "outside the bundle"},
      {"link-absolute", make_tgz(with_good({{"Kestrova.app/evil", 'l', outside}})), "outside the bundle"},
      {"link-escaping-through-shallow-link",
       make_tgz(
           with_good({{"Kestrova.app/Contents/here", 'l', "."}, {"Kestrova.app/Contents/evil", 'l', "here/../.."}})),
       "outside the bundle"},
      {"write-through-link",
       make_tgz(
           with_good({{"Kestrova.app/Contents/m", 'l', "MacOS"}, {"Kestrova.app/Contents/m/kv-profiler", 'f', "x"}})),
       "symlink"},
      {"hardlink-escaping-staging", make_tgz(with_good({{"Kestrova.app/h", 'h', outside + "/secret"}})), "hard link"},
      {"hardlink-to-unknown-file", make_tgz(with_good({{"Kestrova.app/h", 'h', "outside/secret"}})), "hard link"},
      {"device-entry", make_tgz(with_good({{"Kestrova.app/null", 'c', ""}})), "device"},
      {"fifo-entry", make_tgz(with_good({{"Kestrova.app/fifo", 'p', ""}})), "FIFO"},
      {"setuid", make_tgz(with_good({{"Kestrova.app/Contents/MacOS/root-shell", 'f', "x", 04755}})), "setuid"},
      {"setgid-directory", make_tgz(with_good({{"Kestrova.app/shared/", 'd', "", 02775}})), "setuid/setgid"},
      {"two-bundles", make_tgz([] {
         auto e = bundle_entries("Kestrova.app", "0.1.27");
         auto b = bundle_entries("Other.app", "0.1.27");
         e.insert(e.end(), b.begin(), b.end());
         return e;
       }()),
       "more than one"},
      {"file-beside-bundle", make_tgz(with_good({{"README", 'f', "x"}})), "more than one"},
      {"no-bundle", make_tgz({{"Contents/phien-ban", 'f', "0.1.27"}}), "not an application bundle"},
      {"bundle-is-a-file", make_tgz({{"Kestrova.app", 'f', "x"}}), "not a directory"},
      {"bundle-is-a-link", make_tgz({{"Kestrova.app", 'l', "."}}), "not a directory"},
      {"empty-archive", make_tgz({}), "no application bundle"},
      {"not-gzip", std::vector<std::uint8_t>(1000, 'x'), ""},
      {"truncated",
       [&] {
         std::string noise;
         // Unsigned arithmetic wraps, giving a fixed sequence whose top bytes barely compress. The
         // large file therefore fills most of the archive.
         for (unsigned x = 1; noise.size() < 200000; x = x * 1103515245 + 12345) noise += char(x >> 24);
         auto a = make_tgz(with_good({{"Kestrova.app/Contents/big", 'f', noise}}));
         // Half the length falls inside that large file, so the stream breaks off after the valid
         // bundle's entries.
         a.resize(a.size() / 2);
         return a;
       }(),
       ""},
  };
  // One snapshot serves all cases: each refusal must leave the tree as it was, so the fixture is
  // not rebuilt between them.
  auto before = snapshot(root);
  for (const auto& c : cases) {
    auto st = install_bundle(c.archive, bundle);
    ASSERT_FALSE(st) << c.fixture;
    EXPECT_NE(st.error().find(c.error_has), std::string::npos) << c.fixture << ": " << st.error();
    // The snapshot covers apps too, so a staging directory left there would also fail this.
    EXPECT_EQ(snapshot(root), before) << c.fixture << ": something changed outside the staging directory";
  }
}

TEST_F(UpdaterInstall, StagedCheckJudgesTheNewBundleBeforeAnythingChanges) {
  auto before = snapshot(root);
  fs::path seen;
  std::string version_seen;
  auto st = install_bundle(make_tgz(bundle_entries("Ban-Moi.app", "0.1.27")), bundle, nullptr,
                           [&](const fs::path& staged) -> shell::Status {
                             // The path and version are copied out here because the refusal
                             // removes the staged bundle before install_bundle returns.
                             seen = staged;
                             version_seen = doc_tep(staged / "Contents/phien-ban");
                             EXPECT_TRUE(complete_bundle_at_path());
                             return shell::fail("refused by the check");
                           });
  ASSERT_FALSE(st);
  // The check's own message must reach the caller unaltered.
  EXPECT_EQ(st.error(), "refused by the check");
  // In staging the bundle still has its name from the archive; the target's name applies once it
  // is installed.
  EXPECT_EQ(seen.filename(), "Ban-Moi.app");
  EXPECT_EQ(version_seen, "0.1.27");
  EXPECT_EQ(snapshot(root), before);
}

TEST_F(UpdaterInstall, FailureAtEachSwapStepKeepsOldBundle) {
  auto archive = make_tgz(bundle_entries("Kestrova.app", "0.1.27"));
  auto before = snapshot(root);
  // Each name is a step announced to the hook, and a failure returned there stands for that step
  // failing.
  for (const char* failing : {"staging", "extract", "check", "sync", "exchange", "commit"}) {
    std::vector<std::string> seen;
    auto st = install_bundle(archive, bundle, [&](std::string_view step) -> shell::Status {
      seen.emplace_back(step);
      EXPECT_TRUE(complete_bundle_at_path()) << "before " << step;
      if (step == failing) return shell::fail("injected");
      return {};
    });
    ASSERT_FALSE(st) << failing;
    // The failing step must be the last one announced: nothing further may be started after a
    // failure.
    EXPECT_EQ(seen.back(), failing);
    EXPECT_EQ(st.error(), "injected");
    // Holds for the late steps as well, so whatever had been done by then must be undone, and the
    // next round can reuse the same bundle and archive.
    EXPECT_EQ(snapshot(root), before) << failing << ": old bundle changed or staging left";
  }
}

TEST_F(UpdaterInstall, OldBundleLeftoverIsSweptByNextInstall) {
  auto fail_removal = [](std::string_view step) -> shell::Status {
    // Only the removal of the old bundle fails. By then the new one is in place, so the install
    // below still counts as a success.
    return step == "remove-old" ? shell::fail("injected") : shell::Status{};
  };
  ASSERT_TRUE(install_bundle(make_tgz(bundle_entries("Kestrova.app", "0.1.27")), bundle, fail_removal));
  EXPECT_EQ(version_at_bundle(), "0.1.27");
  auto entries_in_apps = [&] {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(apps), fs::directory_iterator()));
  };
  EXPECT_EQ(entries_in_apps(), 2u) << "the old bundle should remain in its staging directory";

  auto st = install_bundle(make_tgz(bundle_entries("Kestrova.app", "0.1.28")), bundle);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(version_at_bundle(), "0.1.28");
  // Back from two entries to one: the second install removed its own old bundle and also the
  // directory left by the first.
  EXPECT_EQ(entries_in_apps(), 1u);
}

TEST_F(UpdaterInstall, NotWritableLocationFailsClearly) {
  // mkdtemp makes the directory for its owner alone. After the child changes user it could not
  // even reach apps, and the failure would be a different one.
  fs::permissions(root, fs::perms(0755));
  fs::permissions(apps, fs::perms(0555));
  auto archive = make_tgz(bundle_entries("Kestrova.app", "0.1.27"));
  // Taken after the mode changes, since modes are part of the snapshot.
  auto before = snapshot(root);
  // root may write anywhere; drop to an ordinary user in a child for the check.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Status 2 sets a failed change of user apart from a wrong result, which is 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto st = install_bundle(archive, bundle);
    // _exit ends the child without running the exit handlers or flushing the buffers it copied
    // from the test process. The verdict travels in the exit status, as the child's own assertions
    // would not reach the parent.
    _exit(!st && st.error().find("not writable") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(snapshot(root), before);
}

}  // namespace
