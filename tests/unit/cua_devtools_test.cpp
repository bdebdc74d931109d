/*
 * Tests the parts of a relay that lets several WebSocket clients share one DevTools browser
 * connection. bat_tay accepts the HTTP upgrade, GiaiMaWs turns the byte stream into messages, and
 * khung_ws frames what goes back. The router, DinhTuyen, gives each client command an id of its
 * own and a browser session, then uses both to bring answers and events back to their owner; other
 * browser traffic goes to the runner. Its tests need no sockets: messages are passed in by hand
 * and the Ghi recorder shows what came out. The fixture joins clients 1 and 2 first, since
 * commands wait until a client's browser session is known.
 */
#include "cua_devtools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kv::cua;

std::string hex(std::string_view s) {
  static const char h[] = "0123456789abcdef";
  std::string ra;
  // The bytes are taken as unsigned: a negative char would shift to a negative table index.
  for (unsigned char c : s) ra += {h[c >> 4], h[c & 15]};
  return ra;
}

TEST(CuaDevTools, BamVaMaHoa) {
  EXPECT_EQ(hex(sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Two blocks once padded.
  EXPECT_EQ(hex(sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // The lengths cover the three padding cases: one byte over gives two equals signs, two bytes
  // over give one, and a multiple of three gives none.
  for (auto [vao, ra] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64(vao), ra) << vao;
  }
  // The example of RFC 6455.
  EXPECT_EQ(khoa_chap_nhan("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The expected path ends in 64 lower-case characters. The handshake rows below vary its length,
// case and ending, and it must match whole.
const std::string DUONG = "/devtools/browser/" + std::string(64, 'a');

// Builds a request whose headers are valid, so a row fails only by the part it changes. The extra
// text must bring its own line ending, because the blank line that closes the head follows
// directly.
std::string yeu_cau(std::string dong_dau, std::string them = "") {
  return dong_dau + "\r\nHost: 127.0.0.1:1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         them + "\r\n";
}

TEST(CuaDevTools, BatTay) {
  const auto ok = bat_tay(yeu_cau("GET " + DUONG + " HTTP/1.1"), DUONG);
  ASSERT_TRUE(ok);
  // The reply is compared byte by byte, blank line included. Its accept value is the one
  // khoa_chap_nhan gives for the same key.
  EXPECT_EQ(*ok, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // Header names and tokens in any case, tokens among others.
  EXPECT_TRUE(bat_tay("GET " + DUONG + " HTTP/1.1\r\nupgrade: WebSocket\r\nconnection: keep-alive, Upgrade\r\n"
                      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nSEC-WEBSOCKET-VERSION: 13\r\n\r\n", DUONG));
  // A correct request line for the rows whose fault lies in an added header or in the ending.
  const std::string tot = "GET " + DUONG + " HTTP/1.1";
  // The short key decodes to 10 bytes where the valid one gives 16. In "too big" one header value
  // alone reaches DAU_TOI_DA. "Not ended" loses the last two bytes, so its final header line is
  // complete but the closing blank line is absent.
  for (const auto& [ten, yc] : std::vector<std::pair<std::string, std::string>>{
           {"path one short", yeu_cau("GET " + DUONG.substr(0, DUONG.size() - 1) + " HTTP/1.1")},
           {"path one more", yeu_cau("GET " + DUONG + "a HTTP/1.1")},
           {"path with slash", yeu_cau("GET " + DUONG + "/ HTTP/1.1")},
           {"upper case secret", yeu_cau("GET /devtools/browser/" + std::string(64, 'A') + " HTTP/1.1")},
           {"discovery", yeu_cau("GET /json/version HTTP/1.1")},
           {"POST", yeu_cau("POST " + DUONG + " HTTP/1.1")},
           {"HTTP/1.0", yeu_cau("GET " + DUONG + " HTTP/1.0")},
           {"no upgrade", "GET " + DUONG + " HTTP/1.1\r\nHost: x\r\n\r\n"},
           {"version 8", "GET " + DUONG + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n"},
           {"short key", "GET " + DUONG + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
           {"two keys", yeu_cau(tot, "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n")},
           {"line without colon", yeu_cau(tot, "rac\r\n")},
           {"too big", yeu_cau(tot, "X-Dem: " + std::string(DAU_TOI_DA, 'x') + "\r\n")},
           {"not ended", yeu_cau(tot).substr(0, yeu_cau(tot).size() - 2)},
       }) {
    EXPECT_FALSE(bat_tay(yc, DUONG)) << ten;
  }
  EXPECT_TRUE(bang_nhau(DUONG, DUONG));
  // Different lengths compare as unequal, even when one text is the start of the other or is
  // empty.
  EXPECT_FALSE(bang_nhau(DUONG + "x", DUONG));
  EXPECT_FALSE(bang_nhau("", DUONG));
}

// A client's frame: masked, as a client sends it.
std::string khung_khach(uint8_t dau, std::string_view du, int do_dai = -1) {
  // do_dai makes the header claim a length that du does not have. With 2000 claimed and no data, a
  // decoder has to refuse from the header alone.
  std::string ra(1, static_cast<char>(dau));
  const uint64_t n = do_dai < 0 ? du.size() : static_cast<uint64_t>(do_dai);
  // The length takes the shortest of three forms, with 0x80 as the mask bit. For example, 300 is
  // written as FE 01 2C: the mask bit with 126, then 300 in two bytes, high byte first.
  if (n < 126) {
    ra.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    ra += {static_cast<char>(0x80 | 126), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  } else {
    ra.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) ra.push_back(static_cast<char>((n >> (i * 8)) & 0xff));
  }
  const char mat_na[4] = {0x12, 0x34, 0x56, 0x78};
  ra.append(mat_na, 4);
  // The four mask bytes repeat over the data, so byte 4 uses the first one again.
  for (size_t i = 0; i < du.size(); ++i) ra.push_back(static_cast<char>(du[i] ^ mat_na[i & 3]));
  return ra;
}

// Everything a stream of frames gives: "op:data" per message, "LOI:code" at a fault.
std::vector<std::string> giai(const std::string& luong, size_t buoc, size_t toi_da = 1 << 20) {
  GiaiMaWs g(toi_da);
  std::vector<std::string> ra;
  TinWs tin;
  // Feeds the stream in pieces of buoc bytes; substr shortens the last one. buoc must be above
  // zero, or the loop would not advance.
  for (size_t i = 0; i < luong.size(); i += buoc) {
    g.them(std::string_view(luong).substr(i, buoc));
    // One piece can complete several frames, so messages are taken until the decoder asks for more
    // bytes.
    for (;;) {
      const auto kq = g.lay(tin);
      if (kq == GiaiMaWs::CAN_THEM) break;
      // The comma expression records the close code and then returns the list: nothing after the
      // first fault is decoded.
      if (kq == GiaiMaWs::LOI) return ra.push_back("LOI:" + std::to_string(g.ma_loi())), ra;
      ra.push_back(std::to_string(tin.op) + ":" + tin.du_lieu);
    }
  }
  return ra;
}

TEST(CuaDevTools, GiaiMaKhung) {
  const std::string dai(300, 'x'), rat_dai(70000, 'y');
  using V = std::vector<std::string>;
  // In the first byte 0x80 marks the final frame and the low four bits are the opcode, so 0x01
  // opens a fragmented text and 0x80 ends it. A ping between fragments is delivered at once, which
  // puts 9:p before 1:abcde. Code 1002 is a protocol error and 1009 a message that is too big. A
  // control frame may carry 125 bytes at most, so a ping of 126 fails.
  const std::vector<std::tuple<std::string, std::string, V>> bang{
      {"text", khung_khach(0x81, "{\"id\":1}"), V{"1:{\"id\":1}"}},
      {"binary counts as a message", khung_khach(0x82, "ab"), V{"1:ab"}},
      {"16-bit length", khung_khach(0x81, dai), V{"1:" + dai}},
      {"64-bit length", khung_khach(0x81, rat_dai), V{"1:" + rat_dai}},
      {"empty", khung_khach(0x81, ""), V{"1:"}},
      {"fragments, a ping between",
       khung_khach(0x01, "ab") + khung_khach(0x89, "p") + khung_khach(0x00, "cd") + khung_khach(0x80, "e"),
       V{"9:p", "1:abcde"}},
      {"pong and close", khung_khach(0x8A, "") + khung_khach(0x88, "\x03\xe8"), V{"10:", "8:\x03\xe8"}},
      {"unmasked", std::string("\x81\x01x", 3), V{"LOI:1002"}},
      {"reserved bit", khung_khach(0xC1, "x"), V{"LOI:1002"}},
      {"unknown opcode", khung_khach(0x83, "x"), V{"LOI:1002"}},
      {"continuation first", khung_khach(0x80, "x"), V{"LOI:1002"}},
      {"new message mid-fragments", khung_khach(0x01, "a") + khung_khach(0x81, "b"), V{"LOI:1002"}},
      {"fragmented ping", khung_khach(0x09, "p"), V{"LOI:1002"}},
      {"long ping", khung_khach(0x89, std::string(126, 'p')), V{"LOI:1002"}},
      {"too big at once", khung_khach(0x81, "", 2000), V{"LOI:1009"}},
      {"too big in fragments", khung_khach(0x01, std::string(600, 'a')) + khung_khach(0x80, std::string(600, 'b')),
       V{"LOI:1009"}},
  };
  // Rows whose name begins with "too big" run with a limit of 1000 bytes, the others with 1 MiB.
  // The limit covers the joined message: two fragments of 600 pass one by one, but make 1200.
  for (const auto& [ten, luong, mong] : bang) {
    // Whole, and a byte at a time: frames come cut anywhere.
    EXPECT_EQ(giai(luong, luong.size() ? luong.size() : 1, ten.find("too big") == 0 ? 1000 : 1 << 20), mong) << ten;
    // Byte by byte, even the length field and the mask arrive in parts, so the decoder has to keep
    // its state between calls.
    EXPECT_EQ(giai(luong, 1, ten.find("too big") == 0 ? 1000 : 1 << 20), mong) << ten << " (bytewise)";
  }
}

TEST(CuaDevTools, MaHoaKhung) {
  // The sizes sit on both sides of the points where the length form changes: 125 fits in the
  // second byte, 126 needs two more bytes, and 65536 needs eight. The second byte lacks 0x80,
  // since a server sends its frames unmasked.
  for (auto [n, dau] : std::vector<std::pair<size_t, std::string>>{
           {0, std::string("\x81\x00", 2)},
           {125, "\x81\x7d"},
           {126, std::string("\x81\x7e\x00\x7e", 4)},
           {65535, "\x81\x7e\xff\xff"},
           {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}}) {
    const std::string k = khung_ws(WS_CHU, std::string(n, 'z'));
    EXPECT_EQ(k.substr(0, dau.size()), dau) << n;
    // Header plus data and nothing else, so no mask key was inserted.
    EXPECT_EQ(k.size(), dau.size() + n) << n;
  }
}

TEST(CuaDevTools, TraLoiDong) {
  const std::string loi("\x03\xea", 2);  // 1002
  // The input is the payload of a received close frame, the output that of the reply. An empty one
  // stays empty, an acceptable code is echoed without its reason, and the rest is answered with
  // 1002. The code is two bytes, high byte first: 03 E8 is 3 * 256 + 232 = 1000.
  for (const auto& [vao, ra] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {std::string("\x03\xe8", 2), std::string("\x03\xe8", 2)},            // 1000
           {std::string("\x03\xe9l\xc3\xbd do", 7), std::string("\x03\xe9", 2)},  // 1001 with a reason
           {std::string("\x0f\xa0", 2), std::string("\x0f\xa0", 2)},            // 4000
           {"\x03", loi},                                                         // one byte
           {std::string("\x03\xed", 2), loi},                                    // 1005: never sent
           {std::string("\x03\xee", 2), loi},                                    // 1006: never sent
           {std::string("\x03\xec", 2), loi},                                    // 1004: reserved
           {std::string("\x03\xe7", 2), loi},                                    // 999
           {std::string("\x07\xd0", 2), loi},                                    // 2000
           {std::string("\x13\x88", 2), loi},                                    // 5000
       }) {
    EXPECT_EQ(dong_tra_loi(vao), ra) << vao.size();
  }
}

TEST(CuaDevTools, Json) {
  // A lone surrogate written as an escape passes here, because it is plain ASCII in the text. The
  // same surrogate as raw bytes, ED A0 80, is in the list of refusals below.
  for (const char* s : {"{}", "[]", "0", "-1.5e+3", "\"\\u00e9\\ud83d\\ude00\"", "{\"a\":[1,{\"b\":null}],\"c\":true}",
                        " {\"a\" : 1 } ", "\"\xc3\xa9\"", "\"\\ud800\""}) {
    EXPECT_TRUE(json_hop_le(s)) << s;
  }
  for (const char* s : {"", "{", "{\"a\":1,}", "[1,]", "01", "1.", "-", "\"\\x\"", "\"a", "{\"a\" 1}", "tru",
                        "{} {}", "\"\x01\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "'a'", "{a:1}"}) {
    EXPECT_FALSE(json_hop_le(s)) << s;
  }
  // The text is well formed, yet 2000 levels are refused, so a message cannot drive the checker to
  // unlimited depth.
  EXPECT_FALSE(json_hop_le(std::string(2000, '[') + std::string(2000, ']'))) << "nesting is bounded";
  auto tv = doc_doi_tuong(R"({"i\u0064":7, "method" :"A.b","params":{"x":[1]}})");
  ASSERT_TRUE(tv);
  ASSERT_EQ(tv->size(), 3u);
  EXPECT_EQ((*tv)[0].khoa, "id");
  EXPECT_EQ((*tv)[0].gia_tri, "7");
  EXPECT_EQ((*tv)[2].gia_tri, R"({"x":[1]})");
  EXPECT_FALSE(doc_doi_tuong("[1]"));
  EXPECT_EQ(doc_chuoi(R"("a\"b\u00e9\ud83d\ude00")"), "a\"b\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(viet_chuoi("a\"\\\n"), R"("a\"\\\u000a")");
  // The spelling decides, not the value: 1.0 and 1e3 are whole numbers but are refused. Twelve
  // digits pass, so the check is not bound to 32 bits.
  for (auto [v, ok] : std::vector<std::pair<std::string, bool>>{
           {"0", true}, {"-12", true}, {"123456789012", true}, {"01", false}, {"1.0", false}, {"1e3", false},
           {"", false}, {"-", false}, {"\"1\"", false}}) {
    EXPECT_EQ(la_so_nguyen(v), ok) << v;
  }
}

TEST(CuaDevTools, MoCong) {
  const std::string bm(64, 'c');
  // The id is returned as the text that stood in the message, ready to be put into the reply.
  auto m = doc_mo_cong(R"({"id":12,"method":"Kestrova.moCong","params":{"biMat":")" + bm + "\"}}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "12");
  EXPECT_EQ(m->bi_mat, bm);
  // Too short, upper case, or one character outside the hex digits: the command is still
  // recognised but its secret is empty. The caller thus has an id to answer, unlike the empty
  // result for a message that is some other command.
  for (const std::string& sai : {std::string(63, 'c'), std::string(64, 'C'), std::string(63, 'c') + "g"}) {
    auto x = doc_mo_cong(R"({"id":1,"method":"Kestrova.moCong","params":{"biMat":")" + sai + "\"}}");
    ASSERT_TRUE(x) << sai;
    EXPECT_EQ(x->bi_mat, "") << sai;
  }
  // The command's name inside an expression does not count; only the method member decides.
  EXPECT_FALSE(doc_mo_cong(R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"'Kestrova.moCong'"}})"));
  EXPECT_FALSE(doc_mo_cong(R"({"id":"1","method":"Kestrova.moCong","params":{}})"));
}

// What the router sent where.
struct Ghi : DinhTuyen::DauRa {
  // One list for each destination, in the order of sending, so a test can check both where a
  // message went and that it went nowhere else.
  std::vector<std::string> trinh_duyet, may_chay;
  std::vector<std::pair<uint64_t, std::string>> khach;
  std::vector<uint64_t> da_dong;
  void gui_trinh_duyet(std::string t) override { trinh_duyet.push_back(std::move(t)); }
  void gui_may_chay(std::string_view t) override { may_chay.emplace_back(t); }
  void gui_khach(uint64_t k, std::string t) override { khach.emplace_back(k, std::move(t)); }
  void dong_khach(uint64_t k) override { da_dong.push_back(k); }
  std::string cuoi_trinh_duyet() const { return trinh_duyet.empty() ? "" : trinh_duyet.back(); }
  // The relay's id in the last command it sent the browser.
  std::string id_cuoi() const {
    // At least one message must have been sent. Relay commands start with {"id": which is six
    // characters, so the number runs from offset 6 to the first comma: {"id":42,"method" gives 42.
    const std::string& t = trinh_duyet.back();
    return t.substr(6, t.find(',') - 6);
  }
};

struct DinhTuyenThu : ::testing::Test {
  Ghi ghi;
  // The router keeps writing to ghi, so ghi is declared before it. SetUp empties the recorder by
  // assignment, which leaves the router attached to the same object.
  DinhTuyen dt{ghi};
  const std::string GOC_A = "GOCA", GOC_B = "GOCB";

  // A client joined, with its browser session given.
  void vao(uint64_t k, const std::string& goc) {
    // Joining sends the attach command at once; the id is read back from it because the answer
    // below must carry the same one.
    dt.khach_moi(k);
    const std::string id = ghi.id_cuoi();
    EXPECT_EQ(ghi.cuoi_trinh_duyet(), "{\"id\":" + id + R"(,"method":"Target.attachToBrowserTarget","params":{}})");
    // The relay takes its ids from a reserved range. That is how an answer to the runner's own
    // command, such as id 7 further down, can be told from an answer to the relay.
    EXPECT_GE(std::stoll(id), ID_RIENG_DAU);
    EXPECT_LE(std::stoll(id), ID_RIENG_CUOI);
    dt.tu_trinh_duyet("{\"id\":" + id + R"(,"result":{"sessionId":")" + goc + "\"}}");
  }
  void SetUp() override {
    vao(1, GOC_A);
    vao(2, GOC_B);
    // Drops the traffic of the two joins, so the tests count only their own messages.
    ghi = Ghi{};
  }
  // The client's command as the browser got it, and the relay's id in it.
  std::pair<std::string, std::string> lenh(uint64_t k, const std::string& tin) {
    // The count is compared because the last message alone could be an older one. Two empty
    // strings mean that nothing reached the browser, whether the command was refused or is
    // waiting.
    const size_t truoc = ghi.trinh_duyet.size();
    dt.tu_khach(k, tin);
    if (ghi.trinh_duyet.size() == truoc) return {"", ""};
    return {ghi.cuoi_trinh_duyet(), ghi.id_cuoi()};
  }
};

TEST_F(DinhTuyenThu, LenhVaTraLoi) {
  // Without a session: the client's own browser session, its id swapped.
  auto [t1, id1] = lenh(1, R"({"id":5,"method":"Runtime.evaluate","params":{"expression":"1+1"},"x":1})");
  // The command is built anew from the known members, so the extra x disappears, while params
  // keeps its exact text.
  EXPECT_EQ(t1, "{\"id\":" + id1 + R"(,"method":"Runtime.evaluate","params":{"expression":"1+1"},"sessionId":"GOCA"})");
  dt.tu_trinh_duyet("{\"id\":" + id1 + R"(,"result":{"result":{"type":"number","value":2}},"sessionId":"GOCA"})");
  ASSERT_EQ(ghi.khach.size(), 1u);
  // The client's id 5 is back and the session is removed, since the client named none and does not
  // know of GOCA.
  EXPECT_EQ(ghi.khach[0], std::make_pair(uint64_t{1}, std::string(R"({"id":5,"result":{"result":{"type":"number","value":2}}})")));
  EXPECT_TRUE(ghi.may_chay.empty()) << "the relay's own answers stay with it";
  // The browser's error comes back under the client's id.
  auto [t2, id2] = lenh(2, R"({"id":-3,"method":"Nope.x"})");
  // A command without params is sent without them; no empty object is added.
  EXPECT_EQ(t2, "{\"id\":" + id2 + R"(,"method":"Nope.x","sessionId":"GOCB"})");
  dt.tu_trinh_duyet("{\"id\":" + id2 + R"(,"error":{"code":-32601,"message":"'Nope.x' wasn't found"},"sessionId":"GOCB"})");
  EXPECT_EQ(ghi.khach.back().second, R"({"id":-3,"error":{"code":-32601,"message":"'Nope.x' wasn't found"}})");
  EXPECT_EQ(ghi.khach.back().first, 2u);
  // The runner's own traffic passes unchanged, answers and events alike.
  dt.tu_trinh_duyet(R"({"id":7,"result":{}})");
  dt.tu_trinh_duyet(R"({"method":"Target.targetCreated","params":{}})");
  EXPECT_EQ(ghi.may_chay, (std::vector<std::string>{R"({"id":7,"result":{}})", R"({"method":"Target.targetCreated","params":{}})"}));
  EXPECT_EQ(ghi.khach.size(), 2u) << "root events reach no client";
  // An answer to no one pending is dropped.
  dt.tu_trinh_duyet("{\"id\":" + id1 + R"(,"result":{}})");
  EXPECT_EQ(ghi.khach.size(), 2u);
  // Both commands were answered, and an answer removes its entry, so a repeated one finds no
  // owner.
  EXPECT_EQ(dt.so_cho(), 0u);
}

TEST_F(DinhTuyenThu, PhienCuaAiNayDung) {
  // A attaches a page; the session is A's alone.
  auto [t, id] = lenh(1, R"({"id":1,"method":"Target.attachToTarget","params":{"targetId":"T","flatten":true}})");
  // The session inside result is what makes P1 belong to client 1. The outer one only says where
  // the answer came from.
  dt.tu_trinh_duyet("{\"id\":" + id + R"(,"result":{"sessionId":"P1"},"sessionId":"GOCA"})");
  EXPECT_EQ(ghi.khach.back().second, R"({"id":1,"result":{"sessionId":"P1"}})");
  EXPECT_TRUE(dt.so_huu(1, "P1"));
  // A may use it, and its answer keeps the session.
  auto [t2, id2] = lenh(1, R"({"id":2,"method":"Runtime.enable","sessionId":"P1"})");
  EXPECT_EQ(t2, "{\"id\":" + id2 + R"(,"method":"Runtime.enable","sessionId":"P1"})");
  dt.tu_trinh_duyet("{\"id\":" + id2 + R"(,"result":{},"sessionId":"P1"})");
  EXPECT_EQ(ghi.khach.back().second, R"({"id":2,"result":{},"sessionId":"P1"})");
  // B may not, however it names it; nothing reaches the browser.
  const size_t gui = ghi.trinh_duyet.size();
  // A session of another client gets the same reply as one that does not exist, so client 2 cannot
  // learn that P1 is in use.
  const std::string khong_thay = R"("error":{"code":-32001,"message":"Session with given id not found."})";
  for (const auto& [tin, tra] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":3,"method":"Runtime.evaluate","sessionId":"P1"})", "{\"id\":3," + khong_thay + ",\"sessionId\":\"P1\"}"},
           {R"({"id":4,"method":"Runtime.evaluate","sessionId":"\u0050\u0031"})", "{\"id\":4," + khong_thay + ",\"sessionId\":\"P1\"}"},
           {R"({"id":5,"method":"Target.detachFromTarget","params":{"sessionId":"P1"}})", "{\"id\":5," + khong_thay + "}"},
           {R"({"id":6,"method":"Target.sendMessageToTarget","params":{"message":"{}","sessionId":"P1"}})", "{\"id\":6," + khong_thay + "}"},
           {R"({"id":7,"method":"Target.detachFromTarget","params":{"sessionId":"GOCB","sessionId":"P1"}})", "{\"id\":7," + khong_thay + "}"},
           {R"({"id":8,"method":"Runtime.evaluate","sessionId":"GOCA"})", "{\"id\":8," + khong_thay + ",\"sessionId\":\"GOCA\"}"},
           {R"({"id":9,"method":"A.b","sessionId":null})", "{\"id\":9," + khong_thay + ",\"sessionId\":null}"},
           {R"({"id":10,"method":"A.b","id":11})", R"({"id":0,"error":{"code":-32600,"message":"Message must not repeat id, method, params or sessionId"}})"},
           {R"({"id":12,"method":"A.b","sessionId":"GOCB","sessionI\u0064":"P1"})", R"({"id":0,"error":{"code":-32600,"message":"Message must not repeat id, method, params or sessionId"}})"},
           {R"({"id":1.5,"method":"A.b"})", R"({"id":0,"error":{"code":-32600,"message":"Message must have integer id and string method"}})"},
           {R"({"id":13})", R"({"id":13,"error":{"code":-32600,"message":"Message must have integer id and string method"}})"},
           {R"({"id":14,"method":"A.b")", R"({"error":{"code":-32700,"message":"Message must be a valid JSON"}})"},
       }) {
    dt.tu_khach(2, tin);
    EXPECT_EQ(ghi.khach.back(), std::make_pair(uint64_t{2}, tra)) << tin;
  }
  // The count from before the loop is unchanged: each of these commands was answered by the relay
  // alone.
  EXPECT_EQ(ghi.trinh_duyet.size(), gui);
  // Events: the page session's go to A unchanged, A's root session's without
  // their session id; the runner gets only those of sessions no client owns.
  const std::string su_trang = R"({"method":"Runtime.consoleAPICalled","params":{"a":1},"sessionId":"P1"})";
  const std::string su_goc = R"({"method":"Target.targetInfoChanged","params":{"b":2},"sessionId":"GOCA"})";
  const size_t k = ghi.khach.size();
  dt.tu_trinh_duyet(su_trang);
  dt.tu_trinh_duyet(su_goc);
  dt.tu_trinh_duyet(R"({"method":"X.y","params":{},"sessionId":"KHAC"})");
  // Three events went in and two reached a client; the third names the session KHAC, which no
  // client owns, and goes to the runner.
  ASSERT_EQ(ghi.khach.size(), k + 2);
  EXPECT_EQ(ghi.khach[k], std::make_pair(uint64_t{1}, su_trang));
  EXPECT_EQ(ghi.khach[k + 1], std::make_pair(uint64_t{1}, std::string(R"({"method":"Target.targetInfoChanged","params":{"b":2}})")));
  EXPECT_EQ(ghi.may_chay, (std::vector<std::string>{R"({"method":"X.y","params":{},"sessionId":"KHAC"})"}));
  // Auto-attached sessions become A's; detached ones stop being anyone's.
  dt.tu_trinh_duyet(R"({"method":"Target.attachedToTarget","params":{"sessionId":"P2","targetInfo":{}},"sessionId":"P1"})");
  // The new session takes its owner from the event's outer session: P1 belongs to client 1, so P2
  // does too.
  EXPECT_TRUE(dt.so_huu(1, "P2"));
  dt.tu_trinh_duyet(R"({"method":"Target.detachedFromTarget","params":{"sessionId":"P2"},"sessionId":"P1"})");
  EXPECT_FALSE(dt.so_huu(1, "P2"));
  // After the detach even the former owner is refused, and nothing is sent to the browser.
  EXPECT_EQ(lenh(1, R"({"id":20,"method":"A.b","sessionId":"P2"})").first, "");
}

TEST_F(DinhTuyenThu, KhachDiVaDen) {
  // Messages before the browser session is known wait for it, in order.
  dt.khach_moi(3);
  // Kept for later, because the answer that carries this id is what releases the waiting messages.
  const std::string gan = ghi.id_cuoi();
  dt.tu_khach(3, R"({"id":1,"method":"A.a"})");
  dt.tu_khach(3, R"({"id":2,"method":"A.b"})");
  // The attach command is still the only message sent; the two client commands are held back.
  EXPECT_EQ(ghi.trinh_duyet.size(), 1u);
  dt.tu_trinh_duyet("{\"id\":" + gan + R"(,"result":{"sessionId":"GOCC"}})");
  // One attach plus the two released commands, both now with GOCC as their session.
  ASSERT_EQ(ghi.trinh_duyet.size(), 3u);
  EXPECT_NE(ghi.trinh_duyet[1].find(R"("method":"A.a","sessionId":"GOCC")"), std::string::npos);
  EXPECT_NE(ghi.trinh_duyet[2].find(R"("method":"A.b","sessionId":"GOCC")"), std::string::npos);
  // This command is left unanswered on purpose, so that its answer arrives after the client has
  // gone.
  const std::string id_b = ghi.id_cuoi();
  // Gone: its browser session is detached, its answers and events dropped.
  dt.khach_dong(3);
  const std::string bo = ghi.id_cuoi();
  EXPECT_EQ(ghi.cuoi_trinh_duyet(),
            "{\"id\":" + bo + R"(,"method":"Target.detachFromTarget","params":{"sessionId":"GOCC"}})");
  dt.tu_trinh_duyet("{\"id\":" + id_b + R"(,"result":{},"sessionId":"GOCC"})");
  dt.tu_trinh_duyet(R"({"method":"X.y","params":{},"sessionId":"GOCC"})");
  dt.tu_trinh_duyet("{\"id\":" + bo + R"(,"result":{}})");
  // The late answer, the event and the answer to the detach reached no client, neither 3 nor the
  // two that are still joined.
  EXPECT_TRUE(ghi.khach.empty());
  EXPECT_FALSE(dt.so_huu(3, "GOCC"));
  // One that leaves before the browser session comes: detached on arrival.
  dt.khach_moi(4);
  const std::string gan4 = ghi.id_cuoi();
  // There is no session to detach yet, so the router has to remember the open attach and clean up
  // when its answer comes; otherwise GOCD would stay attached with no owner.
  dt.khach_dong(4);
  dt.tu_trinh_duyet("{\"id\":" + gan4 + R"(,"result":{"sessionId":"GOCD"}})");
  EXPECT_NE(ghi.cuoi_trinh_duyet().find(R"("method":"Target.detachFromTarget","params":{"sessionId":"GOCD"})"),
            std::string::npos);
  // No browser session for it: the client is closed.
  dt.khach_moi(5);
  dt.tu_trinh_duyet("{\"id\":" + ghi.id_cuoi() + R"(,"error":{"code":-32000,"message":"x"}})");
  // Only client 5 is closed by the router. Clients 3 and 4 left on their own, so no closing call
  // is made for them.
  EXPECT_EQ(ghi.da_dong, std::vector<uint64_t>{5});
}

}  // namespace
