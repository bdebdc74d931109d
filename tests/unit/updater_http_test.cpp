// The updater against real loopback servers (python3 http.server, TLS with a
// throwaway certificate) and signatures made by the real minisign tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "goi_thu.hpp"
#include "may_chu_thu.hpp"
#include "shell/core/updater/http.hpp"
#include "shell/core/updater/updater.hpp"
#include "tep_thu.hpp"

extern char** environ;

namespace {

using kv_test::chay_lenh;
using kv_test::doc_tep;
using kv_test::ghi_tep;

namespace fs = std::filesystem;
namespace up = shell::updater;
using json = nlohmann::json;

using kv_test::Server;
using kv_test::TempDir;

// The default address uses the reserved .invalid domain, which never resolves; tests that call
// check() just compare it as text.
json answer(std::string_view version, std::string_view url = "https://example.invalid/a.tar.gz",
            std::string_view sig = "sig-text") {
  return {{"version", version}, {"url", url}, {"signature", sig}};
}

// The body is serialised here because the server's route table takes it as text, not as nested
// JSON.
json route(const json& body, int status = 200) {
  return {{"status", status}, {"body", body.dump()}};
}

// Target and architecture are fixed so that the platform key is linux-x86_64 on whatever machine
// runs the tests.
const up::Options kLinux{.target = "linux", .arch = "x86_64", .ca_file = std::nullopt};

// Key pairs, the large body and its two signatures are made once in a shared directory, as they
// are read but not changed by the tests. Tests that need more files add them under names of their
// own or in a separate TempDir.
class UpdaterHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path d = dir_->path;
    // The result is not looked at here: buoc_ keeps the first failure, and SetUp then fails each
    // test with that step.
    buoc_.hai_khoa(d);
    // The whole public key file is encoded, its comment line included, which is the form the
    // updater settings take.
    pubkey_ = base64(doc_tep(d / "key.pub"));

    // A body big enough to arrive in many chunks.
    std::mt19937 rng(7);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::string body(1'000'000, '\0');
    for (auto& ch : body) ch = char(rng());
    ghi_tep(d / "body.bin", body);
    buoc_.lenh({"minisign", "-S", "-s", d / "key.sec", "-m", d / "body.bin"});
    // Signs the same file with the other key. Without -x the signature would go to
    // body.bin.minisig and overwrite the good one made just before.
    buoc_.lenh({"minisign", "-S", "-s", d / "other.sec", "-m", d / "body.bin", "-x", d / "body.other"});
  }
  void SetUp() override { ASSERT_EQ(buoc_.loi, "") << "the suite's shared set-up failed"; }
  static void TearDownTestSuite() { delete dir_; }

  static std::string base64(std::string_view raw) { return kv_test::base64(raw); }

  // Versions offered by the test servers are measured against the default 1.4.2. The limit is in
  // seconds and covers a whole request.
  static up::Updater updater(std::string endpoint, std::uint64_t limit = 5, up::Options o = kLinux,
                             std::string current = "1.4.2") {
    auto u = up::Updater::build({{std::move(endpoint)}, pubkey_}, std::move(current), limit, std::move(o));
    EXPECT_TRUE(u) << u.error();
    return std::move(*u);
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string pubkey_;
  static inline kv_test::BuocChung buoc_;
};

