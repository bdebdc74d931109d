// Patch sets made by the release tool, served by a real loopback server, signed by the real
// minisign, and installed over the previous bundle; each must leave exactly what the
// full archive would have left, and each fault must leave the old bundle for the archive.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "goi_thu.hpp"
#include "may_chu_thu.hpp"
#include "shell/core/fd.hpp"
#include "shell/core/updater/beneath.hpp"
#include "shell/core/updater/patch.hpp"
#include "shell/core/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = shell::updater;
using namespace kv_test;
using json = nlohmann::json;

// Every entry under root: its mode, and a file's content or a link's target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are relative to root, so trees in different directories can be compared directly. Times
  // and owners are not recorded, because a patched bundle and an unpacked one may differ in them.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += " " + doc_tep(it->path());
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(it->path()).string();
    out[it->path().lexically_relative(root).string()] = v;
  }
  return out;
}

// Text that changes a little between releases, large enough for a patch to pay.
std::string trang(int ban) {
  // The 4000 lines come to about 119 kB and are the same for any `ban`; trang(1) and trang(2)
  // differ in one character of the final comment.
  std::string s;
  for (int i = 0; i < 4000; ++i) s += "<p data-i=\"" + std::to_string(i) + "\">Kestrova</p>\n";
  return s + "<!-- ban " + std::to_string(ban) + " -->\n";
}

// The previous release: programs, Info.plist, pages, the runner's modules and a link.
fs::path ghi_ban_cu(const fs::path& dir) {
  const auto exe = chuong_trinh_ban_dia();
  // The version text is appended to the program's bytes, so that executables of different releases
  // differ while sharing nearly all their content.
  auto goi = ghi_goi(dir, plist_cua(thong_tin_goi("1.4.2")), exe + "1.4.2", exe);
  fs::create_directories(goi / "Contents/Resources/trang");
  fs::create_directories(goi / "Contents/Resources/may-chay/node_modules/ws");
  fs::create_directories(goi / "Contents/Resources/may-chay/src");
  ghi_tep(goi / "Contents/Resources/may-chay/src/index.js", "require('ws');\n");
  ghi_tep(goi / "Contents/Resources/trang/index.html", trang(1));
  ghi_tep(goi / "Contents/Resources/trang/app.js", "console.log('app');\n");
  ghi_tep(goi / "Contents/Resources/may-chay/node_modules/ws/index.js", "module.exports = {};\n");
  // The target is relative to Resources, where the link lies, so the bundle can be copied or moved
  // and the link still works.
  fs::create_symlink("trang/index.html", goi / "Contents/Resources/chinh.html");
  return goi;
}

