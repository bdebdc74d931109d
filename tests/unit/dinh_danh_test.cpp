// Machine name, fingerprint and identity components over fake tools, and the
// tool runner under them.
#include "dinh_danh.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/process.hpp"

namespace {

namespace fs = std::filesystem;
using std::string_literals::operator""s;
using Opt = std::optional<std::string>;

// UTF-8 bytes of U+FFFD, the replacement character, as the tables expect it in repaired text.
const std::string FFFD = "\xEF\xBF\xBD";

// Owns a fresh directory under /tmp and removes it with everything inside at scope end. Paths
// built from duong are good only while the object lives, so declare it before whatever uses them.
struct ThuMucTam {
  std::string duong;
  ThuMucTam() {
    // mkdtemp writes the chosen suffix over the X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char mau[] = "/tmp/kv-dinh-danh-XXXXXX";
    duong = ::mkdtemp(mau);
  }
  ~ThuMucTam() {
    // With an error_code, remove_all reports a file error there instead of throwing out of the
    // destructor; a failed clean-up is ignored.
    std::error_code ec;
    fs::remove_all(duong, ec);
  }
};

// Replaces the whole file, with no newline translation. The temporary stream closes at the end of
// the statement, so the bytes are on file before the next line reads or runs it; Linux refuses to
// execute a file still open for writing.
void ghi(const std::string& duong, const std::string& noi_dung) {
  std::ofstream(duong, std::ios::binary) << noi_dung;
}

// A file that can't be opened reads as an empty string, so a check on a record file also fails
// when the fake tool never ran.
std::string doc(const std::string& duong) {
  std::ifstream f(duong, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A fake tool: records its arguments (one a line) and what its standard input
// is, complains on standard error, prints `ra` byte for byte, exits with `ma`.
// With no output given there is no tool at all: the path names nothing.
std::string cong_cu_gia(const std::string& thu_muc, const std::string& ten, const Opt& ra, int ma = 0) {
  std::string p = thu_muc + "/" + ten;
  if (!ra) return p;
  // The output sits in its own file and is printed with cat, so quotes, NUL or invalid UTF-8 in a
  // case need no shell quoting.
  ghi(p + ".ra", *ra);
  // Arguments go to <tool>.doi-so and the target of standard input to <tool>.vao, both overwritten
  // on each run, so they describe the latest call. $$ is the script's own process. Where there is
  // no /proc, readlink fails, .vao stays empty and the script carries on. The path stands between
  // single quotes, so it must contain none.
  ghi(p,
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > '" +
          p +
          ".doi-so'\n"
          "readlink /proc/$$/fd/0 > '" +
          p +
          ".vao'\n"
          "echo 'tieng phan nan' >&2\n"
          "cat '" +
          p +
          ".ra'\n"
          "exit " +
          std::to_string(ma) + "\n");
  // Without the execute bit the runner would report an error instead of running the script.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Sets COMPUTERNAME and HOSTNAME for one test and puts the old values back.
class MoiTruong {
 public:
  // Copies the values, because a later setenv may invalidate what getenv returned. An unset
  // variable stays an empty optional, which differs from one set to "".
  MoiTruong() {
    for (int i = 0; i < 2; ++i)
      if (const char* v = ::getenv(TEN[i])) cu_[i] = v;
  }
  // A variable that was unset before is removed again, not left as an empty string.
  ~MoiTruong() {
    for (int i = 0; i < 2; ++i) dat_mot(TEN[i], cu_[i]);
  }
  // No value unsets the variable, while "" sets it to nothing. The machine name table needs both,
  // since ten_may treats them differently.
  void dat(const Opt& computername, const Opt& hostname) {
    dat_mot("COMPUTERNAME", computername);
    dat_mot("HOSTNAME", hostname);
  }

 private:
  static void dat_mot(const char* ten, const Opt& v) {
    // The last argument of setenv makes it overwrite; with 0 an existing value would stay and the
    // case would test the wrong input.
    if (v)
      ::setenv(ten, v->c_str(), 1);
    else
      ::unsetenv(ten);
  }
  // cu_ is indexed in step with this array, so slot 0 holds the old COMPUTERNAME and slot 1 the
  // old HOSTNAME.
  static constexpr const char* TEN[2] = {"COMPUTERNAME", "HOSTNAME"};
  Opt cu_[2];
};

// ---- The tool runner ----

TEST(ChayCongCu, KhongChayDuocLaLoi) {
  ThuMucTam tam;
  // The script itself is valid, so the missing execute bit is the one thing that can make this
  // case fail.
  std::string khong_chay = tam.duong + "/khong-chay";
  ghi(khong_chay, "#!/bin/sh\necho x\n");  // not executable
  struct {
    const char* ca;
    std::vector<std::string> argv;
  } bang[] = {
      {"missing program", {tam.duong + "/khong-co"}},
      {"not executable", {khong_chay}},
      {"bare name: no PATH search", {"sh", "-c", "echo x"}},
      {"empty argv", {}},
      {"a directory", {tam.duong}},
  };
  for (const auto& c : bang) {
    auto r = shell::run_capture(c.argv);
    EXPECT_FALSE(r.has_value()) << c.ca;
  }
  // The loop checks only that each case fails. This call also wants the message to name the
  // program that could not be started.
  auto r = shell::run_capture({tam.duong + "/khong-co"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(tam.duong + "/khong-co"), std::string::npos) << r.error();
}

// printf reuses its format until the arguments run out, so the bar marks where each one ended: the
// empty argument shows as the second bar in "*||". An expanded $HOME or *, or a split "a b", would
// change the text.
TEST(ChayCongCu, DoiSoNguyenVanKhongQuaShell) {
  auto r = shell::run_capture({"/usr/bin/printf", "%s|", "a b", "$HOME", "*", "", "'\"; ls"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "a b|$HOME|*||'\"; ls|");
}

#ifdef __linux__
// One script covers four rules: standard input is /dev/null, standard error is left out of the
// result, exit status 7 is no error, and NUL and 0xFF come through unchanged.
TEST(ChayCongCu, VaoRongLoiBoDiMaThoatBoQuaByteNguyen) {
  auto r =
      shell::run_capture({"/bin/sh", "-c", "readlink /proc/self/fd/0; echo loi >&2; printf 'a\\000b\\377'; exit 7"});
  ASSERT_TRUE(r) << r.error();
  // The s suffix takes the length from the literal. Without it the expected string would end at
  // the NUL, after "a".
  EXPECT_EQ(*r, "/dev/null\na\0b\xff"s);
}

// The tool must not inherit a signal this process ignores or blocks.
TEST(ChayCongCu, TinHieuVeMacDinh) {
  // Ignored signals and the blocked mask pass through exec, so the child would show both unless
  // the runner resets them. Both are put back before the first assertion, because a failing ASSERT
  // leaves the test at once.
  auto cu = ::signal(SIGPIPE, SIG_IGN);
  sigset_t chan, cu_chan;
  sigemptyset(&chan);
  sigaddset(&chan, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &chan, &cu_chan);
  // /proc/self is grep itself here, so the masks printed are those of the child as the runner
  // started it.
  auto r = shell::run_capture({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &cu_chan, nullptr);
  ::signal(SIGPIPE, cu);
  ASSERT_TRUE(r) << r.error();
  unsigned long long blk = 0, ign = 0;
  // The masks are hexadecimal, with signal n at bit n-1. SigBlk comes before SigIgn in the status
  // file, and the format relies on that order.
  ASSERT_EQ(std::sscanf(r->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blk, &ign), 2) << *r;
  EXPECT_EQ(blk, 0u);
  // Signals 32 and 33 are glibc's own; every posix_spawn child has them ignored.
  EXPECT_EQ(ign & 0x7FFFFFFFull, 0u) << *r;
}
#endif

// ---- Text rules ----

TEST(VanBan, SuaUtf8) {
  // A sequence that starts well but breaks off becomes one U+FFFD: E2 82 at the end gives one. A
  // byte that can't continue what came before counts by itself: A0 is not allowed after ED, so ED
  // A0 80 gives three. The "lone 0xFF" literal is split in two because \xFFb would be read as one
  // longer hex escape.
  struct {
    const char* ca;
    std::string vao, mong;
  } bang[] = {
      {"valid, 1 to 4 bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone 0xFF",
       "a\xFF"
       "b",
       "a" + FFFD + "b"},
      {"lead byte then ASCII", "\xC3(", FFFD + "("},
      {"truncated at the end: one U+FFFD", "x\xE2\x82", "x" + FFFD},
      {"truncated 4-byte then ASCII", "\xF0\x9F\x98x", FFFD + "x"},
      {"lone continuation bytes", "\x80\xBF", FFFD + FFFD},
      {"overlong", "\xC0\xAF", FFFD + FFFD},
      {"surrogate", "\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
  };
  for (const auto& c : bang) {
    EXPECT_EQ(kv::sua_utf8(c.vao), c.mong) << c.ca;
    // Repair must leave valid text alone and change anything else, so la_utf8 has to be true
    // exactly when input and expected output are equal, which is the first row.
    EXPECT_EQ(kv::la_utf8(c.vao), c.vao == c.mong) << c.ca;
  }
}

TEST(VanBan, CatKhoangTrangUnicode) {
  // Only the ends are trimmed; the space inside "a b" stays. White space is matched as whole
  // characters: C2 A0 is a no-break space, but a single A0 is an invalid byte and must not be cut
  // off. U+200B does not have the Unicode white space property.
  struct {
    const char* ca;
    std::string vao, mong;
  } bang[] = {
      {"ASCII white space and line breaks", " \t\r\n a b \r\n\v\f", "a b"},
      {"no-break and ideographic space", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"NEL and line separator", "\xC2\x85x\xE2\x80\xA8", "x"},
      {"only white space", " \xE2\x80\x83\n", ""},
      {"zero-width space is not white space", "\xE2\x80\x8B x", "\xE2\x80\x8B x"},
      {"a stray 0xA0 byte is not a no-break space", "x \xA0", "x \xA0"},
  };
  for (const auto& c : bang) EXPECT_EQ(kv::cat_trang(c.vao), c.mong) << c.ca;
}

TEST(VanBan, ThemThanhPhanBoGiaTriVoNghia) {
  // The value is trimmed first, then the whole of it is compared with the meaningless ones,
  // ignoring ASCII case. So " 0\n" is dropped, while "00", "nonee" and the version with two inner
  // spaces are kept.
  struct {
    std::string vao;
    Opt mong;
  } bang[] = {
      {"", {}},
      {" \t\xE3\x80\x80\n", {}},
      {"0", {}},
      {" 0\n", {}},
      {"none", {}},
      {"NoNe", {}},
      {"Default String", {}},
      {"  DEFAULT STRING \n", {}},
      {"00", "00"},
      {"nonee", "nonee"},
      {"Default  String", "Default  String"},
      {"\xC3\x91ONE", "\xC3\x91ONE"},  // only ASCII letters fold
      {"  C02ABC \n", "C02ABC"},
  };
  for (const auto& c : bang) {
    // Starting from an object lets a dropped value be compared with {}; a default json would be
    // null.
    nlohmann::json o = nlohmann::json::object();
    kv::them_thanh_phan(o, "so_may", c.vao);
    if (c.mong)
      EXPECT_EQ(o, nlohmann::json({{"so_may", *c.mong}})) << c.vao;
    else
      EXPECT_EQ(o, nlohmann::json::object()) << c.vao;
  }
  // This one starts as null, so the first kept value also has to turn it into an object.
  nlohmann::json o;
  kv::them_thanh_phan(o, "mac", "a");
  kv::them_thanh_phan(o, "mac", "b");  // replaces
  kv::them_thanh_phan(o, "mac", "0");  // says nothing: keeps "b"
  EXPECT_EQ(o.dump(), R"({"mac":"b"})");
}

// ---- Parsing of each tool's output (the macOS tools; kept platform-neutral) ----

TEST(PhanTich, GiaTriIoreg) {
  // A shortened ioreg listing. The serial number comes before the UUID, so a parser that took the
  // first quoted pair would return the wrong value.
  const std::string mau =
      "+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active>\n"
      "  {\n"
      "    \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
      "    \"IOPlatformSerialNumber\" = \"C02ABC123XYZ\"\n"
      "    \"IOPlatformUUID\" = \"4D3C2B1A-1111-2222-3333-444455556666\"\n"
      "    \"manufacturer\" = <\"Apple Inc.\">\n"
      "  }\n";
  // The value is the fourth piece of the line when it is cut at double quotes: indent, key, " = ",
  // value. IOPlatformUUID = "x" has two quotes and so three pieces, which gives no value, and the
  // good line after it is not tried. With three quotes the fourth piece runs to the line break. An
  // empty value is "", distinct from no value.
  struct {
    const char* ca;
    std::string vao;
    Opt mong;
  } bang[] = {
      {"usual output", mau, "4D3C2B1A-1111-2222-3333-444455556666"},
      {"spaces inside the quotes kept", "  \"IOPlatformUUID\" = \"  a B c  \"\n", "  a B c  "},
      {"empty value", "\"IOPlatformUUID\" = \"\"\n", ""},
      {"no matching line", "\"IOPlatformSerialNumber\" = \"C02\"\n", {}},
      {"empty output", "", {}},
      {"case-sensitive key", "\"ioplatformuuid\" = \"x\"\n", {}},
      {"first match has too few quotes; second not tried",
       "IOPlatformUUID = \"x\"\n\"IOPlatformUUID\" = \"good\"\n",
       {}},
      {"exactly three quotes: to the end of the line, CR LF is the break", "\"IOPlatformUUID\" = \"abc def \r\nnext\n",
       "abc def "},
      {"lone CR at the end stays", "\"IOPlatformUUID\" = \"abc\r", "abc\r"},
      {"fourth piece only", "\"IOPlatformUUID\" = \"a\"b\"c\"\n", "a"},
  };
  for (const auto& c : bang) EXPECT_EQ(kv::gia_tri_ioreg(c.vao, "IOPlatformUUID"), c.mong) << c.ca;
  // The same listing with another key, so the key is what selects the line.
  EXPECT_EQ(kv::gia_tri_ioreg(mau, "IOPlatformSerialNumber"), "C02ABC123XYZ");
}

TEST(PhanTich, TruongSauEther) {
  // The mark includes its trailing space and must come first on the line after any indent. The
  // result is the next run of characters that are not white space. A matching line with nothing
  // after the mark gives "" and ends the search; no matching line gives no value.
  struct {
    const char* ca;
    std::string vao;
    Opt mong;
  } bang[] = {
      {"usual output",
       "en0: flags=8863<UP,BROADCAST> mtu 1500\n\toptions=6463<RXCSUM>\n"
       "\tether a4:83:e7:12:34:56 \n\tinet6 fe80::1%en0 prefixlen 64\n",
       "a4:83:e7:12:34:56"},
      {"runs of white space", "  ether \t  aa:bb  extra\n", "aa:bb"},
      {"first match only", "\tether \n\tether aa:bb\n", ""},
      {"\"ether\" without the space", "\tether\taa:bb\n", {}},
      {"\"ethernet\" is not \"ether \"", "\tethernet aa:bb\n", {}},
      {"not at the line start", "\tlink ether aa:bb\n", {}},
      {"no line", "", {}},
  };
  for (const auto& c : bang) EXPECT_EQ(kv::truong_sau_dau(c.vao, "ether "), c.mong) << c.ca;
}

TEST(PhanTich, GiaTriSauHaiCham) {
  // The result is what lies between the first and second colon, untrimmed: "Volume UUID: a:b"
  // gives " a". The leading spaces do no harm later, because them_thanh_phan trims its value. A
  // matching line without a colon gives "", not an empty optional.
  struct {
    const char* ca;
    std::string vao;
    Opt mong;
  } bang[] = {
      {"usual output",
       "   Device Identifier:         disk3s1s1\n   Disk / Partition UUID:     AAAA\n"
       "   Volume UUID:               9A8B7C6D-0000\n",
       "               9A8B7C6D-0000"},
      {"up to the second colon", "Volume UUID: a:b\n", " a"},
      {"no colon", "Volume UUID 1234\n", ""},
      {"first match only", "Volume UUID\nVolume UUID: x\n", ""},
      {"no line", "Volume Name: HD\n", {}},
  };
  for (const auto& c : bang) EXPECT_EQ(kv::gia_tri_sau_hai_cham(c.vao, "Volume UUID"), c.mong) << c.ca;
}

// ---- Machine name ----

TEST(TenMay, BangTruongHop) {
  // Tool output is repaired and trimmed, and wins if anything is left, even with exit status 3.
  // Next comes COMPUTERNAME, then HOSTNAME, then "may-khong-ten". The variables are taken
  // untrimmed, and a COMPUTERNAME that is set but empty still wins. One that is not UTF-8 is
  // skipped, not repaired.
  struct {
    const char* ca;
    Opt ra;  // none: the tool is missing
    int ma;
    Opt computername, hostname;
    std::string mong;
  } bang[] = {
      {"name with a line feed", "Máy của An\n", 0, "C", "H", "Máy của An"},
      {"only a line feed: HOSTNAME", "\n", 0, {}, "h-host", "h-host"},
      {"only Unicode white space: COMPUTERNAME", " \xC2\xA0\xE3\x80\x80\r\n", 0, "c-name", "h", "c-name"},
      {"prints nothing, nothing set", "", 0, {}, {}, "may-khong-ten"},
      {"missing tool, COMPUTERNAME kept with its spaces", {}, 0, "  co cach  ", "h", "  co cach  "},
      {"missing tool, COMPUTERNAME empty: HOSTNAME not read", {}, 0, "", "h", ""},
      {"missing tool, nothing set", {}, 0, {}, {}, "may-khong-ten"},
      {"missing tool, COMPUTERNAME not UTF-8: HOSTNAME", {}, 0, "ab\xFF", "h", "h"},
      {"invalid UTF-8 replaced", "ab\xFF\xC3(cd\xE2\x82\n", 0, {}, {}, "ab" + FFFD + FFFD + "(cd" + FFFD},
      {"failing tool that prints", "  Ten May\n", 3, "C", {}, "Ten May"},
  };
  for (const auto& c : bang) {
    ThuMucTam tam;
    // Made anew for each case, so the variables of one row never reach the next.
    MoiTruong mt;
    mt.dat(c.computername, c.hostname);
    // CongCu is filled by position: ten, ma_may, mang, o_dia.
    kv::CongCu cc{cong_cu_gia(tam.duong, "ten", c.ra, c.ma), tam.duong + "/khong-co", "", ""};
    EXPECT_EQ(kv::ten_may(cc), c.mong) << c.ca;
  }
}

TEST(TenMay, DoiSoVaVaoCuaCongCu) {
  ThuMucTam tam;
  kv::CongCu cc{cong_cu_gia(tam.duong, "ten", "may\n"), "", "", ""};
  // Must run before the checks below, since the fake writes its record files only when it is
  // called.
  EXPECT_EQ(kv::ten_may(cc), "may");
#ifdef __APPLE__
  EXPECT_EQ(doc(cc.ten + ".doi-so"), "--get\nComputerName\n");
#else
  EXPECT_EQ(doc(cc.ten + ".doi-so"), "\n");  // printf of no arguments prints one empty line
  EXPECT_EQ(doc(cc.ten + ".vao"), "/dev/null\n");
#endif
}

#ifndef __APPLE__

// ---- Fingerprint: /etc/machine-id ----

TEST(DauMay, BangTruongHop) {
  // The first line is taken without its break, repaired but not trimmed, unlike the machine name:
  // " AbC " keeps its spaces. If that line is empty, the name is used and the second line is not
  // tried.
  struct {
    const char* ca;
    Opt tep;  // none: no file
    std::string mong;
  } bang[] = {
      {"usual file", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"CR LF is the break", "abc\r\n", "abc"},
      {"not trimmed, case kept", " AbC \n", " AbC "},
      {"only the first line", "abc\nxyz\n", "abc"},
      {"invalid UTF-8 replaced", "ab\xFF\n", "ab" + FFFD},
      {"empty file: the name", "", "may-an"},
      {"empty first line: the name", "\nabc\n", "may-an"},
      {"no file: the name", {}, "may-an"},
  };
  for (const auto& c : bang) {
    ThuMucTam tam;
    std::string tep = tam.duong + "/machine-id";
    if (c.tep) ghi(tep, *c.tep);
    kv::CongCu cc{cong_cu_gia(tam.duong, "hostname", "may-an\n"), tep, "", ""};
    EXPECT_EQ(kv::dau_may(cc), c.mong) << c.ca;
  }
}

// With neither the file nor the name tool, the fingerprint goes down the same steps as ten_may,
// through the environment to the fixed name.
TEST(DauMay, DuPhongDenCuoi) {
  ThuMucTam tam;
  MoiTruong mt;
  kv::CongCu cc{tam.duong + "/khong-co", tam.duong + "/khong-co", "", ""};
  mt.dat("c-name", "h");
  EXPECT_EQ(kv::dau_may(cc), "c-name");
  mt.dat({}, {});
  EXPECT_EQ(kv::dau_may(cc), "may-khong-ten");
}

// ---- Identity components: machine-id, /sys/class/net, findmnt ----

void giao_dien(const std::string& goc, const std::string& ten, int chi_so, int loai, bool vat_ly,
               const std::string& dia_chi) {
  // Lays out one interface as /sys/class/net does. The "device" entry marks a physical one, and
  // type 1 is Ethernet.
  std::string d = goc + "/" + ten;
  fs::create_directories(d);
  if (vat_ly) fs::create_directory(d + "/device");
  ghi(d + "/ifindex", std::to_string(chi_so) + "\n");
  ghi(d + "/type", std::to_string(loai) + "\n");
  // The address is written as given, so the caller supplies the line feed and can pass a blank
  // one.
  ghi(d + "/address", dia_chi);
}

// A fake machine whose hostname always prints "may-an". tam is declared first and so is destroyed
// last. The net directory doesn't exist until giao_dien adds an interface.
struct MayGia {
  ThuMucTam tam;
  kv::CongCu cc;
  explicit MayGia(const Opt& ma_may, const Opt& findmnt) {
    cc.ten = cong_cu_gia(tam.duong, "hostname", "may-an\n");
    cc.ma_may = tam.duong + "/machine-id";
    if (ma_may) ghi(cc.ma_may, *ma_may);
    cc.mang = tam.duong + "/net";
    cc.o_dia = cong_cu_gia(tam.duong, "findmnt", findmnt);
  }
};

// Each losing interface breaks one rule: lo and ifb0 have no device, can0 is not Ethernet, and
// wlp2s0 has index 10 against 4. Comparing the indexes as text would put "10" before "4".
TEST(ThanhPhan, DayDuTheoThuTuKhoa) {
  MayGia m("mid-123\n", " 1234-ABCD \n");
  const std::string net = m.cc.mang;
  giao_dien(net, "lo", 1, 772, false, "00:00:00:00:00:00\n");
  giao_dien(net, "ifb0", 2, 1, false, "86:7f:08:41:4b:0e\n");  // virtual: random per boot
  giao_dien(net, "can0", 3, 280, true, "\n");                  // physical, not Ethernet
  giao_dien(net, "wlp2s0", 10, 1, true, "aa:bb:cc:dd:ee:ff\n");
  giao_dien(net, "enp3s0", 4, 1, true, "02:fc:00:00:00:01\n");  // lowest index, numerically
  // Comparing the dumped text, not the objects, also fixes the key order. The UUID has lost the
  // spaces that findmnt printed around it.
  EXPECT_EQ(kv::dau_may_thanh_phan(m.cc).dump(), R"({"guid":"mid-123","mac":"02:fc:00:00:00:01","o_dia":"1234-ABCD"})");
  EXPECT_EQ(doc(m.cc.o_dia + ".doi-so"), "-n\n-o\nUUID\n-M\n/\n");
  EXPECT_EQ(doc(m.cc.o_dia + ".vao"), "/dev/null\n");
}

TEST(ThanhPhan, BoLocVaThieuCongCu) {
  // Clears both variables so that the fallback name can't come from the machine running the test.
  MoiTruong mt;
  mt.dat({}, {});
  {
    // Every value says nothing: "0" as the fingerprint, a blank address, "Default String".
    MayGia m("0\n", "Default String\n");
    giao_dien(m.cc.mang, "eth0", 2, 1, true, "  \n");
    EXPECT_EQ(kv::dau_may_thanh_phan(m.cc).dump(), "{}");
  }
  {
    // Fingerprint fell back to the name: no "guid"; no findmnt, no sysfs.
    MayGia m({}, {});
    EXPECT_EQ(kv::dau_may_thanh_phan(m.cc).dump(), "{}");
  }
  {
    // findmnt prints nothing on a root without a UUID (overlay, tmpfs).
    MayGia m("mid\n", "\n");
    EXPECT_EQ(kv::dau_may_thanh_phan(m.cc).dump(), R"({"guid":"mid"})");
  }
  {
    // Here even the name falls back to "may-khong-ten", and that must not appear as "guid" either.
    kv::CongCu khong_co{"/khong/co", "/khong/co", "/khong/co", "/khong/co"};
    EXPECT_EQ(kv::dau_may_thanh_phan(khong_co).dump(), "{}");
  }
}

// ---- The real sources of this machine ----

TEST(DinhDanhThat, CongCuCuaMayNay) {
  auto cc = kv::cong_cu_mac_dinh();
  // scripts/install-deps.sh provides both on a machine that lacks them.
  ASSERT_TRUE(fs::exists(cc.ten)) << cc.ten;
  ASSERT_TRUE(fs::exists(cc.ma_may)) << cc.ma_may;
  // The expected name is worked out from the real tool's output, so the test holds on any machine
  // where the tool prints a usable name.
  auto r = shell::run_capture({cc.ten});
  ASSERT_TRUE(r);
  EXPECT_EQ(kv::ten_may(), std::string(kv::cat_trang(*r)));
  EXPECT_EQ(kv::dau_may(), *kv::dong_dau(doc(cc.ma_may)));
  auto tp = kv::dau_may_thanh_phan();
  EXPECT_EQ(tp.value("guid", ""), kv::dau_may());
  EXPECT_FALSE(tp.contains("so_may"));
}

#else  // macOS: the same cases over fake ioreg, ifconfig and diskutil

TEST(DauMay, BangTruongHop) {
  // Same rules as the parser table, but an empty value and no value both end in the name printed
  // by the fake scutil.
  struct {
    const char* ca;
    Opt ra;
    std::string mong;
  } bang[] = {
      {"quoted value", "  \"IOPlatformUUID\" = \"4D3C-11\"\n", "4D3C-11"},
      {"spaces kept", "\"IOPlatformUUID\" = \" a b \"\n", " a b "},
      {"empty value: the name", "\"IOPlatformUUID\" = \"\"\n", "may-an"},
      {"no line: the name", "\"IOPlatformSerialNumber\" = \"C02\"\n", "may-an"},
      {"too few quotes first: the name", "IOPlatformUUID\n\"IOPlatformUUID\" = \"x\"\n", "may-an"},
      {"three quotes", "\"IOPlatformUUID\" = \"abc\n", "abc"},
      {"missing tool: the name", {}, "may-an"},
  };
  for (const auto& c : bang) {
    ThuMucTam tam;
    // The fake ioreg exits with 1 in each row where it exists, so the table also shows that its
    // status is ignored.
    kv::CongCu cc{cong_cu_gia(tam.duong, "scutil", "may-an\n"), cong_cu_gia(tam.duong, "ioreg", c.ra, 1), "", ""};
    EXPECT_EQ(kv::dau_may(cc), c.mong) << c.ca;
  }
}

TEST(ThanhPhan, DayDuTheoThuTuKhoa) {
  ThuMucTam tam;
  // One ioreg listing supplies both "guid" and "so_may", each found by its own key.
  kv::CongCu cc{
      cong_cu_gia(tam.duong, "scutil", "may-an\n"),
      cong_cu_gia(tam.duong, "ioreg", "\"IOPlatformSerialNumber\" = \"C02X\"\n\"IOPlatformUUID\" = \"U-1\"\n"),
      cong_cu_gia(tam.duong, "ifconfig", "en0: flags\n\tether a4:83:e7:12:34:56 \n"),
      cong_cu_gia(tam.duong, "diskutil", "   Volume UUID:   9A8B-00  \n")};
  EXPECT_EQ(kv::dau_may_thanh_phan(cc).dump(),
            R"({"guid":"U-1","mac":"a4:83:e7:12:34:56","o_dia":"9A8B-00","so_may":"C02X"})");
  EXPECT_EQ(doc(cc.ma_may + ".doi-so"), "-rd1\n-c\nIOPlatformExpertDevice\n");
  EXPECT_EQ(doc(cc.mang + ".doi-so"), "en0\n");
  EXPECT_EQ(doc(cc.o_dia + ".doi-so"), "info\n/\n");
}

TEST(ThanhPhan, BoLocVaThieuCongCu) {
  ThuMucTam tam;
  // No UUID line, so the fingerprint is the name and "guid" is left out. The serial number and
  // address are meaningless values, and the disk tool is missing.
  kv::CongCu cc{cong_cu_gia(tam.duong, "scutil", "may-an\n"),
                cong_cu_gia(tam.duong, "ioreg", "\"IOPlatformSerialNumber\" = \"Default String\"\n"),
                cong_cu_gia(tam.duong, "ifconfig", "\tether none\n"), tam.duong + "/khong-co"};
  EXPECT_EQ(kv::dau_may_thanh_phan(cc).dump(), "{}");
}

#endif

}  // namespace