TEST_F(UpdaterHttp, EndpointContract) {
  // The two entries carry different addresses and signatures, so the result reveals which platform
  // was picked.
  json platforms = {{"version", "1.5.0"},
                    {"platforms",
                     {{"darwin-aarch64", {{"url", "https://example.invalid/mac.tar.gz"}, {"signature", "mac"}}},
                      {"linux-x86_64", {{"url", "https://example.invalid/linux.tar.gz"}, {"signature", "lin"}}}}}};
  json only_mac = platforms;
  only_mac["platforms"].erase("linux-x86_64");
  json no_sig = answer("1.5.0");
  no_sig.erase("signature");
  json sig_not_text = answer("1.5.0");
  sig_not_text["signature"] = 5;

  // A 204 means no update and needs no body. Among the redirects, the relative one stays on
  // loopback and is followed, the one to plain http on another host must be refused without
  // connecting, and the one pointing at itself must end through the redirect count rather than the
  // time limit.
  json routes = {
      {"/no-update", {{"status", 204}, {"length", false}}},
      {"/top-level", route(answer("1.5.0"))},
      {"/platforms", route(platforms)},
      {"/other-platform-only", route(only_mac)},
      {"/missing-signature", route(no_sig)},
      {"/signature-not-text", route(sig_not_text)},
      {"/not-an-object", route(json::array({answer("1.5.0")}))},
      {"/not-json", {{"body", "<html>hello</html>"}}},
      {"/server-error", route(answer("1.5.0"), 500)},
      {"/same-version", route(answer("1.4.2"))},
      {"/older-version", route(answer("1.4.1"))},
      {"/version-not-semver", route(answer("1.5"))},
      {"/version-not-text", route(json{{"version", 150}, {"url", "u"}, {"signature", "s"}})},
      {"/redirect-loopback", {{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/top-level"}}}}},
      {"/redirect-plain-http-away", {{"status", 302}, {"headers", {{"Location", "http://10.255.255.1/x"}}}}},
      {"/redirect-loop", {{"status", 307}, {"headers", {{"Location", "/redirect-loop"}}}}},
  };
  Server server(routes, dir_->path);
  ASSERT_NE(server.port(), 0);

  struct Case {
    const char* path;
    const char* version;    // offered version; "" for no update
    const char* url;        // expected download location when offered
    const char* signature;  // expected signature when offered
    const char* error;      // substring of the failure; nullptr for success
  };
  // An equal or older version is a success without an offer, not an error. A malformed answer is
  // an error, so a broken endpoint cannot pass for being up to date. "1.5" fails because a
  // semantic version needs three numbers.
  const Case cases[] = {
      {"/no-update", "", "", "", nullptr},
      {"/top-level", "1.5.0", "https://example.invalid/a.tar.gz", "sig-text", nullptr},
      {"/platforms", "1.5.0", "https://example.invalid/linux.tar.gz", "lin", nullptr},
      {"/other-platform-only", "", "", "", "linux-x86_64"},
      {"/missing-signature", "", "", "", "\"signature\""},
      {"/signature-not-text", "", "", "", "\"signature\""},
      {"/not-an-object", "", "", "", "not a JSON object"},
      {"/not-json", "", "", "", "not a JSON object"},
      {"/server-error", "", "", "", "HTTP status 500"},
      {"/same-version", "", "", "", nullptr},
      {"/older-version", "", "", "", nullptr},
      {"/version-not-semver", "", "", "", "not a semantic version"},
      {"/version-not-text", "", "", "", "\"version\""},
      {"/redirect-loopback", "1.5.0", "https://example.invalid/a.tar.gz", "sig-text", nullptr},
      {"/redirect-plain-http-away", "", "", "", "refusing"},
      {"/redirect-loop", "", "", "", "too many redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = updater(server.url(c.path)).check();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Two layers are checked: the outer result says whether the check worked, the inner optional
    // whether an update was found.
    if (*c.version == '\0') {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->version, c.version);
    EXPECT_EQ((*r)->current_version, "1.4.2");
    EXPECT_EQ((*r)->url, c.url);
    EXPECT_EQ((*r)->signature, c.signature);
  }
}

TEST_F(UpdaterHttp, FillsPlaceholdersAndSendsHeaders) {
  // The plus sign of the version must arrive as %2B, since a bare + in a URL can be read as a
  // space. The route key leaves out the query, which the request log does include.
  Server server({{"/update/linux/x86_64/1.4.2-rc.1%2Bb7", {{"status", 204}}}}, dir_->path);
  // Placeholders are written once with plain braces and otherwise percent-encoded, in upper and
  // lower case hex, because an address may already have been encoded before it reaches the
  // updater. All of these spellings have to be filled in.
  auto u = updater(server.url("/update/{{target}}/%7B%7Barch%7D%7D/{{current_version}}?b=%7b%7bbundle_type%7d%7d"), 5,
                   kLinux, "1.4.2-rc.1+b7");
  auto r = u.check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/update/linux/x86_64/1.4.2-rc.1%2Bb7?b=app");
  EXPECT_EQ(seen[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], up::kUserAgent);
}

TEST_F(UpdaterHttp, TimeLimitCoversTheWholeRequest) {
  // The first server stays silent for 3 seconds; the second keeps sending small pieces, so a timer
  // restarted by incoming data would not fire.
  Server server({{"/late-headers", {{"delay", 3}, {"body", answer("1.5.0").dump()}}},
                 {"/trickling-body", {{"trickle", 0.05}, {"body", answer("1.5.0").dump()}}}},
                dir_->path);
  for (const char* path : {"/late-headers", "/trickling-body"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto r = updater(server.url(path), 1).check();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // 2.5 seconds lies between the 1 second limit and the 3 second delay: there is room for a slow
    // machine, yet waiting for the late headers to arrive would still fail.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
}

TEST_F(UpdaterHttp, TlsPeerMustBeTrusted) {
  const fs::path cert = dir_->path / "cert.pem", key = dir_->path / "cert.key";
  // The certificate is self-signed, so the same file can later act as the CA. Its subjectAltName
  // lists the loopback address and localhost, because host checks go by those entries, and -nodes
  // leaves the key without a passphrase for the server to load.
  ASSERT_EQ(chay_lenh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost"}),
            0);
  Server server({{"/top-level", route(answer("1.5.0"))}}, dir_->path, std::pair{cert, key});

  // Loading the system's CA store is slow under the sanitizers: a generous limit.
  auto untrusted = updater(server.url("/top-level"), 60).check();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  // The server and request stay the same and just the CA file changes, so the different outcome is
  // down to trust in the certificate.
  up::Options trusting = kLinux;
  trusting.ca_file = cert.string();
  auto trusted = updater(server.url("/top-level"), 60, trusting).check();
  ASSERT_TRUE(trusted) << trusted.error();
  ASSERT_TRUE(trusted->has_value());
  EXPECT_EQ((*trusted)->version, "1.5.0");
}

TEST(UpdaterUrl, PlainHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://updates.example.com/u/linux", true},
      {"http://127.0.0.1:8080/u", true},
      {"http://localhost/u", true},
      {"http://[::1]:9000/u", true},
      {"http://updates.example.com/u", false},
      {"http://127.0.0.1.example.com/u", false},
      {"http://127.0.0.1@example.com/u", false},
      {"http://localhost.example.com/u", false},
      {"ftp://127.0.0.1/u", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(up::check_url(c.url)), c.allowed) << c.url;

  // Refused before any connection is tried.
  auto u = up::Updater::build({{"http://updates.example.com/u"}, "key"}, "1.0.0", 1);
  ASSERT_TRUE(u);
  auto r = u->check();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("refusing"), std::string::npos) << r.error();
}

// These faults are reported by build(), before any request. The key's form is not examined at that
// point: the text "key" gets past it elsewhere in these tests.
TEST(UpdaterBuild, NeedsEndpointKeyAndVersion) {
  auto no_endpoint = up::Updater::build({{}, "key"}, "1.0.0", 15);
  ASSERT_FALSE(no_endpoint);
  EXPECT_NE(no_endpoint.error().find("no endpoint"), std::string::npos);
  auto no_key = up::Updater::build({{"https://example.invalid/u"}, ""}, "1.0.0", 15);
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().find("no public key"), std::string::npos);
  auto bad_version = up::Updater::build({{"https://example.invalid/u"}, "key"}, "one", 15);
  ASSERT_FALSE(bad_version);
}

TEST_F(UpdaterHttp, DownloadReportsChunksAndChecksTheSignature) {
  const fs::path d = dir_->path;
  const std::string body = doc_tep(d / "body.bin");
  const std::string good = doc_tep(d / "body.bin.minisig");
  const std::string other_key = doc_tep(d / "body.other");
  // The body is 1000000 bytes throughout. "+1000000" is not a plain decimal number, so it counts
  // as no announced length and the download still succeeds, while announcing 2000000 leaves half
  // the bytes missing when the connection ends.
  Server server({{"/with-length", {{"body_file", (d / "body.bin").string()}}},
                 {"/without-length", {{"body_file", (d / "body.bin").string()}, {"length", false}}},
                 {"/length-not-decimal", {{"body_file", (d / "body.bin").string()}, {"content_length", "+1000000"}}},
                 {"/truncated", {{"body_file", (d / "body.bin").string()}, {"content_length", "2000000"}}},
                 {"/gone", {{"status", 404}, {"body", "gone"}}}},
                dir_->path);

  struct Case {
    const char* path;
    const std::string* signature;
    // Whether the callback should be given a total. It is compared for successful downloads;
    // failing cases leave the loop body earlier.
    bool total_sent;
    const char* error;
  };
  const Case cases[] = {
      {"/with-length", &good, true, nullptr},         {"/without-length", &good, false, nullptr},
      {"/length-not-decimal", &good, false, nullptr}, {"/with-length", &other_key, true, "signature"},
      {"/truncated", &good, true, "remaining"},       {"/gone", &good, false, "HTTP status 404"},
  };
  // The endpoint is never requested, since download() takes its address from the Update passed in.
  auto u = updater(server.url("/unused"));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.error ? c.error : ""));
    std::size_t sum = 0, calls = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto r = u.download({"1.5.0", "1.4.2", server.url(c.path), *c.signature},
                        [&](std::size_t n, std::optional<std::uint64_t> total) {
                          sum += n;
                          ++calls;
                          totals.push_back(total);
                        });
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), body);
    // The chunk sizes must add up to the body, and more than one call is required, so reporting
    // everything once at the end would fail. The total, when known, has to be the same on each
    // call.
    EXPECT_EQ(sum, body.size());
    EXPECT_GT(calls, 1u);
    for (auto t : totals) EXPECT_EQ(t, c.total_sent ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
  }
  // A refused status never reaches the progress callback.
  std::size_t calls = 0;
  (void)u.download({"1.5.0", "1.4.2", server.url("/gone"), good}, [&](auto, auto) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

}  // namespace

namespace {

// Runs the full path: pack and sign a 1.5.0 bundle, serve it, download it with its signature
// checked, then install it over a 1.4.2 bundle.
TEST_F(UpdaterHttp, DownloadedBundleIsInstalled) {
  TempDir work;
  const fs::path d = work.path;
  const auto exe = kv_test::chuong_trinh_ban_dia();
  // The version is appended to the bytes of a native program, which makes the old and new
  // executables differ and lets the last check tell them apart.
  kv_test::ghi_goi(d / "new", kv_test::plist_cua(kv_test::thong_tin_goi("1.5.0")), exe + "1.5.0", exe);
  // With -C the archive's entries start at Kestrova.app instead of carrying the temporary
  // directory's path.
  ASSERT_EQ(chay_lenh({"tar", "-czf", d / "app.tar.gz", "-C", d / "new", "Kestrova.app"}), 0);
  ASSERT_EQ(chay_lenh({"minisign", "-S", "-s", dir_->path / "key.sec", "-m", d / "app.tar.gz"}), 0);
  const auto installed =
      kv_test::ghi_goi(d / "installed", kv_test::plist_cua(kv_test::thong_tin_goi("1.4.2")), exe + "1.4.2", exe);
  Server server({{"/app.tar.gz", {{"body_file", (d / "app.tar.gz").string()}}}}, d);

  up::Settings s{{server.url("/unused")}, pubkey_};
  s.identifier = "vn.norvale.pms";
  s.executable = "kv-profiler";
  s.side_executables = {"node"};
  auto u = up::Updater::build(s, "1.4.2", 5, kLinux);
  ASSERT_TRUE(u) << u.error();
  const up::Update update{"1.5.0", "1.4.2", server.url("/app.tar.gz"), doc_tep(d / "app.tar.gz.minisig")};
  // An empty callback is passed, so download() has to work without anyone listening for progress.
  auto archive = u->download(update, {});
  ASSERT_TRUE(archive) << archive.error();
  // Installation works from the archive bytes already in memory, so what is unpacked is what the
  // signature was checked against.
  auto done = u->install(*archive, installed, update);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(doc_tep(installed / "Contents/MacOS/kv-profiler"), exe + "1.5.0");
}

TEST_F(UpdaterHttp, EndlessDataStopsAtTheLimit) {
  const fs::path d = dir_->path;
  // The padding is 2097152 spaces inside the object, which JSON allows. The answer would still
  // parse, so the refusal has to come from the size limit of 1048576 bytes and not from the
  // parser.
  const std::string big(2 << 20, ' ');
  Server server({{"/answer-2mib", {{"body", "{\"version\": \"1.5.0\"" + big + "}"}}},
                 {"/answer-endless", {{"endless", true}, {"length", false}}},
                 {"/longer-than-announced", {{"body_file", (d / "body.bin").string()}, {"content_length", "100000"}}},
                 {"/announces-too-much", {{"endless", true}, {"content_length", "5000000000"}}},
                 {"/endless", {{"endless", true}, {"length", false}}}},
                d);
  for (const char* path : {"/answer-2mib", "/answer-endless"}) {
    SCOPED_TRACE(path);
    auto r = updater(server.url(path)).check();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("limit of 1048576"), std::string::npos) << r.error();
  }

  // 4 << 20 is 4194304, the number expected in the error for /endless. The 1000000 byte body lies
  // well below it, so /longer-than-announced fails on its signature: just the first 100000 bytes
  // are read.
  constexpr std::uint64_t ceiling = 4 << 20;
  up::Settings s{{server.url("/unused")}, pubkey_};
  s.max_download = ceiling;
  auto u = up::Updater::build(s, "1.4.2", 10, kLinux);
  ASSERT_TRUE(u);
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"/longer-than-announced", "signature"},  // only the announced bytes are read, and they are not the archive
      {"/announces-too-much", "announces 5000000000 bytes"},
      {"/endless", "larger than the limit of 4194304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Adds up what the callback is told about, even though the download fails. An endless body
    // must be stopped before more than the ceiling has been taken in, not measured afterwards.
    std::uint64_t held = 0;
    auto r = u->download({"1.5.0", "1.4.2", server.url(c.path), doc_tep(d / "body.bin.minisig")},
                         [&](std::size_t n, auto) { held += n; });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_LE(held, ceiling) << "more than the ceiling was kept";
  }
}

}  // namespace
