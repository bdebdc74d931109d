// Signatures come from the real minisign tool, made into a fresh temp dir per run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/core/updater/minisign.hpp"
#include "tep_thu.hpp"

extern char** environ;

namespace fs = std::filesystem;
using shell::updater::verify_minisign;

namespace {

using kv_test::doc_tep;

std::string b64(std::string_view bytes) {
  // The macro counts a terminating NUL, so 3 bytes give 4 characters plus 1, and the string is cut
  // back to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // terminating NUL
  return out;
}

// Decoded data is never longer than its base64 text, so a buffer of text.size() is enough and is
// then cut to the real length. No characters are set to be skipped, so the input must be one line
// without its newline, as lines_of returns it.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                    nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// In a .minisig text the indexes are 0 for the untrusted comment, 1 for the signature, 2 for the
// trusted comment and 3 for the global signature. A final newline adds no empty line, so join
// restores such a text exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Rewrites the decoded bytes of the signature line (alg || key id || signature).
std::string edit_sig_line(const std::string& sig, void (*edit)(std::string&)) {
  auto lines = lines_of(sig);
  auto raw = unb64(lines[1]);
  // The algorithm takes bytes 0 and 1, the key id bytes 2 to 9, and the signature the rest. `edit`
  // is a plain function pointer, so lambdas given here cannot capture and must call fixtures() for
  // shared data.
  edit(raw);
  lines[1] = b64(raw);
  return join(lines);
}

// Shared by all tests of the suite and read-only for them. If a step fails, the later fields stay
// empty and `buoc` holds the reason.
struct Fixtures {
  fs::path dir;
  std::vector<std::uint8_t> data;
  std::string key_a, key_b;           // base64 of the public key files
  std::string hashed, legacy, other;  // .minisig texts: "ED" and "Ed" with key A, "ED" with key B
  kv_test::BuocChung buoc;            // the first step that failed, if one did
};

const Fixtures* fixtures() {
  // The static initialiser runs once, on first use, so the tool is started for one set of keys and
  // signatures. A failure returns the partly filled object, and SetUp turns the recorded error
  // into a test failure.
  static Fixtures* f = [] {
    auto* fx = new Fixtures;
    std::string tmpl = (fs::temp_directory_path() / "kv-minisign-XXXXXX").string();
    if (!fx->buoc(mkdtemp(tmpl.data()) != nullptr, "mkdtemp " + tmpl)) return fx;
    fx->dir = tmpl;
    // A repeatable pattern, cut to a byte: i = 251 gives 1757 + 1 = 1758, which is stored as 222.
    for (int i = 0; i < 100000; ++i) fx->data.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
    std::ofstream(fx->dir / "ban.tar.gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(fx->data.data()), fx->data.size());
    fs::copy_file(fx->dir / "ban.tar.gz", fx->dir / "cu.tar.gz");
    fs::copy_file(fx->dir / "ban.tar.gz", fx->dir / "khac.tar.gz");
    auto& b = fx->buoc;
    const auto d = fx->dir;
    // The chain stops at the first failing command, since later ones need its output. -W makes
    // keys without a password, so nothing waits for input, and -l asks for the legacy signature.
    bool ok = b.lenh({"minisign", "-G", "-W", "-p", d / "a.pub", "-s", d / "a.key"}) &&
              b.lenh({"minisign", "-G", "-W", "-p", d / "b.pub", "-s", d / "b.key"}) &&
              b.lenh({"minisign", "-S", "-s", d / "a.key", "-m", d / "ban.tar.gz"}) &&
              b.lenh({"minisign", "-S", "-l", "-s", d / "a.key", "-m", d / "cu.tar.gz"}) &&
              b.lenh({"minisign", "-S", "-s", d / "b.key", "-m", d / "khac.tar.gz"});
    if (!ok) return fx;
    // The key is the base64 of the whole public key file, comment line included; the bare key line
    // is a fault case below.
    fx->key_a = b64(doc_tep(fx->dir / "a.pub"));
    fx->key_b = b64(doc_tep(fx->dir / "b.pub"));
    fx->hashed = doc_tep(fx->dir / "ban.tar.gz.minisig");
    fx->legacy = doc_tep(fx->dir / "cu.tar.gz.minisig");
    fx->other = doc_tep(fx->dir / "khac.tar.gz.minisig");
    return fx;
  }();
  return f;
}

class UpdaterMinisign : public ::testing::Test {
 protected:
  void SetUp() override {
    fx = fixtures();
    // scripts/install-deps.sh installs minisign: without it this fails, it does not skip.
    ASSERT_EQ(fx->buoc.loi, "") << "making the signatures with the minisign tool failed";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The directory is empty when mkdtemp failed, and then there is nothing to remove.
    if (!fixtures()->dir.empty()) fs::remove_all(fixtures()->dir, ec);
  }
  const Fixtures* fx = nullptr;
};

TEST_F(UpdaterMinisign, RealSignaturesVerify) {
  // Two algorithm bytes are 16 bits, which fill two base64 characters and part of a third: "ED"
  // starts with RU and "Ed" with RW. The rest of the third character comes from the key id, which
  // is the same in both.
  ASSERT_NE(lines_of(fx->hashed)[1].substr(0, 3), lines_of(fx->legacy)[1].substr(0, 3))
      << "expected one prehashed (ED) and one legacy (Ed) signature";
  struct Case {
    const char* name;
    std::string signature;
  } cases[] = {
      {"prehashed ED", fx->hashed},
      {"legacy Ed", fx->legacy},
      {"base64 of the signature file", b64(fx->hashed)},
      {"base64 of the legacy signature file", b64(fx->legacy)},
  };
  for (const auto& c : cases) {
    auto st = verify_minisign(fx->data, fx->key_a, c.signature);
    EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error());
  }
}

TEST_F(UpdaterMinisign, FaultsFail) {
  auto modified = fx->data;
  modified[modified.size() / 2] ^= 0x01;
  auto lines = lines_of(fx->hashed);
  auto comment_changed = lines;
  // The signature over the data stays valid, so it is the global signature, which also covers the
  // trusted comment, that has to catch this change.
  comment_changed[2] += "\tfile:khac.tar.gz";
  const auto& good = fx->data;

  // In the forged key id case, bytes 2 to 9 of a signature by key B are replaced with the id of
  // key A. The id comparison then passes, so the expected error is "does not match" and no longer
  // "another key". In the relabelled case a prehashed signature claims to be a legacy one, so it
  // is checked against the wrong message.
  struct Case {
    const char* name;
    // A pointer picks the intact or the changed data without copying 100000 bytes into each case.
    const std::vector<std::uint8_t>* data;
    std::string key;
    std::string signature;
    const char* error_has;
  } cases[] = {
      {"modified archive (ED)", &modified, fx->key_a, fx->hashed, "does not match"},
      {"modified archive (Ed)", &modified, fx->key_a, fx->legacy, "does not match"},
      {"another key signed it", &good, fx->key_a, fx->other, "another key"},
      {"verified with another key", &good, fx->key_b, fx->hashed, "another key"},
      {"key id forged to the trusted key", &good, fx->key_a,
       edit_sig_line(fx->other,
                     [](std::string& raw) { raw.replace(2, 8, unb64(lines_of(fixtures()->hashed)[1]).substr(2, 8)); }),
       "does not match"},
      {"ED relabelled Ed", &good, fx->key_a, edit_sig_line(fx->hashed, [](std::string& raw) { raw[1] = 'd'; }),
       "does not match"},
      {"unknown algorithm", &good, fx->key_a, edit_sig_line(fx->hashed, [](std::string& raw) { raw[1] = 'X'; }),
       "algorithm"},
      {"modified trusted comment", &good, fx->key_a, join(comment_changed), "trusted comment"},
      {"truncated signature", &good, fx->key_a, fx->hashed.substr(0, fx->hashed.size() / 2), ""},
      {"global signature missing", &good, fx->key_a, join({lines[0], lines[1], lines[2]}), ""},
      {"truncated base64 wrapper", &good, fx->key_a, b64(fx->hashed).substr(0, 100), ""},
      {"empty signature", &good, fx->key_a, "", ""},
      {"key is not base64", &good, "not a key!", fx->hashed, "public key"},
      {"key is the bare key line", &good, lines_of(doc_tep(fx->dir / "a.pub"))[1], fx->hashed, "public key"},
  };
  for (const auto& c : cases) {
    auto st = verify_minisign(*c.data, c.key, c.signature);
    // Stops the test on an accepted fault, because there would be no error text to read below.
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().find(c.error_has), std::string::npos) << c.name << ": " << st.error();
  }
}

}  // namespace
