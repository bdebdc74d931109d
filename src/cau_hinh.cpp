/*
 * Loads and stores the configuration record as a small JSON file in the data directory. On
 * loading, the whole file goes to doc_van_ban, which screens the raw bytes and then drives BoDoc
 * through the JSON parser's events; a file that cannot be read or is not accepted becomes the
 * empty record. On storing, ghi_cau_hinh takes its bytes from viet_cau_hinh and replaces the file
 * through a temporary one in the same directory.
 */
#include "cau_hinh.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "shell/core/fd.hpp"

namespace kv {

namespace {

constexpr const char* TEN_TEP = "cau-hinh.json";

std::string loi_he_thong(int e) {
  return std::system_category().message(e);
}

using shell::Fd;

// The lead byte fixes how many bytes follow and which range the first of them may take. C0 and C1
// fall through to the refusal, as they could only encode ASCII in two bytes.
bool la_utf8(std::string_view s) {
  size_t i = 0;
  // Checks the k bytes after the lead byte at i, the first against lo to hi, and moves i past the
  // sequence. The length test wants i + k inside the text: for E2 82 alone, two bytes remain and k
  // is 2, so it fails.
  auto tiep = [&](size_t k, unsigned char lo, unsigned char hi) {
    if (s.size() - i <= k) return false;
    auto c = static_cast<unsigned char>(s[i + 1]);
    if (c < lo || c > hi) return false;
    for (size_t j = 2; j <= k; ++j) {
      auto d = static_cast<unsigned char>(s[i + j]);
      if (d < 0x80 || d > 0xBF) return false;
    }
    i += k + 1;
    return true;
  };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    bool ok;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      ok = tiep(1, 0x80, 0xBF);
    } else if (c == 0xE0) {
      // Below A0 the value would be under 0x800, which has a shorter form.
      ok = tiep(2, 0xA0, 0xBF);
    } else if (c == 0xED) {
      ok = tiep(2, 0x80, 0x9F);  // no UTF-16 surrogates
    } else if (c >= 0xE1 && c <= 0xEF) {
      ok = tiep(2, 0x80, 0xBF);
    } else if (c == 0xF0) {
      // Below 90 the value would fit in three bytes.
      ok = tiep(3, 0x90, 0xBF);
    } else if (c >= 0xF1 && c <= 0xF3) {
      ok = tiep(3, 0x80, 0xBF);
    } else if (c == 0xF4) {
      // Above 8F the value would pass U+10FFFF.
      ok = tiep(3, 0x80, 0x8F);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

// Follows the parser's events: an object whose "nut" and "token" are strings
// ("trung_tam" optional), or an array of two or three strings. Anything nested
// below the top level belongs to a skipped member.
class BoDoc : public nlohmann::json_sax<nlohmann::json> {
 public:
  CauHinh ch;

  // The flags are set when the key is seen, which is enough: a non-string value for a wanted key
  // stops the parse in gia_tri_khac.
  bool xong() const {
    if (kieu_ == Kieu::DoiTuong) return co_nut_ && co_token_;
    if (kieu_ == Kieu::Mang) return so_phan_tu_ == 2 || so_phan_tu_ == 3;
    return false;
  }

  bool null() override { return gia_tri_khac(); }
  bool boolean(bool) override { return gia_tri_khac(); }
  bool number_integer(number_integer_t) override { return gia_tri_khac(); }
  bool number_unsigned(number_unsigned_t) override { return gia_tri_khac(); }
  bool number_float(number_float_t, const string_t&) override { return gia_tri_khac(); }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& s) override {
    if (sau_ == 0) return false;
    if (sau_ > 1) return true;
    if (kieu_ == Kieu::Mang) {
      if (so_phan_tu_ == 3) return false;
      // Array elements are taken by position, so ["a","b"] fills nut and token and leaves
      // trung_tam empty.
      std::string* o[] = {&ch.nut, &ch.token, &ch.trung_tam};
      *o[so_phan_tu_++] = std::move(s);
      return true;
    }
    // The target is cleared as it is used, so the string of a later unknown member is dropped
    // instead of overwriting it.
    if (dich_) *std::exchange(dich_, nullptr) = std::move(s);
    return true;
  }

  bool start_object(std::size_t) override { return mo(Kieu::DoiTuong); }
  bool start_array(std::size_t) override { return mo(Kieu::Mang); }
  bool end_object() override { return dong(); }
  bool end_array() override { return dong(); }

  bool key(string_t& k) override {
    if (sau_ != 1) return true;
    if (!da_gap_.insert(k).second) return false;  // a member given twice
    if (k == "nut") {
      dich_ = &ch.nut;
      co_nut_ = true;
    } else if (k == "token") {
      dich_ = &ch.token;
      co_token_ = true;
    } else if (k == "trung_tam") {
      dich_ = &ch.trung_tam;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kieu { Chua, DoiTuong, Mang };

  // A value that is not a string: fine only inside a skipped member.
  bool gia_tri_khac() {
    if (sau_ == 0) return false;
    // At the top level a non-string passes as the value of an unknown object member; in an array
    // or after a wanted key it ends the parse.
    if (sau_ == 1) return kieu_ == Kieu::DoiTuong && !dich_;
    return true;
  }
  bool mo(Kieu k) {
    if (sau_ == 0) {
      kieu_ = k;
    } else if (sau_ == 1 && !gia_tri_khac()) {
      return false;
    }
    ++sau_;
    return true;
  }
  bool dong() {
    --sau_;
    return true;
  }

  Kieu kieu_ = Kieu::Chua;
  int sau_ = 0;
  std::string* dich_ = nullptr;
  bool co_nut_ = false, co_token_ = false;
  size_t so_phan_tu_ = 0;
  std::set<std::string> da_gap_;
};

void viet_chuoi(std::string& ra, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  ra += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        ra += "\\\"";
        break;
      case '\\':
        ra += "\\\\";
        break;
      case '\b':
        ra += "\\b";
        break;
      case '\t':
        ra += "\\t";
        break;
      case '\n':
        ra += "\\n";
        break;
      case '\f':
        ra += "\\f";
        break;
      case '\r':
        ra += "\\r";
        break;
      default:
        if (u < 0x20) {
          ra += "\\u00";
          ra += hex[u >> 4];
          ra += hex[u & 0xF];
        } else {
          ra += c;
        }
    }
  }
  ra += '"';
}

}  // namespace

std::filesystem::path thu_muc_du_lieu(const shell::App& app) {
  auto d = app.data_dir();
  std::filesystem::path p = d ? *d : std::filesystem::path(".");
  std::error_code ec;
  // An error here is dropped; it shows up when a file is opened in the directory.
  std::filesystem::create_directories(p, ec);
  return p;
}

std::string viet_cau_hinh(const CauHinh& ch) {
  std::string ra = "{\n  \"nut\": ";
  viet_chuoi(ra, ch.nut);
  ra += ",\n  \"token\": ";
  viet_chuoi(ra, ch.token);
  ra += ",\n  \"trung_tam\": ";
  viet_chuoi(ra, ch.trung_tam);
  ra += "\n}";
  return ra;
}

std::optional<CauHinh> doc_van_ban(std::string_view van_ban) {
  // The parser would skip a byte order mark, and it takes a NUL byte for the
  // end of the text; neither can occur in the file's JSON.
  if (van_ban.starts_with("\xEF\xBB\xBF") || van_ban.find('\0') != std::string_view::npos || !la_utf8(van_ban))
    return std::nullopt;
  try {
    BoDoc bo;
    // A well-formed text can still lack a member, as {"nut":"a"} does, hence the second test.
    if (!nlohmann::json::sax_parse(van_ban.begin(), van_ban.end(), &bo) || !bo.xong()) return std::nullopt;
    return std::move(bo.ch);
  } catch (...) {
    return std::nullopt;
  }
}

CauHinh doc_cau_hinh(const shell::App& app) {
  auto duong = thu_muc_du_lieu(app) / TEN_TEP;
  Fd f(::open(duong.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return {};
  std::string van_ban;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // After a failed read the part already gathered is not parsed.
      return {};
    }
    van_ban.append(buf, static_cast<size_t>(n));
  }
  return doc_van_ban(van_ban).value_or(CauHinh{});
}

shell::Status ghi_cau_hinh(const shell::App& app, const CauHinh& ch) {
  auto thu_muc = thu_muc_du_lieu(app);
  auto duong = thu_muc / TEN_TEP;
  std::string bytes = viet_cau_hinh(ch);

  // Written beside the file, owner-only, flushed, then renamed over it: dying
  // half-way leaves the previous configuration in place.
  std::string tam = (thu_muc / ".cau-hinh.json.XXXXXX").string();
  // mkostemp fills in the X characters in tam itself, so bo_tam and the rename use the real name.
  Fd f(::mkostemp(tam.data(), O_CLOEXEC));
  if (f.fd < 0) return shell::fail(loi_he_thong(errno));
  // The error number is passed by value, so the unlink cannot overwrite the one being reported.
  auto bo_tam = [&](int e) {
    ::unlink(tam.c_str());
    return shell::fail(loi_he_thong(e));
  };
  for (size_t da = 0; da < bytes.size();) {
    ssize_t n = ::write(f.fd, bytes.data() + da, bytes.size() - da);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bo_tam(errno);
    }
    // A write may take fewer bytes than asked; the loop goes on from there.
    da += static_cast<size_t>(n);
  }
  // Without this flush a crash after the rename could leave the new name on a file whose data
  // never reached the disk.
  if (::fsync(f.fd) != 0) return bo_tam(errno);
  if (::close(f.tha()) != 0) return bo_tam(errno);
  if (::rename(tam.c_str(), duong.c_str()) != 0) return bo_tam(errno);

  // Makes the rename itself durable; the new file is already in place.
  Fd d(::open(thu_muc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace kv
