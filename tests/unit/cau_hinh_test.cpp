/*
 * Checks how the stored configuration is turned into text, read back and kept on disk.
 * viet_cau_hinh and doc_van_ban work on text alone and are tested with tables of exact bytes,
 * accepted forms and rejected forms. ghi_cau_hinh and doc_cau_hinh apply the same format to
 * cau-hinh.json in the app's data directory. The fixture points XDG_DATA_HOME at a temporary
 * directory before it builds the app and restores it afterwards. The file tests also change
 * process-wide state such as resource limits, signals and the current directory, and must put it
 * back before an assertion can end them.
 */
#include "cau_hinh.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gia_lap.hpp"
#include "tep_thu.hpp"

namespace fs = std::filesystem;
using kv::CauHinh;

namespace {

using kv_test::doc_tep;
using kv_test::ghi_tep;

// Spells out the expected layout without escaping anything, so callers pass values already escaped
// and the expectation does not depend on the writer under test. Two spaces of indent, a fixed
// member order and no final line feed are part of it.
std::string bo_cuc(std::string_view nut, std::string_view token, std::string_view tt) {
  return "{\n  \"nut\": \"" + std::string(nut) + "\",\n  \"token\": \"" + std::string(token) +
         "\",\n  \"trung_tam\": \"" + std::string(tt) + "\"\n}";
}

// An app whose data directory is a fresh temporary one.
class CauHinhTep : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char mau[] = "/tmp/kv-cau-hinh-XXXXXX";
    goc_ = ::mkdtemp(mau);
    if (const char* x = std::getenv("XDG_DATA_HOME")) xdg_cu_ = x;
    ::setenv("XDG_DATA_HOME", (goc_ / "data").c_str(), 1);
    app_.emplace(kv_test::app_thu(goc_ / "MacOS" / "kv-profiler"));
    // Worked out while XDG_DATA_HOME points into goc_. A test that changes the variable later
    // makes the app use another place, but tep_ keeps this path.
    tep_ = kv::thu_muc_du_lieu(*app_) / "cau-hinh.json";
  }
  void TearDown() override {
    if (xdg_cu_)
      ::setenv("XDG_DATA_HOME", xdg_cu_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(goc_);
  }
  // The directory must exist, or the iterator throws. Its order is unspecified, so the result is
  // compared only with one-element lists.
  std::vector<std::string> ten_trong_thu_muc() const {
    std::vector<std::string> v;
    for (auto& e : fs::directory_iterator(tep_.parent_path())) v.push_back(e.path().filename().string());
    return v;
  }

  fs::path goc_, tep_;
  std::optional<std::string> xdg_cu_;
  // Optional because the app can be built only once SetUp has made the directory and set the
  // variable.
  std::optional<shell::App> app_;
};

}  // namespace

TEST(CauHinhViet, ExactBytes) {
  struct Ca {
    const char* ten;
    CauHinh vao;
    std::string ra;
  } cac[] = {
      {"plain", {"n1", "t1", ""}, bo_cuc("n1", "t1", "")},
      {"quote and reverse solidus", {"a\"b", "c\\d", "\"\\"}, bo_cuc("a\\\"b", "c\\\\d", "\\\"\\\\")},
      {"named controls", {"\b\t\n", "\f\r", ""}, bo_cuc("\\b\\t\\n", "\\f\\r", "")},
      {"other controls as \\u00xx",
       {std::string("\0\x01", 2), "\x0b\x1f", "\x1b"},
       bo_cuc("\\u0000\\u0001", "\\u000b\\u001f", "\\u001b")},
      {"slash, DEL and non-ASCII unchanged",
       {"https://a.vn/b/", "\x7f", "Nút ✓ 😀"},
       bo_cuc("https://a.vn/b/", "\x7f", "Nút ✓ 😀")},
  };
  for (auto& c : cac) {
    SCOPED_TRACE(c.ten);
    EXPECT_EQ(kv::viet_cau_hinh(c.vao), c.ra);
  }
  // An empty configuration also ends in a line feed and a brace, with nothing after them.
  EXPECT_TRUE(kv::viet_cau_hinh({}).ends_with("\n}"));
}