// The temporary directory and the key pairs are made once for the suite, because each release
// needs signing and the keys never change. A test builds or copies a Release, serves it with a
// local server, describes it with update_for and hands that to an Updater.
class UpdaterPatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path d = dir_->path;
    // The keys must exist before the public key is read on the next line. A failure is recorded in
    // buoc_, and SetUp then fails each test with that reason.
    buoc_.hai_khoa(d);
    pubkey_ = base64(doc_tep(d / "key.pub"));
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_EQ(buoc_.loi, "") << "the suite's shared set-up failed"; }

  static up::Updater updater(std::uint64_t max_download = up::kDefaultMaxDownload, std::uint64_t stall = 30) {
    // The tests build the Update themselves and pass it to the updater, so this address is never
    // asked for an update list.
    up::Settings s{{"http://127.0.0.1:9/unused"}, pubkey_};
    s.identifier = "vn.norvale.pms";
    s.executable = "kv-profiler";
    s.side_executables = {"node"};
    s.max_download = max_download;
    s.patch_stall_seconds = stall;
    // The updater believes it runs 1.4.2, the version written by ghi_ban_cu and named as `from` in
    // the patch manifests.
    auto u = up::Updater::build(std::move(s), "1.4.2", 20);
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  // Signs with "key", which the updater accepts, or with "other", which it must refuse. The
  // signature file is overwritten on each call, so an edited manifest can be signed again.
  static std::string sign(const fs::path& file, const char* key = "key") {
    const fs::path sig = file.string() + ".minisig";
    // EXPECT and not ASSERT, because an ASSERT may only be used in a function that returns void.
    EXPECT_EQ(chay_lenh({"minisign", "-S", "-s", dir_->path / (std::string(key) + ".sec"), "-m", file, "-x", sig}), 0);
    return doc_tep(sig);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string pubkey_;
  static inline BuocChung buoc_;
};

// A release made by the release tool (tools/phat-hanh.sh --goi, with the client's own kv-bundle):
// the previous version published, then the new one with its archive and its patch set from the
// previous. `installed` is a second copy of the previous release, the one the client runs.
struct Release {
  // All five paths must lie below the directory given to make_release, since copy_release moves
  // them by their relative part. `installed` is the bundle under test, `fresh` the expected
  // result, and `ra` the output of the release tool, with `objects` and `manifest` inside it.
  fs::path installed, fresh, ra, objects, manifest;
  std::string archive_sig, manifest_sig;
  // The manifest as first released. It is not parsed again when a case edits the file, so object
  // names and sizes taken from here stay the original ones.
  up::PatchManifest m;
};

// The base address handed to the release tool. Nothing is fetched from it, because update_for
// builds its addresses from the running server.
constexpr const char* kGoc = "http://127.0.0.1:1";

// `both`, where given, is made to the previous release as well as to the new one.
Release make_release(const fs::path& d, const std::function<void(const fs::path&)>& change, const fs::path& keys,
                     const std::function<void(const fs::path&)>& both = {}) {
  Release r;
  r.installed = ghi_ban_cu(d / "installed");
  const auto cu = ghi_ban_cu(d / "old");
  r.fresh = ghi_ban_cu(d / "new");
  if (both)
    for (const auto& g : {r.installed, cu, r.fresh}) both(g);
  ghi_tep(r.fresh / "Contents/Info.plist", plist_cua(thong_tin_goi("1.5.0")));
  change(r.fresh);
  r.ra = d / "ra";
  for (const auto& [goi, ban] : {std::pair{cu, "1.4.2"}, std::pair{r.fresh, "1.5.0"}}) {
    const std::string lenh = "KV_CONG_CU_GOI=" KV_BUILD "/shell/kv-bundle KV_KHOA_BI_MAT='" + (keys / "key.sec").string() +
                             "' KV_KHOA_CONG_KHAI='" + (keys / "key.pub").string() + "' " KV_NGUON
                             "/tools/phat-hanh.sh --goi '" + goi.string() + "' " + ban + " '" + r.ra.string() +
                             "' " + kGoc + " >/dev/null";
    EXPECT_EQ(chay_lenh({"sh", "-c", lenh}), 0) << lenh;
  }
  auto latest = json::parse(doc_tep(r.ra / "latest.json"), nullptr, false);
  const auto& p = latest["platforms"]["linux-" + up::default_arch()];
  r.archive_sig = p.value("signature", "");
  r.manifest_sig = p["patches"]["1.4.2"].value("signature", "");
  r.objects = r.ra / "va";
  r.manifest = r.objects / "Kestrova-1.5.0-tu-1.4.2.json";
  auto m = up::parse_patch_manifest(doc_tep(r.manifest), {up::kDefaultMaxDownload});
  EXPECT_TRUE(m) << m.error();
  if (m) r.m = *m;
  return r;
}

// The same release copied to `to`, for a case to spoil.
Release copy_release(const Release& r, const fs::path& from, const fs::path& to) {
  // -a keeps modes and symlinks, which the snapshots compare. The trailing "/." copies the
  // contents of `from` into the existing `to`, not the directory itself.
  EXPECT_EQ(chay_lenh({"cp", "-a", (from / ".").string(), to.string()}), 0);
  Release c = r;
  // With `from` as /tmp/a and `to` as /tmp/b, /tmp/a/ra/va becomes /tmp/b/ra/va. A path missing
  // from this list would still point into the shared release, and a fault would spoil it for later
  // cases.
  for (fs::path* p : {&c.installed, &c.fresh, &c.ra, &c.objects, &c.manifest}) *p = to / p->lexically_relative(from);
  return c;
}

json routes_for(const Release& r, const fs::path&) {
  json routes = {{"/tai/Kestrova-1.5.0.tar.gz", {{"body_file", (r.ra / "Kestrova-1.5.0.tar.gz").string()}}}};
  // The manifest lies in the same directory as the objects, so this loop serves it too.
  for (const auto& f : fs::directory_iterator(r.objects))
    routes["/tai/va/" + f.path().filename().string()] = {{"body_file", f.path().string()}};
  return routes;
}

up::Update update_for(const Release& r, const Server& s) {
  // The announced size is the manifest file plus all objects it lists. The file is measured now,
  // so this must be called after a case has edited the manifest, while the object sizes are those
  // of the original release.
  return {"1.5.0", "1.4.2", s.url("/tai/Kestrova-1.5.0.tar.gz"), r.archive_sig,
          up::PatchOffer{s.url("/tai/va/" + r.manifest.filename().string()), r.manifest_sig,
                         fs::file_size(r.manifest) + r.m.objects_size()}};
}

TEST_F(UpdaterPatch, EachReleaseInstallsWhatItsArchiveWould) {
  const auto exe = chuong_trinh_ban_dia();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"only the application", [&](const fs::path& g) { ghi_tep(g / "Contents/MacOS/kv-profiler", exe + "1.5.0"); }},
      {"the pages", [](const fs::path& g) { ghi_tep(g / "Contents/Resources/trang/index.html", trang(2)); }},
      {"node", [&](const fs::path& g) { ghi_tep(g / "Contents/MacOS/node", exe + "node 2"); }},
      {"added, removed, made executable",
       [](const fs::path& g) {
         ghi_tep(g / "Contents/Resources/trang/moi.js", "moi();\n");
         fs::remove(g / "Contents/Resources/trang/app.js");
         ::chmod((g / "Contents/Resources/may-chay/node_modules/ws/index.js").c_str(), 0755);
       }},
      {"a link", [](const fs::path& g) {
         fs::remove(g / "Contents/Resources/chinh.html");
         fs::create_symlink("trang/app.js", g / "Contents/Resources/chinh.html");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path d = work.path;
    auto r = make_release(d, c.change, dir_->path);
    // The size the release tool announced is what the client will count.
    auto latest = json::parse(doc_tep(r.ra / "latest.json"));
    EXPECT_EQ(latest["platforms"]["linux-" + up::default_arch()]["patches"]["1.4.2"]["size"],
              fs::file_size(r.manifest) + r.m.objects_size());
    // What the full archive leaves, installed over a second copy of the previous release.
    const auto by_archive = ghi_ban_cu(d / "by-archive");
    Server server(routes_for(r, d), d);
    const auto u = update_for(r, server);
    auto bo = updater();
    auto archive = bo.download(u, {});
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_TRUE(bo.install(*archive, by_archive, u));

    std::uint64_t counted = 0;
    auto patch = bo.download_patch(u, r.installed, [&](std::size_t n, std::optional<std::uint64_t> total) {
      counted += n;
      EXPECT_EQ(total, u.patch->size);
    });
    ASSERT_TRUE(patch) << patch.error();
    EXPECT_EQ(counted, u.patch->size);
    auto done = bo.install_patch(*patch, r.installed, u);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(snapshot(r.installed), snapshot(by_archive));
    EXPECT_EQ(snapshot(r.installed), snapshot(r.fresh));
  }
}

// This process's resident memory in KiB: now ("VmRSS") or its peak ("VmHWM").
long kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  return -1;
}

