/*
 * Lets several WebSocket clients share one browser's DevTools connection with the runner that owns
 * it. The first part holds the tools: SHA-1 and base64 for the handshake, a JSON scanner that
 * returns members as slices of the original text, and the frame encoder and decoder. DinhTuyen
 * then does the routing: each client gets its own browser session, its commands go out under
 * private ids noted in cho_, and answers and events are led back through cho_ and chu_phien_. What
 * belongs to no client goes to the runner. Output leaves through ra_; no socket is touched here.
 */
#include "cua_devtools.hpp"

#include <array>
#include <cstring>

namespace kv::cua {

// ---------------------------------------------------------------- SHA-1, base64

namespace {
// Rotates left. n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 1,
// 5 and 30.
inline uint32_t xoay(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

// Returns the 20 raw digest bytes, not hex text.
std::string sha1(std::string_view du_lieu) {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::string m(du_lieu);
  const uint64_t bit = uint64_t{du_lieu.size()} * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the bit length in eight bytes, most
  // significant first. A 3-byte input fills one block (3 + 1 + 52 + 8 = 64); a 56-byte input no
  // longer fits and takes two.
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bit >> (i * 8)) & 0xff));
  for (size_t khoi = 0; khoi < m.size(); khoi += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned, because a signed byte from 0x80 up would spread its sign bit over the
      // rest of the word.
      const auto* p = reinterpret_cast<const unsigned char*>(m.data() + khoi + i * 4);
      w[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = xoay(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t t = xoay(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = xoay(b, 30);
      b = a;
      a = t;
    }
    // Each block's result is added to the running state, so the next block starts from the sum.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  std::string ra;
  for (uint32_t x : h)
    for (int i = 3; i >= 0; --i) ra.push_back(static_cast<char>((x >> (i * 8)) & 0xff));
  return ra;
}

// Takes three bytes at a time as a 24-bit number and cuts it into four 6-bit indexes. One or two
// bytes left over are padded with zero bits and filled up with equals signs.
std::string base64(std::string_view du_lieu) {
  static const char bang[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string ra;
  size_t i = 0;
  auto b = [&](size_t j) { return static_cast<uint32_t>(static_cast<unsigned char>(du_lieu[j])); };
  for (; i + 3 <= du_lieu.size(); i += 3) {
    const uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) ra.push_back(bang[(n >> s) & 63]);
  }
  const size_t con = du_lieu.size() - i;
  // The single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
  if (con == 1) {
    const uint32_t n = b(i) << 16;
    ra += {bang[(n >> 18) & 63], bang[(n >> 12) & 63], '=', '='};
  } else if (con == 2) {
    const uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    ra += {bang[(n >> 18) & 63], bang[(n >> 12) & 63], bang[(n >> 6) & 63], '='};
  }
  return ra;
}

// The accept value of RFC 6455: the client's key is hashed as the text it sent, not decoded, with
// the protocol's fixed GUID behind it. The 20-byte digest becomes 28 characters.
std::string khoa_chap_nhan(std::string_view khoa) {
  return base64(sha1(std::string(khoa) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// Differences are gathered without an early exit and the loop runs over the expected length, so
// the time taken does not tell where the first wrong byte is.
bool bang_nhau(std::string_view a, std::string_view mong_doi) {
  unsigned char khac = a.size() == mong_doi.size() ? 0 : 1;
  for (size_t i = 0; i < mong_doi.size(); ++i) {
    // Where a is too short, the complement stands in, which differs from the expected byte in
    // every bit and keeps the read inside a.
    const char x = i < a.size() ? a[i] : static_cast<char>(~mong_doi[i]);
    khac |= static_cast<unsigned char>(x ^ mong_doi[i]);
  }
  return khac == 0;
}

// ---------------------------------------------------------------- JSON

namespace {

// Bounds the recursion of gia_tri, mang and doi_tuong, and with it the stack. A thousand open
// containers pass, one more is refused.
constexpr int SAU_TOI_DA = 1000;

// Encodes one code point, for example U+00E9 as C3 A9. Surrogates are not refused: 0xD800 comes
// out as ED A0 80, which chuoi relies on for lone ones.
void them_utf8(std::string& ra, uint32_t cp) {
  if (cp < 0x80) {
    ra.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    ra.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    ra.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    ra.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    ra.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    ra.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    ra.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    ra.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    ra.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    ra.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A cursor over s: each reading method moves i past what it accepts and returns false on a
// mismatch. After a failure i and sau may be left anywhere, so the scan is given up, except where
// chuoi restores i itself. Values are checked but not converted; callers slice them out of s.
struct Quet {
  std::string_view s;
  size_t i = 0;
  int sau = 0;

  unsigned char c(size_t j) const { return static_cast<unsigned char>(s[j]); }
  void trang() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // A mismatch leaves i where it was, so alternatives can be tried in turn.
  bool chu(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  // Consumes digits as it goes, even when it then fails.
  bool hex4(uint32_t& ra) {
    if (i + 4 > s.size()) return false;
    ra = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s[i++];
      ra <<= 4;
      if (h >= '0' && h <= '9') ra |= h - '0';
      else if (h >= 'a' && h <= 'f') ra |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') ra |= h - 'A' + 10;
      else return false;
    }
    return true;
  }
  // One UTF-8 sequence starting at i (a byte >= 0x80), well formed.
  bool utf8(std::string* ra) {
    const unsigned char b0 = c(i);
    int n;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 2;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 3;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    // The last continuation byte, at i + n, must still lie inside the text.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const unsigned char b = c(i + k);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above U+10FFFF after decoding. Two-byte forms
    // need no test, as a lead byte from C2 up already gives at least 0x80.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    if (ra) ra->append(s.substr(i, n + 1));
    i += n + 1;
    return true;
  }
  // Reads a string with its quotes and appends the unescaped text to ra; with a null ra it is
  // checked and skipped at no copying cost. Raw control bytes are refused, as JSON wants them
  // escaped.
  bool chuoi(std::string* ra) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      const unsigned char x = c(i);
      if (x == '"') {
        ++i;
        return true;
      }
      if (x < 0x20) return false;
      if (x >= 0x80) {
        if (!utf8(ra)) return false;
        continue;
      }
      if (x != '\\') {
        // A run of plain characters at once.
        size_t j = i + 1;
        while (j < s.size() && c(j) >= 0x20 && c(j) < 0x80 && s[j] != '"' && s[j] != '\\') ++j;
        if (ra) ra->append(s.substr(i, j - i));
        i = j;
        continue;
      }
      if (++i >= s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"': case '\\': case '/':
          if (ra) ra->push_back(e);
          break;
        case 'b': if (ra) ra->push_back('\b'); break;
        case 'f': if (ra) ra->push_back('\f'); break;
        case 'n': if (ra) ra->push_back('\n'); break;
        case 'r': if (ra) ra->push_back('\r'); break;
        case 't': if (ra) ra->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s.substr(i, 2) == "\\u") {
            const size_t luu = i;
            i += 2;
            uint32_t thap;
            if (hex4(thap) && thap >= 0xDC00 && thap <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (thap - 0xDC00);
            } else {
              // The second escape was no low surrogate; going back lets the main loop read it as a
              // character of its own, or refuse it.
              i = luu;
            }
          }
          // A lone surrogate is valid JSON; it keeps its own three bytes.
          if (ra) them_utf8(*ra, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool chu_so() {
    const size_t dau = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > dau;
  }
  // A leading zero ends the integer part, so for 01 the cursor stops before the 1 and the caller
  // fails on finding no separator or end. A point or an exponent needs at least one digit after
  // it.
  bool so() {
    chu("-");
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (!chu_so()) {
      return false;
    }
    if (chu(".") && !chu_so()) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!chu_so()) return false;
    }
    return true;
  }
  // Skips leading blanks but not trailing ones, so i ends right behind the value and the caller
  // can slice it exactly.
  bool gia_tri() {
    trang();
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '"': return chuoi(nullptr);
      case '{': return doi_tuong(nullptr);
      case '[': return mang();
      case 't': return chu("true");
      case 'f': return chu("false");
      case 'n': return chu("null");
      // Whatever starts no other kind is tried as a number, and so() refuses the rest.
      default: return so();
    }
  }
  bool mang() {
    if (++sau > SAU_TOI_DA) return false;
    ++i;
    trang();
    if (chu("]")) {
      --sau;
      return true;
    }
    for (;;) {
      // After a comma a value must follow, so [1,] is refused.
      if (!gia_tri()) return false;
      trang();
      if (chu("]")) break;
      if (!chu(",")) return false;
    }
    --sau;
    return true;
  }
  // With ra set, stores each member in order, the key unescaped and the value as raw text;
  // repeated keys are kept for the caller to judge. Nested objects come with a null ra and are
  // just checked.
  bool doi_tuong(std::vector<ThanhVien>* ra) {
    if (++sau > SAU_TOI_DA) return false;
    if (!chu("{")) return false;
    trang();
    if (chu("}")) {
      --sau;
      return true;
    }
    for (;;) {
      trang();
      std::string khoa;
      if (!chuoi(ra ? &khoa : nullptr)) return false;
      trang();
      if (!chu(":")) return false;
      trang();
      // Blanks were skipped first, so the slice begins at the value itself.
      const size_t dau = i;
      if (!gia_tri()) return false;
      if (ra) ra->push_back({std::move(khoa), s.substr(dau, i - dau)});
      trang();
      if (chu("}")) break;
      if (!chu(",")) return false;
    }
    --sau;
    return true;
  }
};

}  // namespace

// Blanks around the value are fine; anything else behind it is not.
bool json_hop_le(std::string_view s) {
  Quet q{s};
  if (!q.gia_tri()) return false;
  q.trang();
  return q.i == s.size();
}

// The values are views into s, so the result must not outlive the text it was read from.
std::optional<std::vector<ThanhVien>> doc_doi_tuong(std::string_view s) {
  Quet q{s};
  q.trang();
  std::vector<ThanhVien> ra;
  if (!q.doi_tuong(&ra)) return std::nullopt;
  q.trang();
  if (q.i != s.size()) return std::nullopt;
  return ra;
}

// The text must be the string and nothing else, not even blanks around it. An empty view gives
// nullopt, which lets callers pass a member that was absent.
std::optional<std::string> doc_chuoi(std::string_view v) {
  Quet q{v};
  std::string ra;
  if (!q.chuoi(&ra) || q.i != v.size()) return std::nullopt;
  return ra;
}

std::string viet_chuoi(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string ra = "\"";
  for (unsigned char x : s) {
    if (x == '"' || x == '\\') {
      ra.push_back('\\');
      ra.push_back(static_cast<char>(x));
    } else if (x < 0x20) {
      ra += "\\u00";
      ra.push_back(hex[x >> 4]);
      ra.push_back(hex[x & 15]);
    } else {
      ra.push_back(static_cast<char>(x));
    }
  }
  ra.push_back('"');
  return ra;
}

// Accepts 0, -0 and 12, and refuses an empty text, 007, 1.0 and 1e3. There is no size limit, which
// suits ids that are handed back as text.
bool la_so_nguyen(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  if (i >= v.size()) return false;
  if (v[i] == '0') return i + 1 == v.size();
  for (; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

// ---------------------------------------------------------------- WebSocket

std::string khung_ws(uint8_t op, std::string_view du_lieu) {
  std::string ra;
  ra.reserve(du_lieu.size() + 10);
  // The top bit marks the final frame, so a message is sent whole in one frame. No mask is added,
  // as RFC 6455 forbids it from server to client.
  ra.push_back(static_cast<char>(0x80 | op));
  const uint64_t n = du_lieu.size();
  // The shortest length form is used: 125 fits the second byte, 300 becomes 126 followed by 01 2C,
  // and from 65536 on 127 is followed by eight bytes.
  if (n < 126) {
    ra.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    ra.push_back(126);
    ra.push_back(static_cast<char>(n >> 8));
    ra.push_back(static_cast<char>(n & 0xff));
  } else {
    ra.push_back(127);
    for (int i = 7; i >= 0; --i) ra.push_back(static_cast<char>((n >> (i * 8)) & 0xff));
  }
  ra.append(du_lieu);
  return ra;
}

// Gives the payload for answering a close frame. An empty one is answered empty, a valid code is
// sent back without its reason text, and a code not permitted on the wire is answered with 1002.
std::string dong_tra_loi(std::string_view du_lieu) {
  if (du_lieu.empty()) return {};
  // One byte cannot hold a code; it counts as 0 and so as invalid.
  const unsigned ma = du_lieu.size() < 2 ? 0
                                         : (unsigned{static_cast<unsigned char>(du_lieu[0])} << 8) |
                                               static_cast<unsigned char>(du_lieu[1]);
  const bool hop_le = (ma >= 1000 && ma <= 1014 && ma != 1004 && ma != 1005 && ma != 1006) || (ma >= 3000 && ma <= 4999);
  if (!hop_le) return std::string("\x03\xea", 2);  // 1002
  return std::string(du_lieu.substr(0, 2));
}

// Clearing a string keeps its memory, so one over 1 MiB is swapped with a fresh one to give it
// back. Strings that still hold data are left alone.
void tha_neu_lon(std::string& s) {
  if (s.empty() && s.capacity() > (1u << 20)) std::string().swap(s);
}

// Takes the next message out of dem_, reading from dau_. dau_ moves on once a frame is complete,
// so a partial one is parsed again from its first byte when more has arrived. Data fragments
// gather in ghep_, while a control frame goes straight to ra; one arriving between two fragments
// therefore leaves the message under way untouched.
GiaiMaWs::KetQua GiaiMaWs::lay(TinWs& ra) {
  for (;;) {
    const size_t co = dem_.size() - dau_;
    if (co < 2) break;
    const auto* p = reinterpret_cast<const unsigned char*>(dem_.data() + dau_);
    const bool fin = p[0] & 0x80;
    const uint8_t op = p[0] & 0x0F;
    if (p[0] & 0x70) return loi(1002);    // no extension was agreed
    if (!(p[1] & 0x80)) return loi(1002);  // a client masks every frame
    uint64_t n = p[1] & 0x7F;
    size_t dau = 2;
    if (n == 126) {
      if (co < 4) break;
      n = (uint64_t{p[2]} << 8) | p[3];
      dau = 4;
    } else if (n == 127) {
      if (co < 10) break;
      n = 0;
      for (int i = 2; i < 10; ++i) n = (n << 8) | p[i];
      // The protocol keeps the top bit of a 64-bit length at zero.
      if (n >> 63) return loi(1002);
      dau = 10;
    }
    if (op >= 8) {
      if (op != WS_DONG && op != WS_PING && op != WS_PONG) return loi(1002);
      // Control frames may not be split or carry more than 125 bytes.
      if (!fin || n > 125) return loi(1002);
    } else {
      if (op > WS_NHI_PHAN) return loi(1002);
      // A continuation needs a message under way and a new data frame needs none, so the two sides
      // must agree.
      if ((op == WS_TIEP) != dang_ghep_) return loi(1002);
      // Judged from the header, before the body has to be buffered. Testing n alone first keeps
      // the sum from overflowing.
      if (n > toi_da_ || ghep_.size() + n > toi_da_) return loi(1009);
    }
    // Both tests are needed: with co 5 and dau 2 the unsigned subtraction wraps to a huge number,
    // and the second test catches the missing mask bytes.
    if (co - dau - 4 < n || co < dau + 4) {
      // A large frame under way: room for exactly it, not a doubling past it.
      if (co >= (1u << 20) && dem_.capacity() < dau_ + dau + 4 + n) dem_.reserve(dau_ + dau + 4 + n);
      break;
    }
    const unsigned char* mat_na = p + dau;
    const char* than = reinterpret_cast<const char*>(p + dau + 4);
    std::string* dich = op >= 8 ? &ra.du_lieu : &ghep_;
    if (op >= 8) dich->clear();
    const size_t cu = dich->size();
    dich->append(than, n);
    char* q = dich->data() + cu;
    // The mask starts afresh with each frame, so i counts from this frame's first byte and not
    // from the start of ghep_.
    for (size_t i = 0; i < n; ++i) q[i] = static_cast<char>(q[i] ^ mat_na[i & 3]);
    dau_ += dau + 4 + n;
    if (dau_ == dem_.size()) {
      // All read: a large message's frame need not stay while it is handled.
      dem_.clear();
      dau_ = 0;
      tha_neu_lon(dem_);
    }
    if (op >= 8) {
      ra.op = op;
      return CO_TIN;
    }
    if (!fin) {
      dang_ghep_ = true;
      continue;
    }
    dang_ghep_ = false;
    // Reported as WS_CHU whichever data opcode began the message.
    ra.op = WS_CHU;
    ra.du_lieu = std::move(ghep_);
    // A moved-from string has unspecified contents; the next message needs it empty.
    ghep_.clear();
    return CO_TIN;
  }
  if (dau_ == dem_.size()) {
    dem_.clear();
    dau_ = 0;
  } else if (dau_ > 65536) {
    dem_.erase(0, dau_);
    dau_ = 0;
  }
  return CAN_THEM;
}

namespace {

// Lowers ASCII letters alone, independent of the locale.
std::string thuong(std::string_view s) {
  std::string ra(s);
  for (char& x : ra)
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
  return ra;
}

std::string_view cat_trang(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds the token (any case).
bool co_the(std::string_view gia_tri, std::string_view the) {
  // Items are compared whole after trimming and lowering, so "keep-alive, Upgrade" holds "upgrade"
  // while "upgrades" does not. The token itself must be given in lower case.
  while (!gia_tri.empty()) {
    const size_t phay = gia_tri.find(',');
    if (thuong(cat_trang(gia_tri.substr(0, phay))) == the) return true;
    if (phay == std::string_view::npos) break;
    gia_tri.remove_prefix(phay + 1);
  }
  return false;
}

// Sixteen bytes encode to 22 characters and two equals signs, the shape of a WebSocket key.
bool la_base64_16(std::string_view k) {
  if (k.size() != 24 || k.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    const char x = k[i];
    if (!((x >= 'A' && x <= 'Z') || (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9') || x == '+' || x == '/'))
      return false;
  }
  return true;
}

}  // namespace

// Checks a complete request head, up to and including its blank line, and returns the 101
// response. A refusal is nullopt, with no reason given.
std::optional<std::string> bat_tay(std::string_view dau, std::string_view duong) {
  if (dau.size() > DAU_TOI_DA || dau.size() < 4 || dau.substr(dau.size() - 4) != "\r\n\r\n") return std::nullopt;
  // Dropping the blank line's CRLF leaves each remaining line with its own, so the searches below
  // find an end as long as text is left.
  dau.remove_suffix(2);
  size_t het = dau.find("\r\n");
  const std::string_view dong_dau = dau.substr(0, het);
  dau.remove_prefix(het + 2);
  // GET <path> HTTP/1.1
  if (dong_dau.substr(0, 4) != "GET ") return std::nullopt;
  const size_t cach = dong_dau.find(' ', 4);
  if (cach == std::string_view::npos || dong_dau.substr(cach) != " HTTP/1.1") return std::nullopt;
  // Kept until the headers have been read and judged together with them.
  const bool dung_duong = bang_nhau(dong_dau.substr(4, cach - 4), duong);
  std::map<std::string, std::string_view> ten;
  while (!dau.empty()) {
    het = dau.find("\r\n");
    const std::string_view dong = dau.substr(0, het);
    dau.remove_prefix(het + 2);
    const size_t hai_cham = dong.find(':');
    if (hai_cham == std::string_view::npos || hai_cham == 0) return std::nullopt;
    const std::string k = thuong(dong.substr(0, hai_cham));
    // Also refuses a blank before the colon and folded lines, which begin with one.
    if (k.find_first_of(" \t") != std::string::npos) return std::nullopt;
    const std::string_view v = cat_trang(dong.substr(hai_cham + 1));
    if (k == "sec-websocket-key" || k == "sec-websocket-version" || k == "upgrade") {
      // A second copy of one of these headers makes the request ambiguous and is refused.
      if (!ten.emplace(k, v).second) return std::nullopt;
    } else if (k == "connection") {
      // Several Connection lines add up; one holding the token is enough.
      if (co_the(v, "upgrade")) ten[k] = v;
    }
  }
  // A missing header reads as an empty view, which fails each of the tests below.
  const auto lay = [&](const char* k) { auto it = ten.find(k); return it == ten.end() ? std::string_view{} : it->second; };
  if (!dung_duong || !co_the(lay("upgrade"), "websocket") || !co_the(lay("connection"), "upgrade") ||
      lay("sec-websocket-version") != "13" || !la_base64_16(lay("sec-websocket-key")))
    return std::nullopt;
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         khoa_chap_nhan(lay("sec-websocket-key")) + "\r\n\r\n";
}

// ---------------------------------------------------------------- the runner's command

std::optional<MoCong> doc_mo_cong(std::string_view tin) {
  // Returns nullopt when the message is not this command with an integer id. A missing or
  // malformed biMat still yields the id, with bi_mat left empty.
  auto tv = doc_doi_tuong(tin);
  if (!tv) return std::nullopt;
  std::string_view id, method, params;
  for (const auto& t : *tv) {
    if (t.khoa == "id") id = t.gia_tri;
    else if (t.khoa == "method") method = t.gia_tri;
    else if (t.khoa == "params") params = t.gia_tri;
  }
  if (doc_chuoi(method) != std::optional<std::string>("Kestrova.moCong") || !la_so_nguyen(id)) return std::nullopt;
  MoCong ra{std::string(id), ""};
  if (auto ps = doc_doi_tuong(params)) {
    for (const auto& t : *ps) {
      if (t.khoa != "biMat") continue;
      auto b = doc_chuoi(t.gia_tri);
      // The secret must be exactly 64 lower-case hex digits.
      bool ok = b && b->size() == 64;
      for (char x : b ? *b : std::string())
        if (!((x >= '0' && x <= '9') || (x >= 'a' && x <= 'f'))) ok = false;
      if (ok) ra.bi_mat = *b;
    }
  }
  return ra;
}

// ---------------------------------------------------------------- routing

namespace {

bool bat_dau(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ket_thuc(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The id of an answer the browser writes as {"id":N,...}; -1 otherwise.
int64_t id_dau(std::string_view tin) {
  if (!bat_dau(tin, "{\"id\":")) return -1;
  int64_t n = 0;
  size_t i = 6;
  // Stops after 12 digits, so n cannot overflow; a longer number then fails the comma test and
  // gives -1.
  for (; i < tin.size() && tin[i] >= '0' && tin[i] <= '9' && i < 18; ++i) n = n * 10 + (tin[i] - '0');
  if (i == 6 || i >= tin.size() || tin[i] != ',') return -1;
  return n;
}

// Finds the first match. The pointer leads into tv and holds as long as the vector is unchanged.
const ThanhVien* tim(const std::vector<ThanhVien>& tv, std::string_view k) {
  for (const auto& t : tv)
    if (t.khoa == k) return &t;
  return nullptr;
}

// Gives nullopt alike for params that are no object, have no sessionId or hold one that is not a
// string.
std::optional<std::string> phien_trong(std::string_view params) {
  auto ps = doc_doi_tuong(params);
  if (!ps) return std::nullopt;
  const ThanhVien* t = tim(*ps, "sessionId");
  return t ? doc_chuoi(t->gia_tri) : std::nullopt;
}

}  // namespace

// Hands out ids from the private range in turn, starting over after the last and skipping those
// still awaiting an answer. The id is not reserved here; callers enter it in cho_.
int64_t DinhTuyen::id_moi() {
  for (;;) {
    const int64_t id = id_sau_;
    id_sau_ = id_sau_ >= ID_RIENG_CUOI ? ID_RIENG_DAU : id_sau_ + 1;
    if (!cho_.count(id)) return id;
  }
}

// Asks the browser for a session of the client's own. Until tra_loi gets that answer phien_goc
// stays empty and tu_khach queues what the client sends.
void DinhTuyen::khach_moi(uint64_t k) {
  khach_[k];
  const int64_t id = id_moi();
  cho_[id] = Cho{GAN, k};
  ra_.gui_trinh_duyet("{\"id\":" + std::to_string(id) + ",\"method\":\"Target.attachToBrowserTarget\",\"params\":{}}");
}

// Ownership is kept twice and must stay in step: phien lists a client's sessions, chu_phien_ leads
// from a session to its client.
void DinhTuyen::nhan_phien(uint64_t k, Khach& kh, const std::string& p) {
  kh.phien.insert(p);
  chu_phien_[p] = k;
}

void DinhTuyen::bo_phien(uint64_t k, Khach& kh, const std::string& p) {
  kh.phien.erase(p);
  auto it = chu_phien_.find(p);
  // The entry goes only if it still names this client.
  if (it != chu_phien_.end() && it->second == k) chu_phien_.erase(it);
}

void DinhTuyen::tu_khach(uint64_t k, std::string_view tin) {
  auto it = khach_.find(k);
  if (it == khach_.end()) return;
  if (it->second.phien_goc.empty()) {
    it->second.hang.emplace_back(tin);
    return;
  }
  lenh(k, it->second, tin);
}

// Checks one client command and passes it on under a private id and an explicit session. Whatever
// is refused is answered here and does not reach the browser.
void DinhTuyen::lenh(uint64_t k, Khach& kh, std::string_view tin) {
  auto tv = doc_doi_tuong(tin);
  // The tail of an answer, closing brace included; the callers put the id in front.
  const std::string sai_dang = R"(,"error":{"code":-32600,"message":"Message must have integer id and string method"}})";
  if (!tv) {
    if (json_hop_le(tin)) ra_.gui_khach(k, "{\"id\":0" + sai_dang);
    else ra_.gui_khach(k, R"({"error":{"code":-32700,"message":"Message must be a valid JSON"}})");
    return;
  }
  const ThanhVien *id = nullptr, *method = nullptr, *params = nullptr, *phien = nullptr;
  bool trung = false;
  for (const auto& t : *tv) {
    const ThanhVien** o = t.khoa == "id" ? &id : t.khoa == "method" ? &method : t.khoa == "params" ? &params
                        : t.khoa == "sessionId" ? &phien : nullptr;
    if (!o) continue;
    if (*o) trung = true;
    *o = &t;
  }
  const bool id_tot = id && la_so_nguyen(id->gia_tri) && !trung;
  // The id goes back as the very text the client wrote, or as 0 when it was unusable.
  const std::string id_tra = id_tot ? std::string(id->gia_tri) : "0";
  if (trung) {
    // The browser and the relay could read different values of it.
    ra_.gui_khach(k, R"({"id":0,"error":{"code":-32600,"message":"Message must not repeat id, method, params or sessionId"}})");
    return;
  }
  std::optional<std::string> ten = method ? doc_chuoi(method->gia_tri) : std::nullopt;
  if (!id_tot || !ten) {
    ra_.gui_khach(k, "{\"id\":" + id_tra + sai_dang);
    return;
  }
  std::string phien_khach;  // as the client gave it, for its answer
  std::optional<std::string> p;
  if (phien) {
    p = doc_chuoi(phien->gia_tri);
    // A value that is no string is kept as raw text, so the error can repeat it.
    phien_khach = p ? viet_chuoi(*p) : std::string(phien->gia_tri);
  }
  const auto khong_thay = [&] {
    std::string o = "{\"id\":" + id_tra + R"(,"error":{"code":-32001,"message":"Session with given id not found."})";
    if (phien) o += ",\"sessionId\":" + phien_khach;
    ra_.gui_khach(k, o + "}");
  };
  // A session of another client or of the runner gets the same answer as one that does not exist.
  if (phien && (!p || !kh.phien.count(*p))) return khong_thay();
  // These two methods name a session in their params as well, so that one must also belong to the
  // client. A repeated sessionId is refused, since the browser might act on the other copy.
  if (params && (*ten == "Target.detachFromTarget" || *ten == "Target.sendMessageToTarget")) {
    if (auto ps = doc_doi_tuong(params->gia_tri)) {
      const ThanhVien* pp = nullptr;
      for (const auto& t : *ps) {
        if (t.khoa != "sessionId") continue;
        if (pp) return khong_thay();
        pp = &t;
      }
      if (pp) {
        auto pc = doc_chuoi(pp->gia_tri);
        if (!pc || !kh.phien.count(*pc)) return khong_thay();
      }
    }
  }
  // Without a sessionId the command is for the browser as a whole and goes to the client's own
  // browser session.
  const std::string& dich = phien ? *p : kh.phien_goc;
  const int64_t rid = id_moi();
  std::string o;
  o.reserve(tin.size() + dich.size() + 40);  // a large message: one copy, no slack
  // For session S, {"id":7,"method":"Page.enable"} leaves as
  // {"id":N,"method":"Page.enable","sessionId":"S"}, N being the private id. Method and params are
  // copied as raw text, other members are left out.
  o.append("{\"id\":").append(std::to_string(rid)).append(",\"method\":");
  o += method->gia_tri;
  if (params) {
    o += ",\"params\":";
    o += params->gia_tri;
  }
  o += ",\"sessionId\":" + viet_chuoi(dich) + "}";
  // Holds what tra_loi needs to restore the client's view. The flag marks Target commands, whose
  // results may announce a new session.
  Cho c{LENH, k, id_tra, bat_dau(*ten, "Target."), dich, phien_khach};
  cho_.emplace(rid, std::move(c));
  ra_.gui_trinh_duyet(std::move(o));
}

// Frees the client's sessions and forgets it. Its unanswered commands stay in cho_, and tra_loi
// drops their answers; if the attach is still unanswered, tra_loi detaches that session when it
// comes.
void DinhTuyen::khach_dong(uint64_t k) {
  auto it = khach_.find(k);
  if (it == khach_.end()) return;
  for (const auto& p : it->second.phien) {
    auto c = chu_phien_.find(p);
    if (c != chu_phien_.end() && c->second == k) chu_phien_.erase(c);
  }
  // Its browser session goes, and with it what that session attached.
  if (!it->second.phien_goc.empty()) {
    const int64_t id = id_moi();
    cho_[id] = Cho{BO, k};
    ra_.gui_trinh_duyet("{\"id\":" + std::to_string(id) + R"(,"method":"Target.detachFromTarget","params":{"sessionId":)" +
                        viet_chuoi(it->second.phien_goc) + "}}");
  }
  // Erased last, as the detach command above still reads phien_goc.
  khach_.erase(it);
}

// Sorts browser messages by id: those in the private range belong to commands sent from here,
// other ids to the runner. Messages without an id are events and are offered to su_kien first.
void DinhTuyen::tu_trinh_duyet(std::string_view tin) {
  int64_t id = id_dau(tin);
  if (id < 0) {
    // Not the browser's usual answer shape: an event, or something odd.
    auto tv = doc_doi_tuong(tin);
    const ThanhVien* t = tv ? tim(*tv, "id") : nullptr;
    if (!t) {
      if (!(tv && tim(*tv, "method") && su_kien(tin, *tv))) ra_.gui_may_chay(tin);
      return;
    }
    // The length limit keeps stoll from overflowing.
    if (!la_so_nguyen(t->gia_tri) || t->gia_tri.size() > 12) return ra_.gui_may_chay(tin);
    id = std::stoll(std::string(t->gia_tri));
  }
  if (id < ID_RIENG_DAU || id > ID_RIENG_CUOI) return ra_.gui_may_chay(tin);
  auto it = cho_.find(id);
  if (it == cho_.end()) return;
  // Taken out before tra_loi runs, because that may send commands and add entries to cho_.
  const Cho c = std::move(it->second);
  cho_.erase(it);
  tra_loi(c, tin);
}

// Finishes one awaited answer according to why its command was sent: a detach needs nothing more,
// an attach opens the client, and a client's command is answered under its old id.
void DinhTuyen::tra_loi(const Cho& c, std::string_view tin) {
  auto kit = khach_.find(c.khach);
  if (c.loai == BO) return;
  if (c.loai == GAN) {
    std::optional<std::string> p;
    if (auto tv = doc_doi_tuong(tin))
      if (const ThanhVien* kq = tim(*tv, "result")) p = phien_trong(kq->gia_tri);
    // The client left while its attach was under way, so the new session is detached again.
    if (kit == khach_.end()) {
      if (p) {
        const int64_t id = id_moi();
        cho_[id] = Cho{BO, c.khach};
        ra_.gui_trinh_duyet("{\"id\":" + std::to_string(id) +
                            R"(,"method":"Target.detachFromTarget","params":{"sessionId":)" + viet_chuoi(*p) + "}}");
      }
      return;
    }
    // Without a browser session no command could be passed on, so the client is closed.
    if (!p || p->empty()) return ra_.dong_khach(c.khach);
    Khach& kh = kit->second;
    kh.phien_goc = *p;
    nhan_phien(c.khach, kh, *p);
    // Moved out before replaying, so the loop does not walk a member of a record that may go away;
    // the client is looked up again for each message for the same reason.
    std::vector<std::string> hang = std::move(kh.hang);
    kh.hang.clear();
    for (const auto& t : hang) {
      auto k2 = khach_.find(c.khach);
      if (k2 == khach_.end()) break;
      lenh(c.khach, k2->second, t);
    }
    return;
  }
  if (kit == khach_.end()) return;
  // The common answer passes as text with only its id swapped (and the
  // client's browser session taken off); Target answers, errors and anything
  // unexpected take the parsed path.
  if (!c.lenh_target) {
    const size_t phay = tin.find(',');
    if (bat_dau(tin, "{\"id\":") && phay != std::string_view::npos && bat_dau(tin.substr(phay + 1), "\"result\":")) {
      std::string_view than = tin.substr(phay + 1);
      // The client named no session, so the sessionId added by lenh must come off:
      // {"id":N,"result":{},"sessionId":"S"} becomes {"id":7,"result":{}}.
      if (c.phien_khach.empty()) {
        const std::string duoi = ",\"sessionId\":" + viet_chuoi(c.phien) + "}";
        if (ket_thuc(than, duoi)) {
          than.remove_suffix(duoi.size());
          std::string o;
          o.reserve(than.size() + c.id_khach.size() + 8);
          o.append("{\"id\":").append(c.id_khach).push_back(',');
          o.append(than).push_back('}');
          return ra_.gui_khach(c.khach, std::move(o));
        }
      } else if (ket_thuc(than, ",\"sessionId\":" + c.phien_khach + "}")) {
        return ra_.gui_khach(c.khach, "{\"id\":" + c.id_khach + "," + std::string(than));
      }
    }
  }
  auto tv = doc_doi_tuong(tin);
  const ThanhVien* loi = tv ? tim(*tv, "error") : nullptr;
  const ThanhVien* kq = tv ? tim(*tv, "result") : nullptr;
  std::string o = "{\"id\":" + c.id_khach;
  if (!tv) {
    o += R"(,"error":{"code":-32603,"message":"Invalid answer"})";
  } else if (loi) {
    o += ",\"error\":";
    o += loi->gia_tri;
  } else {
    // An answer with neither error nor result is passed on as an empty result.
    const std::string_view ket_qua = kq ? kq->gia_tri : std::string_view("{}");
    // A session the client attached itself (attachToTarget, attachToBrowserTarget).
    if (c.lenh_target)
      if (auto p = phien_trong(ket_qua)) nhan_phien(c.khach, kit->second, *p);
    o += ",\"result\":";
    o += ket_qua;
  }
  // Given back just when the client had named a session itself.
  if (!c.phien_khach.empty()) o += ",\"sessionId\":" + c.phien_khach;
  ra_.gui_khach(c.khach, o + "}");
}

// Whether the event was a client's (then it went to that client alone).
bool DinhTuyen::su_kien(std::string_view tin, const std::vector<ThanhVien>& tv) {
  const ThanhVien* ts = tim(tv, "sessionId");
  if (!ts) return false;  // the runner's own root session
  auto p = doc_chuoi(ts->gia_tri);
  if (!p) return false;
  auto chu = chu_phien_.find(*p);
  if (chu == chu_phien_.end()) return false;
  const uint64_t k = chu->second;
  // at() finds the client because khach_dong removes its chu_phien_ entries along with it.
  Khach& kh = khach_.at(k);
  const ThanhVien* tm = tim(tv, "method");
  const ThanhVien* tp = tim(tv, "params");
  // tm is not null, as the caller has already found a method. If it is not a string, ten is empty
  // and matches neither name below.
  const std::optional<std::string> ten = doc_chuoi(tm->gia_tri);
  const std::string_view params = tp ? tp->gia_tri : std::string_view("{}");
  // Taken over before the event is passed on, so the client may use the new session as soon as it
  // hears of it.
  if (ten == "Target.attachedToTarget")
    if (auto moi = phien_trong(params)) nhan_phien(k, kh, *moi);
  // Events of the client's own browser session are rebuilt without the sessionId, as if it were
  // connected to the browser directly.
  if (*p == kh.phien_goc) {
    std::string o = "{\"method\":";
    o.append(tm->gia_tri).append(",\"params\":").append(params).push_back('}');
    ra_.gui_khach(k, std::move(o));
  } else {
    ra_.gui_khach(k, std::string(tin));
  }
  // Released after the event has gone out.
  if (ten == "Target.detachedFromTarget")
    if (auto cu = phien_trong(params)) bo_phien(k, kh, *cu);
  return true;
}

}  // namespace kv::cua