TEST(CauHinhDoc, AcceptedForms) {
  struct Ca {
    const char* ten;
    std::string vao;
    CauHinh ra;
  } cac[] = {
      {"as written", bo_cuc("n", "t", "https://x"), {"n", "t", "https://x"}},
      {"whitespace everywhere", " \t\r\n{ \"nut\" :\t\"n\" ,\r\n\"token\"\n:\"t\" } \n\t", {"n", "t", ""}},
      {"any member order", R"({"trung_tam":"c","token":"t","nut":"n"})", {"n", "t", "c"}},
      {"trung_tam missing", R"({"nut":"n","token":"t"})", {"n", "t", ""}},
      {"empty values", R"({"nut":"","token":""})", {"", "", ""}},
      {"extra members of every type skipped",
       R"({"a":1,"b":-2.5e3,"c":null,"d":true,"e":[1,[2,{"x":null}]],"f":{"nut":5,"g":{"h":[]}},)"
       R"("nut":"n","g2":"s","token":"t","z":false})",
       {"n", "t", ""}},
      {"duplicates inside a skipped value", R"({"x":{"k":1,"k":2},"nut":"n","token":"t"})", {"n", "t", ""}},
      {"array of two", R"(["n","t"])", {"n", "t", ""}},
      {"array of three", R"( [ "n" , "t" , "c" ] )", {"n", "t", "c"}},
      {"every escape",
       R"({"nut":"\"\\\/\b\f\n\r\t","token":"\u00e9\u0041\u0000","trung_tam":"\ud83d\ude00\uD834\uDD1E"})",
       {"\"\\/\b\f\n\r\t",
        std::string("\xc3\xa9"
                    "A\0",
                    4),
        "😀𝄞"}},
      {"raw UTF-8 in strings", R"({"nut":"Nút","token":"✓"})", {"Nút", "✓", ""}},
  };
  for (auto& c : cac) {
    SCOPED_TRACE(c.ten);
    auto r = kv::doc_van_ban(c.vao);
    // ASSERT leaves the test here, so the optional is not dereferenced when it is empty.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.ra);
  }
}