// Bytes that neither compress nor repeat, the same for a given seed.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = char(seed >> 24);
  }
  return s;
}

// A program many patch steps long, patched, and a file of two steps sent whole: each comes out
// exactly; the download's peak memory stays below the whole file's object, which waits on disk,
// and the install's below the program, whose pages (old and new) are handed back at every step.
TEST_F(UpdaterPatch, LargeFilesArePatchedInBoundedMemory) {
  const auto exe = chuong_trinh_ban_dia();
  const std::size_t lon = 5 * up::kPatchStepBytes + 12345;
  const std::string cu = exe + noise(lon, 1);
  std::string moi = cu;
  moi[exe.size() + 10] ^= 1;
  moi.insert(moi.size() / 2, "a string of the application's code, changed");
  moi[moi.size() - 3] ^= 1;
  auto both = [&](const fs::path& g) { ghi_tep(g / "Contents/MacOS/kv-profiler", cu); };
  auto change = [&](const fs::path& g) {
    ghi_tep(g / "Contents/MacOS/kv-profiler", moi);
    ghi_tep(g / "Contents/Resources/moi.bin", noise(2 * up::kPatchStepBytes + 1, 2));
  };
  TempDir work;
  auto r = make_release(work.path, change, dir_->path, both);
  std::map<std::string, const up::PatchEntry*> by_path;
  for (const auto& e : r.m.entries) by_path[e.path] = &e;
  ASSERT_EQ(by_path["Contents/MacOS/kv-profiler"]->how, up::PatchEntry::How::Patch);
  const auto& whole = *by_path["Contents/Resources/moi.bin"];
  ASSERT_EQ(whole.how, up::PatchEntry::How::Whole);

  Server server(routes_for(r, work.path), work.path);
  const auto u = update_for(r, server);
  auto bo = updater();
  ASSERT_TRUE(bo.download_patch(u, r.installed, {}));  // the HTTP and TLS libraries paged in once
  // Peaks from here on: the kernel sets the high-water mark back to what is resident now.
  auto peak_from_now = [] {
    std::ofstream("/proc/self/clear_refs") << "5";
    return kib("VmRSS");
  };
  const long before_download = peak_from_now();
  auto patch = bo.download_patch(u, r.installed, {});
  ASSERT_TRUE(patch) << patch.error();
  const long download_peak = kib("VmHWM");
  const long before_install = peak_from_now();
  auto done = bo.install_patch(*patch, r.installed, u);
  ASSERT_TRUE(done) << done.error();
  const long install_peak = kib("VmHWM");
  EXPECT_EQ(snapshot(r.installed), snapshot(r.fresh));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow and quarantine keep memory these bounds are not about; the plain build holds them.
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
  if (sanitized) return;
  ASSERT_GT(before_download, 0);
  EXPECT_LT(download_peak - before_download, long(whole.object_size / 1024)) << "KiB";
  EXPECT_LT(install_peak - before_install, long(lon / 1024)) << "KiB";
}

