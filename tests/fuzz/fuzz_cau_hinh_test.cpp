// The reader against random and mutated texts: it never crashes, and what it
// accepts is exactly what a plain JSON parse of the same text says it should.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cau_hinh.hpp"

using kv::CauHinh;
using nlohmann::json;

namespace {

// An unset or empty variable gives mac_dinh. Text with no leading number parses as 0, so such a
// KV_FUZZ_LAN means no iterations at all.
unsigned long bien(const char* ten, unsigned long mac_dinh) {
  const char* v = std::getenv(ten);
  return v && *v ? std::strtoul(v, nullptr, 10) : mac_dinh;
}

// The expected reading, from the library's tree parser: it drops duplicates
// silently, so top-level keys are counted on the way.
std::optional<CauHinh> mong_doi(const std::string& s) {
  // Both are refused by hand because the tree parser is more lenient: it skips a leading byte
  // order mark and takes a NUL as the end of the text, ignoring what follows.
  if (s.starts_with("\xEF\xBB\xBF") || s.find('\0') != std::string::npos) return std::nullopt;
  size_t so_khoa = 0;
  // At a key event the depth is the number of containers open, so 1 means a key of the outermost
  // object. In {"x":[1,{"y":null}]} x is counted and y, at depth 3, is not. Returning true keeps
  // the value in the tree.
  json::parser_callback_t dem = [&](int sau, json::parse_event_t ev, json&) {
    if (ev == json::parse_event_t::key && sau == 1) ++so_khoa;
    return true;
  };
  // With exceptions off, a syntax error comes back as a discarded value.
  json j = json::parse(s, dem, false);
  if (j.is_discarded()) return std::nullopt;
  CauHinh ch;
  if (j.is_object()) {
    // {"nut":"n","nut":"n","token":"t"} counts 3 keys but leaves 2 in the tree, so it is refused.
    // A repeated key with an unknown name is refused the same way, while a single unknown key is
    // allowed.
    if (so_khoa != j.size() || !j.contains("nut") || !j.contains("token")) return std::nullopt;
    std::pair<const char*, std::string*> truong[] = {
        {"nut", &ch.nut}, {"token", &ch.token}, {"trung_tam", &ch.trung_tam}};
    for (auto [ten, dich] : truong) {
      // Only trung_tam can be absent here, and it then keeps its default.
      if (!j.contains(ten)) continue;
      if (!j[ten].is_string()) return std::nullopt;
      *dich = j[ten].get<std::string>();
    }
    return ch;
  }
  if (j.is_array()) {
    // The array form is positional: nut, token, then an optional trung_tam.
    if (j.size() != 2 && j.size() != 3) return std::nullopt;
    std::string* dich[] = {&ch.nut, &ch.token, &ch.trung_tam};
    for (size_t i = 0; i < j.size(); ++i) {
      if (!j[i].is_string()) return std::nullopt;
      *dich[i] = j[i].get<std::string>();
    }
    return ch;
  }
  return std::nullopt;
}

// Inputs may hold NULs, control bytes and broken UTF-8, so failures print them as hex. The loop
// variable is unsigned so that bytes from 0x80 up give indexes 0 to 15.
std::string hex(const std::string& s) {
  static const char so[] = "0123456789abcdef";
  std::string ra;
  for (unsigned char c : s) {
    ra += so[c >> 4];
    ra += so[c & 0xF];
  }
  return ra;
}

const std::vector<std::string> HAT = {
    R"({"nut":"n","token":"t","trung_tam":"c"})",
    "{\n  \"nut\": \"a\\\"b\",\n  \"token\": \"\\u0000\\t\",\n  \"trung_tam\": \"https://x/\"\n}",
    R"(["n","t"])",
    R"(["n","t","c"])",
    R"({"x":[1,{"y":null}],"token":"t","nut":"\ud83d\ude00"})",
    R"({"nut":"n","nut":"n","token":"t"})",
    R"({"nut":"n","token":null})",
    "\xEF\xBB\xBF[\"n\",\"t\"]",
};

// Among the fragments are halves of surrogate escapes, invalid or cut-off UTF-8, and a NUL, which
// needs the counted constructor because a plain literal would end at it.
const std::vector<std::string> MANH = {
    "{",
    "}",
    "[",
    "]",
    ",",
    ":",
    "\"",
    "\\",
    "\\u",
    "d83d",
    "\\ude00",
    "null",
    "true",
    "-1.5e9",
    " ",
    "\n",
    "\"nut\"",
    "\"token\"",
    "\"trung_tam\"",
    "\xEF\xBB\xBF",
    "\xff",
    "\xc3",
    "\xc3\xa9",
    "\xed\xa0\x80",
    std::string(1, '\0'),
    "\x01",
    "/",
    "\"x\":",
    "[[[[",
    "]]]]",
};

// Applies one to four edits in a row, each working on the result of the one before, so s may
// become empty on the way.
std::string dot_bien(std::string s, std::mt19937& r) {
  int so = 1 + static_cast<int>(r() % 4);
  for (int k = 0; k < so; ++k) {
    // The position may equal the size, which inserts or splices at the very end.
    size_t vt = s.empty() ? 0 : r() % (s.size() + 1);
    switch (r() % 4) {
      case 0:  // flip a byte
        if (!s.empty()) s[r() % s.size()] = static_cast<char>(r());
        break;
      case 1:  // insert a fragment
        s.insert(vt, MANH[r() % MANH.size()]);
        break;
      case 2:  // delete a run
        if (!s.empty()) s.erase(r() % s.size(), 1 + r() % 4);
        break;
      default: {  // splice the tail of another seed
        const std::string& t = HAT[r() % HAT.size()];
        // The tail may start at t.size() and so be empty, which makes this a plain truncation.
        s = s.substr(0, vt) + t.substr(r() % (t.size() + 1));
      }
    }
  }
  return s;
}

// Builds 0 to 11 code points as valid UTF-8, about two thirds of them from the list of awkward
// ones. For example 0xe9 becomes C3 A9 and 0x1f600 becomes F0 9F 98 80.
std::string chuoi_ngau_nhien(std::mt19937& r) {
  static const char32_t dac_biet[] = {'"', '\\', '/', 0, 0x1f, '\n', 0x7f, 0xe9, 0x2713, 0xfeff, 0x1f600, 0x10ffff};
  std::string s;
  for (size_t n = r() % 12; n > 0; --n) {
    char32_t c = r() % 3 ? dac_biet[r() % std::size(dac_biet)] : static_cast<char32_t>(r() % 0x80);
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

}  // namespace

TEST(FuzzCauHinh, ReaderAgreesWithATreeParse) {
  std::mt19937 r(static_cast<unsigned>(bien("KV_FUZZ_HAT", 20240611)));
  const unsigned long lan = bien("KV_FUZZ_LAN", 200000);
  size_t nhan = 0;
  for (unsigned long i = 0; i < lan; ++i) {
    std::string s = dot_bien(HAT[r() % HAT.size()], r);
    auto ket_qua = kv::doc_van_ban(s);
    nhan += ket_qua.has_value();
    // Comparing the optionals checks both the verdict and, when accepted, all that CauHinh's
    // equality covers.
    ASSERT_EQ(ket_qua, mong_doi(s)) << "input: " << hex(s);
  }
  EXPECT_GT(nhan, 0u);  // the mutations still reach the accepting paths
}

TEST(FuzzCauHinh, WrittenRecordsReadBack) {
  std::mt19937 r(static_cast<unsigned>(bien("KV_FUZZ_HAT", 20240611)));
  const unsigned long lan = bien("KV_FUZZ_LAN", 200000) / 10;
  for (unsigned long i = 0; i < lan; ++i) {
    // Braces evaluate their elements left to right, so a given seed always yields the same record.
    // Fields can contain NUL, which the written text has to carry escaped.
    CauHinh ch{chuoi_ngau_nhien(r), chuoi_ngau_nhien(r), chuoi_ngau_nhien(r)};
    ASSERT_EQ(kv::doc_van_ban(kv::viet_cau_hinh(ch)), ch);
  }
}
