/*
 * Checks that shell::parse_manifest accepts the JSON generated by the build and answers unusable
 * text with an error. The first test reads that file from the build directory, so the build has to
 * have produced it beforehand; the second runs a table of short inline manifests. The last one
 * hands a bad manifest to shell::Builder with a backend factory that raises a flag, which shows
 * that parsing comes before the factory is called.
 */
#include "shell/core/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened gives an empty string here, so the trouble shows up as a parse
// error in the test rather than at the open.
std::string built_manifest() {
  std::ifstream in(std::string(KV_BUILD) + "/ung-dung.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Manifest, BuiltManifestCarriesTheApplication) {
  auto m = shell::parse_manifest(built_manifest());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->product_name, "Kestrova");
  EXPECT_EQ(m->version, "0.1.26");
  EXPECT_EQ(m->identifier, "vn.norvale.pms");
  EXPECT_EQ(m->package_name, "kv-profiler");
  EXPECT_EQ(m->description, "Quan ly profile trinh duyet");
  ASSERT_EQ(m->windows.size(), 1u);
  const auto& w = m->windows[0];
  EXPECT_EQ(w.label, "main");
  // Compared with the compile-time constant and not a literal, so the test follows the address the
  // build was configured with.
  EXPECT_EQ(w.url, std::string(TRUNG_TAM_MAC_DINH) + "/");
  EXPECT_EQ(w.title, "Kestrova");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(m->deep_link_schemes, std::vector<std::string>{"kestrova"});
  ASSERT_EQ(m->updater_endpoints.size(), 1u);
  EXPECT_EQ(m->updater_endpoints[0],
            std::string(TRUNG_TAM_MAC_DINH) + "/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_TRUE(m->updater_pubkey.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6"));  // base64 of "untrusted comment:"
  EXPECT_EQ(m->external_bin, std::vector<std::string>{"binaries/node"});
  // Seven commands, each with an allow and a deny permission.
  for (auto c : {"cap-nhat-xem", "dau-may", "khoi-dong-lai", "luu-may", "may-chay-song", "ten-may", "xem-may"}) {
    EXPECT_TRUE(m->permissions.contains(std::string("allow-") + c)) << c;
    EXPECT_TRUE(m->permissions.contains(std::string("deny-") + c)) << c;
  }
}

TEST(Manifest, UnusableManifestsFailWithAReason) {
  // The says field is a fragment looked for inside the error, so the wording around it may change
  // without touching the table.
  struct {
    const char* name;
    const char* text;
    const char* says;
  } cases[] = {
      {"not json", "{", "not a JSON object"},
      {"array", "[]", "not a JSON object"},
      {"no version", R"({"productName":"K","identifier":"a.b"})", "\"version\""},
      {"version not text", R"({"productName":"K","version":1,"identifier":"a.b"})", "wrong type"},
      {"identifier escapes", R"({"productName":"K","version":"1.0.0","identifier":"../x"})", "identifier"},
      {"window without url",
       R"({"productName":"K","version":"1.0.0","identifier":"a.b","app":{"windows":[{"label":"main"}]}})", "\"url\""},
      {"duplicate label",
       R"({"productName":"K","version":"1.0.0","identifier":"a.b","app":{"windows":[{"label":"m","url":"x"},{"label":"m","url":"y"}]}})",
       "twice"},
      {"unknown permission",
       R"({"productName":"K","version":"1.0.0","identifier":"a.b","capabilities":[{"identifier":"c","windows":["main"],"permissions":["allow-x"]}]})",
       "unknown permission"},
      {"updater without key",
       R"({"productName":"K","version":"1.0.0","identifier":"a.b","plugins":{"updater":{"endpoints":["https://x/u"],"pubkey":""}}})",
       "public key"},
  };
  for (auto& c : cases) {
    auto m = shell::parse_manifest(c.text);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().find(c.says), std::string::npos) << c.name << ": " << m.error();
  }
}

}  // namespace

#include "shell/core/builder.hpp"

namespace {

TEST(Manifest, BuildFailsBeforeAnyBackendExists) {
  bool backend_made = false;
  shell::Builder b;
  // This text also lacks a version and an identifier, yet the error has to name productName, the
  // field that is present with the wrong type.
  auto app = b.build("{\"productName\": 1}", {},
                     [&](shell::detail::AppCore&) -> shell::Result<std::unique_ptr<shell::Backend>> {
                       // Captured by reference, so a single call of the factory is seen after
                       // build returns; the failure it answers spares the test from making a
                       // backend.
                       backend_made = true;
                       return shell::fail("unused");
                     });
  ASSERT_FALSE(app);
  EXPECT_NE(app.error().find("productName"), std::string::npos) << app.error();
  EXPECT_FALSE(backend_made);
}

}  // namespace