TEST(CauHinhDoc, RejectedFormsGiveNothing) {
  // The rows fix the limits of the reader: valid UTF-8 over the whole text, strings for the three
  // known members, no repeated name at the top level even for unknown members, two or three
  // strings in an array, and nothing but whitespace after the value. C0 AF, for example, is a
  // two-byte spelling of the slash and is refused.
  struct Ca {
    const char* ten;
    std::string vao;
  } cac[] = {
      {"empty text", ""},
      {"only whitespace", " \n\t"},
      {"byte order mark",
       "\xEF\xBB\xBF"
       R"({"nut":"n","token":"t"})"},
      {"invalid byte in a string", "{\"nut\":\"\xff\",\"token\":\"t\"}"},
      {"overlong encoding", "{\"nut\":\"\xc0\xaf\",\"token\":\"t\"}"},
      {"encoded surrogate", "{\"nut\":\"\xed\xa0\x80\",\"token\":\"t\"}"},
      {"truncated sequence", "{\"nut\":\"\xe2\x82\",\"token\":\"t\"}"},
      {"invalid byte outside strings", "{\"nut\":\"n\",\"token\":\"t\"}\x80"},
      {"lone surrogate escape", R"({"nut":"\ud800","token":"t"})"},
      {"raw line feed in a string", "{\"nut\":\"a\nb\",\"token\":\"t\"}"},
      {"unclosed object", R"({"nut":"n","token":"t")"},
      {"trailing comma", R"({"nut":"n","token":"t",})"},
      {"single quotes", R"({'nut':'n','token':'t'})"},
      {"comment", R"({"nut":"n",/*x*/"token":"t"})"},
      {"nut twice", R"({"nut":"n","token":"t","nut":"n"})"},
      {"token twice", R"({"token":"t","nut":"n","token":"u"})"},
      {"trung_tam twice", R"({"nut":"n","token":"t","trung_tam":"","trung_tam":""})"},
      {"other member twice", R"({"x":1,"nut":"n","token":"t","x":1})"},
      {"nut missing", R"({"token":"t"})"},
      {"token missing", R"({"nut":"n","trung_tam":"c"})"},
      {"empty object", "{}"},
      {"token null", R"({"nut":"n","token":null})"},
      {"nut number", R"({"nut":1,"token":"t"})"},
      {"trung_tam null", R"({"nut":"n","token":"t","trung_tam":null})"},
      {"trung_tam object", R"({"nut":"n","token":"t","trung_tam":{}})"},
      {"token array", R"({"nut":"n","token":["t"]})"},
      {"nut bool", R"({"nut":true,"token":"t"})"},
      {"array of none", "[]"},
      {"array of one", R"(["n"])"},
      {"array of four", R"(["n","t","c","d"])"},
      {"array with a number", R"(["n",1])"},
      {"array with null third", R"(["n","t",null])"},
      {"array with an array", R"(["n",["t"]])"},
      {"top-level string", R"("n")"},
      {"top-level null", "null"},
      {"text after the value", bo_cuc("n", "t", "") + " x"},
      {"second value", R"({"nut":"n","token":"t"}{})"},
      {"NUL after the value", std::string(R"({"nut":"n","token":"t"})") + '\0'},
  };
  for (auto& c : cac) {
    SCOPED_TRACE(c.ten);
    // One fault discards the whole text; no partly filled value is returned.
    EXPECT_EQ(kv::doc_van_ban(c.vao), std::nullopt);
  }
}