TEST_F(UpdaterPatch, FaultsLeaveTheOldBundleAndTheArchiveStillInstalls) {
  const auto exe = chuong_trinh_ban_dia();
  auto change = [&](const fs::path& g) {
    ghi_tep(g / "Contents/MacOS/kv-profiler", exe + "1.5.0");
    ghi_tep(g / "Contents/Resources/trang/index.html", trang(2));
  };
  // The object that patches the pages.
  auto patch_object = [](const Release& r) {
    for (const auto& e : r.m.entries)
      if (e.how == up::PatchEntry::How::Patch) return e.object;
    ADD_FAILURE() << "the release made no patch";
    return std::string();
  };
  // The manifest edited and signed again with our key.
  auto resign = [&](Release& r, const std::function<void(json&)>& edit) {
    auto j = json::parse(doc_tep(r.manifest));
    edit(j);
    ghi_tep(r.manifest, j.dump());
    r.manifest_sig = sign(r.manifest);
  };
  struct Case {
    const char* name;
    std::function<void(Release&, json& routes)> fault;
    const char* error;  // part of the refusal
    bool at_install = false;
    std::uint64_t stall = 30;
  } cases[] = {
      {"a flipped byte in a patch",
       [&](Release& r, json&) {
         const auto p = r.objects / patch_object(r);
         auto b = doc_tep(p);
         b[b.size() / 2] ^= 0x01;
         ghi_tep(p, b);
       },
       "is not the one the manifest names"},
      {"a manifest signed by another key",
       [&](Release& r, json&) { r.manifest_sig = sign(r.manifest, "other"); }, "signature check failed"},
      {"a manifest for another version",
       [&](Release& r, json&) { resign(r, [](json& j) { j["version"] = "1.6.0"; }); }, "builds 1.6.0 from 1.4.2"},
      {"a manifest from another version",
       [&](Release& r, json&) { resign(r, [](json& j) { j["from"] = "1.4.1"; }); }, "builds 1.5.0 from 1.4.1"},
      {"an installed file changed by hand",
       [](Release& r, json&) { ghi_tep(r.installed / "Contents/Resources/trang/index.html", trang(7)); },
       "is not the one the patch applies to", true},
      {"an unchanged installed file changed by hand",
       [](Release& r, json&) { ghi_tep(r.installed / "Contents/Resources/trang/app.js", "sua();\n"); },
       "is not the one the update expects", true},
      {"a truncated object",
       [&](Release& r, json&) {
         const auto p = r.objects / patch_object(r);
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       "is not the one the manifest names"},
      {"an object of 10 GB announced",
       [&](Release& r, json&) {
         resign(r, [](json& j) {
           for (auto& f : j["files"])
             if (f.contains("object_size")) f["object_size"] = 10ull << 30;
         });
       },
       "larger than an update may be"},
      {"a server that answers slowly, then not at all",
       [&](Release& r, json& routes) {
         routes["/tai/va/" + patch_object(r)] = {{"body", "ab"}, {"trickle", 3}, {"delay", 1}};
       },
       "GET", false, 1},
  };
  // One release by the release tool; each case spoils a copy of it.
  TempDir base;
  const auto made = make_release(base.path, change, dir_->path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path d = work.path;
    auto r = copy_release(made, base.path, d);
    json routes = routes_for(r, d);
    c.fault(r, routes);
    const auto before = snapshot(r.installed);
    Server server(routes, d);
    const auto u = update_for(r, server);
    auto bo = updater(up::kDefaultMaxDownload, c.stall);

    const auto t0 = std::chrono::steady_clock::now();
    auto patch = bo.download_patch(u, r.installed, {});
    std::string error;
    if (c.at_install) {
      ASSERT_TRUE(patch) << patch.error();
      auto done = bo.install_patch(*patch, r.installed, u);
      ASSERT_FALSE(done);
      error = done.error();
      *patch = {};  // the download's objects go with it
    } else {
      ASSERT_FALSE(patch);
      error = patch.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(snapshot(r.installed), before);
    // No staging or object directory is left beside the bundle.
    EXPECT_EQ(std::distance(fs::directory_iterator(r.installed.parent_path()), fs::directory_iterator()), 1);

    // The archive, the fallback, installs in full.
    auto archive = bo.download(u, {});
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_TRUE(bo.install(*archive, r.installed, u));
    EXPECT_EQ(snapshot(r.installed), snapshot(r.fresh));
  }
}

// The kept files and patch bases are read from the installed bundle as a tree of plain
// directories: a linked directory anywhere on the way refuses the patch set, shares nothing
// with the outside, and the archive then installs.
TEST_F(UpdaterPatch, ALinkedDirectoryInTheInstalledBundleRefusesThePatch) {
  const auto exe = chuong_trinh_ban_dia();
  auto change = [&](const fs::path& g) {
    ghi_tep(g / "Contents/MacOS/kv-profiler", exe + "1.5.0");
    ghi_tep(g / "Contents/Resources/trang/index.html", trang(2));
  };
  TempDir base;
  const auto made = make_release(base.path, change, dir_->path);
  const char* cases[] = {
      "Contents/Resources/may-chay/node_modules/ws",  // holds a kept file
      "Contents/Resources/trang",                     // holds a patched file and a kept one
      "Contents/Resources/may-chay",                  // higher up
  };
  for (const char* linked : cases) {
    SCOPED_TRACE(linked);
    TempDir work;
    auto r = copy_release(made, base.path, work.path);
    const fs::path outside = work.path / "outside";
    fs::create_directories(outside);
    fs::rename(r.installed / linked, outside / "dir");
    fs::create_symlink(outside / "dir", r.installed / linked);
    const auto before = snapshot(r.installed);
    const auto outside_before = snapshot(outside);
    auto nothing_shared = [&] {
      EXPECT_EQ(snapshot(outside), outside_before);
      for (const auto& f : fs::recursive_directory_iterator(outside))
        if (f.is_regular_file()) EXPECT_EQ(fs::hard_link_count(f.path()), 1u) << f.path();
    };

    Server server(routes_for(r, work.path), work.path);
    const auto u = update_for(r, server);
    auto bo = updater();
    auto patch = bo.download_patch(u, r.installed, {});
    ASSERT_TRUE(patch) << patch.error();
    auto done = bo.install_patch(*patch, r.installed, u);
    ASSERT_FALSE(done) << "installed through a linked directory";
    EXPECT_NE(done.error().find("the installed bundle has no"), std::string::npos) << done.error();
    EXPECT_EQ(snapshot(r.installed), before);
    nothing_shared();
    *patch = {};

    auto archive = bo.download(u, {});
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_TRUE(bo.install(*archive, r.installed, u));
    EXPECT_EQ(snapshot(r.installed), snapshot(r.fresh));
    nothing_shared();
  }
}

// The permission bits a signed manifest gives lose group and world write; the owner's, and
// read and execute for the rest, stay.
TEST_F(UpdaterPatch, ModesLoseGroupAndWorldWrite) {
  const auto exe = chuong_trinh_ban_dia();
  TempDir work;
  auto r = make_release(work.path, [&](const fs::path& g) { ghi_tep(g / "Contents/MacOS/kv-profiler", exe + "1.5.0"); },
                        dir_->path);
  struct {
    const char* path;  // "" for the bundle itself
    unsigned in_manifest, installed;
  } cases[] = {
      {"", 0777, 0755},
      {"Contents/MacOS", 0777, 0755},
      {"Contents/MacOS/kv-profiler", 0777, 0755},                // sent
      {"Contents/MacOS/node", 0777, 0755},                       // kept
      {"Contents/Resources/trang/app.js", 0666, 0644},           // kept
      {"Contents/Resources/trang", 0775, 0755},
      {"Contents/Resources/may-chay/src/index.js", 0640, 0640},  // kept, its bits as given
  };
  auto j = json::parse(doc_tep(r.manifest));
  for (const auto& c : cases) {
    if (!*c.path) j["mode"] = c.in_manifest;
    for (auto& f : j["files"])
      if (f["path"] == c.path) f["mode"] = c.in_manifest;
  }
  ghi_tep(r.manifest, j.dump());
  r.manifest_sig = sign(r.manifest);

  Server server(routes_for(r, work.path), work.path);
  const auto u = update_for(r, server);
  auto bo = updater();
  auto patch = bo.download_patch(u, r.installed, {});
  ASSERT_TRUE(patch) << patch.error();
  auto done = bo.install_patch(*patch, r.installed, u);
  ASSERT_TRUE(done) << done.error();
  for (const auto& c : cases) {
    struct stat got;
    ASSERT_EQ(::lstat((r.installed / c.path).c_str(), &got), 0) << c.path;
    EXPECT_EQ(got.st_mode & 07777, c.installed) << "'" << c.path << "' given " << std::oct << c.in_manifest;
  }
}

// Both ways of opening beneath a directory agree: plain directories are walked, a link or a
// step out anywhere is refused.
TEST(OpenBeneath, RefusesLinksAnywhereOnTheWay) {
  TempDir t;
  fs::create_directories(t.path / "goc/a/b");
  fs::create_directories(t.path / "ngoai/b");
  ghi_tep(t.path / "goc/a/b/tep", "trong");
  ghi_tep(t.path / "ngoai/b/tep", "ngoai");
  ghi_tep(t.path / "ngoai/tep", "ngoai");
  fs::create_symlink(t.path / "ngoai", t.path / "goc/lien-ket");  // a directory outside
  fs::create_symlink("a", t.path / "goc/lien-ket-trong");         // one inside, still a link
  fs::create_symlink("b/tep", t.path / "goc/a/tep-lien-ket");
  shell::Fd root(::open((t.path / "goc").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(root.fd, 0);
  struct {
    const char* rel;
    bool opens;
  } cases[] = {
      {"a/b/tep", true},           {"a/b", true},
      {"lien-ket/b/tep", false},   {"lien-ket/tep", false},
      {"lien-ket-trong/b/tep", false}, {"a/tep-lien-ket", false},
      {"lien-ket", false},         {"a/../a/b/tep", false},
      {"../ngoai/tep", false},     {"./a/b/tep", false},
      {"a//b/tep", false},         {"", false},
      {"/etc/passwd", false},      {"a/b/khong-co", false},
  };
  for (auto open : {&up::open_beneath, &up::open_beneath_stepwise}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(open == &up::open_beneath ? "openat2: " : "stepwise: ") + c.rel);
      auto fd = open(root.fd, c.rel, O_RDONLY);
      EXPECT_EQ(bool(fd), c.opens) << (fd ? "" : fd.error());
      if (fd) ::close(*fd);
    }
  }
}

// A manifest of one file entry, with fields replaced by `f`.
std::string manifest_with(const json& f, const json& top = json::object()) {
  // The Contents directory is listed first, so an entry such as Contents/x has its parent and is
  // judged on its own fields. Modes are octal in the source but plain numbers in the JSON.
  json file = {{"path", "Contents"}, {"type", "dir"}, {"mode", 0755}};
  json j = {{"format", 1}, {"version", "1.5.0"}, {"from", "1.4.2"}, {"bundle", "Kestrova.app"}, {"mode", 0755},
            {"files", json::array({file, f})}};
  // Replaces top-level keys one by one, so {"format": 2} changes the format and keeps the rest
  // valid.
  j.update(top);
  return j.dump();
}

TEST(PatchManifest, RefusesWhatCouldEscapeOrExceedTheBounds) {
  const std::string h(64, 'a'), h2(64, 'b');
  const json file = {{"path", "Contents/x"}, {"type", "file"}, {"mode", 0644}, {"size", 10}, {"sha256", h},
                     {"how", "whole"},       {"object", h2},   {"object_size", 5}};
  // Starts from the valid entry and overrides the given fields, so each case breaks one rule and
  // the expected error names it.
  auto with = [&](json edit) {
    json f = file;
    f.update(edit);
    return f;
  };
  const up::PatchLimits limits{1000};
  // The link cases mark the border. From Contents/l, ".." leads to the bundle's top and is
  // accepted, while "../../etc/passwd" climbs one level further and is refused. With a ceiling of
  // 1000, an object of 1001 is one byte too large. The entry of size 16001 keeps its object_size
  // of 5, so what is refused there is the size after unpacking.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"a good entry", manifest_with(file), nullptr},
      {"not JSON", "{", "not a JSON object"},
      {"another format", manifest_with(file, {{"format", 2}}), "unknown format"},
      {"a bundle that is not an app", manifest_with(file, {{"bundle", "x"}}), "not an application bundle"},
      {"a bundle name with a slash", manifest_with(file, {{"bundle", "a/b.app"}}), "not an application bundle"},
      {"a path with ..", manifest_with(with({{"path", "Contents/../x"}})), "unusable path"},
      {"an absolute path", manifest_with(with({{"path", "/etc/x"}})), "unusable path"},
      {"an empty element", manifest_with(with({{"path", "Contents//x"}})), "unusable path"},
      {"a path listed twice", manifest_with(with({{"path", "Contents"}})), "listed twice"},
      {"a child before its directory", manifest_with(with({{"path", "Other/x"}})), "not listed before"},
      {"a setuid file", manifest_with(with({{"mode", 04755}})), "incomplete file entry"},
      {"a setgid bundle", manifest_with(file, {{"mode", 02755}}), "bundle mode"},
      {"a bad hash", manifest_with(with({{"sha256", "ABC"}})), "incomplete file entry"},
      {"an object larger than the ceiling", manifest_with(with({{"object_size", 1001}})), "larger than an update"},
      {"an object of 10 GB", manifest_with(with({{"object_size", 10ull << 30}})), "larger than an update"},
      {"an empty object", manifest_with(with({{"object_size", 0}})), "no usable object"},
      {"a patch without its base", manifest_with(with({{"how", "patch"}})), "a patch without"},
      {"a file larger than a bundle may be", manifest_with(with({{"size", 16001}})), "too large in all"},
      {"an unknown way", manifest_with(with({{"how", "rsync"}})), "unknown way"},
      {"a link out of the bundle",
       manifest_with({{"path", "Contents/l"}, {"type", "link"}, {"target", "../../etc/passwd"}}), "outside"},
      {"an absolute link", manifest_with({{"path", "Contents/l"}, {"type", "link"}, {"target", "/etc/passwd"}}),
       "not usable"},
      {"a link to the bundle's top", manifest_with({{"path", "Contents/l"}, {"type", "link"}, {"target", ".."}}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = up::parse_patch_manifest(c.text, limits);
    if (!c.error) {
      EXPECT_TRUE(m) << m.error();
    } else {
      ASSERT_FALSE(m);
      EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    }
  }

  // Objects that each fit but together exceed the ceiling.
  json j = json::parse(manifest_with(file));
  // The first entry has an object of 5 bytes and each new one has 400: two would give 805, within
  // the ceiling of 1000, and the third brings it to 1205. The last digit makes three different
  // object names, so these are separate downloads.
  for (int i = 0; i < 3; ++i)
    j["files"].push_back({{"path", "Contents/y" + std::to_string(i)}, {"type", "file"}, {"mode", 0644}, {"size", 1},
                          {"sha256", h}, {"how", "whole"}, {"object", std::string(63, 'c') + char('0' + i)},
                          {"object_size", 400}});
  auto m = up::parse_patch_manifest(j.dump(), limits);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("larger than an update may be"), std::string::npos) << m.error();
}

TEST(PatchManifest, TooManyObjectsAreRefused) {
  json j = json::parse(manifest_with({{"path", "Contents/d"}, {"type", "dir"}, {"mode", 0755}}));
  char hex[65];
  // The <= adds one object more than kMaxPatchObjects, the smallest number that must be refused.
  for (std::size_t i = 0; i <= up::kMaxPatchObjects; ++i) {
    // Writes i as 64 hex digits padded with zeros, plus the NUL, which fills the 65 bytes. Each
    // value has the form of a SHA-256 hash and is different, so no two entries share an object.
    std::snprintf(hex, sizeof hex, "%064zx", i);
    j["files"].push_back({{"path", "Contents/d/" + std::to_string(i)}, {"type", "file"}, {"mode", 0644},
                          {"size", 1}, {"sha256", hex}, {"how", "whole"}, {"object", hex}, {"object_size", 1}});
  }
  auto m = up::parse_patch_manifest(j.dump(), {up::kDefaultMaxDownload});
  ASSERT_FALSE(m);
  // Each object announces 1 byte, and the error has to name the number of objects rather than
  // their total size.
  EXPECT_NE(m.error().find("too many objects"), std::string::npos) << m.error();
}

}  // namespace