TEST_F(CauHinhTep, RoundTripOfAwkwardValuesOwnerOnlyNoTemporaryLeft) {
  std::string moi_ascii;
  // Collects the 128 ASCII characters, NUL and the other controls included, so each escape passes
  // through the file once.
  for (int c = 0; c < 0x80; ++c) moi_ascii += static_cast<char>(c);
  CauHinh cac[] = {
      {"", "", ""},
      {moi_ascii, "\"}\n{\"nut\":\"x\"", "https://a.vn///"},
      {"Nút ✓ 😀 \xf4\x8f\xbf\xbf", " token có dấu cách ", "\\u0041"},
  };
  for (auto& ch : cac) {
    ASSERT_TRUE(kv::ghi_cau_hinh(*app_, ch));
    EXPECT_EQ(kv::doc_cau_hinh(*app_), ch);
    EXPECT_EQ(doc_tep(tep_), kv::viet_cau_hinh(ch));
    struct stat st;
    ASSERT_EQ(::stat(tep_.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A list of exactly one name also shows that no temporary file outlived the write. From the
    // second round on, the write replaces an existing file.
    EXPECT_EQ(ten_trong_thu_muc(), std::vector<std::string>{"cau-hinh.json"});
  }
}

TEST_F(CauHinhTep, MissingUnreadableOrBrokenFileReadsAsDefault) {
  // Nothing has been written yet, so this is the case of the missing file.
  EXPECT_EQ(kv::doc_cau_hinh(*app_), CauHinh{});
  ghi_tep(tep_, R"({"nut":"n","nut":"n","token":"t"})");
  EXPECT_EQ(kv::doc_cau_hinh(*app_), CauHinh{});
  EXPECT_EQ(doc_tep(tep_), R"({"nut":"n","nut":"n","token":"t"})");  // left as it was
  fs::remove(tep_);
  // A directory under the file's name cannot be read as a file even by root, whom removed
  // permissions would not stop.
  fs::create_directory(tep_);
  EXPECT_EQ(kv::doc_cau_hinh(*app_), CauHinh{});
}

TEST_F(CauHinhTep, WriteFailureGivesTheSystemText) {
  // The data directory's parent is a regular file: nothing can be created in it.
  ghi_tep(goc_ / "tep", "x");
  ::setenv("XDG_DATA_HOME", (goc_ / "tep").c_str(), 1);
  auto r = kv::ghi_cau_hinh(*app_, {"n", "t", ""});
  ASSERT_FALSE(r);
  // A path component that is a regular file gives ENOTDIR, and the caller receives the system's
  // text for it unchanged.
  EXPECT_EQ(r.error(), std::system_category().message(ENOTDIR));
}

// A process that dies in the middle of writing, or a write that fails, must
// not cost the machine its stored node and token.
TEST_F(CauHinhTep, InterruptedWriteKeepsThePreviousFile) {
  CauHinh cu{"nut-cu", "token-cu", ""};
  ASSERT_TRUE(kv::ghi_cau_hinh(*app_, cu));
  // 8192 characters of token take the new text far beyond the 64-byte limit, so the write is cut
  // off partway.
  CauHinh moi{"nut-moi", std::string(8192, 'x'), ""};

  // Dies: the file size limit kills the writer with SIGXFSZ after 64 bytes.
  pid_t con = ::fork();
  ASSERT_GE(con, 0);
  // The limit is set in the child, so the test process keeps its own. _exit skips the destructors
  // and exit handlers inherited from the parent, and its status 0 would make the WIFSIGNALED check
  // fail if the write were to survive.
  if (con == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    rlimit rl{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    (void)kv::ghi_cau_hinh(*app_, moi);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(con, &st, 0), con);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ) << st;
  // The child died while writing, yet the old values are still complete, so the new bytes did not
  // go into the file in place.
  EXPECT_EQ(kv::doc_cau_hinh(*app_), cu);

  // Fails: with the signal ignored the write returns EFBIG; nothing is left behind.
  for (auto& e : fs::directory_iterator(tep_.parent_path()))
    if (e.path() != tep_) fs::remove(e.path());  // what the dead writer left
  rlimit cu_rl;
  ::getrlimit(RLIMIT_FSIZE, &cu_rl);
  auto cu_sig = ::signal(SIGXFSZ, SIG_IGN);
  // This time the limit applies to the test process itself. Only the soft limit is lowered,
  // because an unprivileged process cannot raise a hard limit again.
  rlimit rl{64, cu_rl.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &rl);
  auto r = kv::ghi_cau_hinh(*app_, moi);
  ::setrlimit(RLIMIT_FSIZE, &cu_rl);
  ::signal(SIGXFSZ, cu_sig);
  // The assertions wait until the limit and the signal handler are restored; an early return
  // before that would leave later tests under 64 bytes.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::system_category().message(EFBIG));
  EXPECT_EQ(kv::doc_cau_hinh(*app_), cu);
  EXPECT_EQ(ten_trong_thu_muc(), std::vector<std::string>{"cau-hinh.json"});
}

TEST_F(CauHinhTep, WithoutAHomeTheFileIsInTheCurrentDirectory) {
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  auto cwd = fs::current_path();
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set the location depends on the working directory, so the test moves
  // into goc_, which TearDown removes.
  fs::current_path(goc_);
  auto r = kv::ghi_cau_hinh(*app_, {"n", "t", ""});
  auto doc = kv::doc_cau_hinh(*app_);
  fs::current_path(cwd);
  if (home) ::setenv("HOME", home->c_str(), 1);
  // Checked only after the directory and HOME are back, since a failed ASSERT returns at once.
  // TearDown restores XDG_DATA_HOME.
  ASSERT_TRUE(r);
  EXPECT_EQ(doc, (CauHinh{"n", "t", ""}));
  // The file lies directly in the current directory, without the subdirectory used under a data
  // home.
  EXPECT_EQ(doc_tep(goc_ / "cau-hinh.json"), kv::viet_cau_hinh({"n", "t", ""}));
}
