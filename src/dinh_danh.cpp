#include "dinh_danh.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "shell/core/process.hpp"

#ifndef __APPLE__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#endif

namespace kv {
namespace {

using nlohmann::json;

constexpr const char* TEN_DU_PHONG = "may-khong-ten";

// Length of the well-formed UTF-8 sequence at s[i] (> 0), or minus the length of
// the longest ill-formed prefix there: one U+FFFD replaces exactly that prefix.
int do_dai(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  int n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b == 0xE0) {
    n = 3, lo = 0xA0;  // no overlong forms
  } else if (b == 0xED) {
    n = 3, hi = 0x9F;  // no surrogates
  } else if (b >= 0xE1 && b <= 0xEF) {
    n = 3;
  } else if (b == 0xF0) {
    n = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    n = 4;
  } else if (b == 0xF4) {
    n = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (i + k >= s.size()) return -k;
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return -k;
    lo = 0x80, hi = 0xBF;
  }
  return n;
}

char32_t ma_diem(std::string_view s, size_t i, int n) {
  auto b = [&](int k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// The Unicode White_Space property.
bool la_trang(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character at s[i], or 0.
int trang_tai(std::string_view s, size_t i) {
  int n = do_dai(s, i);
  return n > 0 && la_trang(ma_diem(s, i, n)) ? n : 0;
}

std::string_view cat_trang_dau(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (int n = trang_tai(s, i))
      i += n;
    else
      break;
  return s.substr(i);
}

// Lines split at line feeds; a carriage return just before one belongs to the break.
std::vector<std::string_view> tach_dong(std::string_view t) {
  std::vector<std::string_view> v;
  size_t i = 0;
  while (i < t.size()) {
    size_t lf = t.find('\n', i);
    if (lf == std::string_view::npos) {
      v.push_back(t.substr(i));
      break;
    }
    size_t cuoi = lf > i && t[lf - 1] == '\r' ? lf - 1 : lf;
    v.push_back(t.substr(i, cuoi - i));
    i = lf + 1;
  }
  return v;
}

std::optional<std::string_view> dong_dau_co(std::string_view t, std::string_view khoa) {
  for (auto d : tach_dong(t))
    if (d.find(khoa) != std::string_view::npos) return d;
  return std::nullopt;
}

bool bang_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto thuong = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (thuong(a[i]) != thuong(b[i])) return false;
  return true;
}

std::optional<std::string> tu_bien(const char* ten) {
  const char* v = std::getenv(ten);
  if (!v || !la_utf8(v)) return std::nullopt;  // not valid Unicode counts as not set
  return std::string(v);
}

}  // namespace

std::string sua_utf8(std::string_view byte) {
  std::string ra;
  ra.reserve(byte.size());
  for (size_t i = 0; i < byte.size();) {
    int n = do_dai(byte, i);
    if (n > 0) {
      ra.append(byte.substr(i, n));
      i += n;
    } else {
      ra.append("\xEF\xBF\xBD");
      i += -n;
    }
  }
  return ra;
}

bool la_utf8(std::string_view byte) {
  for (size_t i = 0; i < byte.size();) {
    int n = do_dai(byte, i);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string_view cat_trang(std::string_view s) {
  s = cat_trang_dau(s);
  size_t j = s.size();
  while (j > 0) {
    size_t k = j - 1;  // back to the lead byte of the last character
    while (k > 0 && j - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    int n = trang_tai(s, k);
    if (n == 0 || k + n != j) break;
    j = k;
  }
  return s.substr(0, j);
}

std::optional<std::string> gia_tri_ioreg(std::string_view van_ban, std::string_view khoa) {
  auto d = dong_dau_co(van_ban, khoa);
  if (!d) return std::nullopt;
  size_t q = std::string_view::npos;
  for (int k = 0; k < 3; ++k) {
    q = d->find('"', q + 1);
    if (q == std::string_view::npos) return std::nullopt;
  }
  size_t het = d->find('"', q + 1);
  return std::string(d->substr(q + 1, het == std::string_view::npos ? het : het - q - 1));
}

std::optional<std::string> truong_sau_dau(std::string_view van_ban, std::string_view dau) {
  for (auto d : tach_dong(van_ban)) {
    d = cat_trang_dau(d);
    if (!d.starts_with(dau)) continue;
    // Fields at runs of white space: skip the first, take the second.
    std::vector<std::string_view> truong;
    size_t i = 0;
    while (i < d.size() && truong.size() < 2) {
      size_t dau_truong = i;
      while (i < d.size() && !trang_tai(d, i)) i += std::max(1, do_dai(d, i));
      truong.push_back(d.substr(dau_truong, i - dau_truong));
      while (i < d.size())
        if (int n = trang_tai(d, i))
          i += n;
        else
          break;
    }
    return truong.size() == 2 ? std::string(truong[1]) : std::string();
  }
  return std::nullopt;
}

std::optional<std::string> gia_tri_sau_hai_cham(std::string_view van_ban, std::string_view khoa) {
  auto d = dong_dau_co(van_ban, khoa);
  if (!d) return std::nullopt;
  size_t c1 = d->find(':');
  if (c1 == std::string_view::npos) return std::string();
  size_t c2 = d->find(':', c1 + 1);
  return std::string(d->substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1));
}

std::optional<std::string> dong_dau(std::string_view van_ban) {
  auto v = tach_dong(van_ban);
  if (v.empty()) return std::nullopt;
  return std::string(v.front());
}

void them_thanh_phan(json& o, const std::string& khoa, std::string_view gia_tri) {
  auto v = cat_trang(gia_tri);
  if (v.empty() || v == "0" || bang_ascii(v, "none") || bang_ascii(v, "default string")) return;
  o[khoa] = std::string(v);
}

// ---- Where each source is, and how it is read, per platform ----

#ifdef __APPLE__

CongCu cong_cu_mac_dinh() {
  return {"/usr/sbin/scutil", "/usr/sbin/ioreg", "/sbin/ifconfig", "/usr/sbin/diskutil"};
}

namespace {

shell::Result<std::string> chay_ten(const CongCu& cc) {
  return shell::run_capture({cc.ten, "--get", "ComputerName"});
}

std::optional<std::string> van_ban_ioreg(const CongCu& cc) {
  auto r = shell::run_capture({cc.ma_may, "-rd1", "-c", "IOPlatformExpertDevice"});
  if (!r) return std::nullopt;
  return sua_utf8(*r);
}

std::optional<std::string> doc_ma_may(const CongCu& cc) {
  auto t = van_ban_ioreg(cc);
  if (!t) return std::nullopt;
  return gia_tri_ioreg(*t, "IOPlatformUUID");
}

void them_phan_cung(json& o, const CongCu& cc) {
  if (auto t = van_ban_ioreg(cc))
    if (auto v = gia_tri_ioreg(*t, "IOPlatformSerialNumber")) them_thanh_phan(o, "so_may", *v);
  if (auto r = shell::run_capture({cc.mang, "en0"}))
    if (auto v = truong_sau_dau(sua_utf8(*r), "ether ")) them_thanh_phan(o, "mac", *v);
  if (auto r = shell::run_capture({cc.o_dia, "info", "/"}))
    if (auto v = gia_tri_sau_hai_cham(sua_utf8(*r), "Volume UUID")) them_thanh_phan(o, "o_dia", *v);
}

}  // namespace

#else  // Linux: the same steps over the sources an ordinary user can read.

// hostname: the kernel's host name, the name a Linux desktop shows for the machine.
// /etc/machine-id: the per-installation identifier, one line of 32 hex digits;
// read directly, it stands where the hardware UUID does on a Mac.
// /sys/class/net: the permanent-hardware interface that en0 is on a Mac.
// findmnt: the UUID of the file system mounted at "/", as diskutil gives it.
// The hardware serial number has no reader without root on Linux, so "so_may"
// is never present here.
CongCu cong_cu_mac_dinh() {
  return {"/bin/hostname", "/etc/machine-id", "/sys/class/net", "/bin/findmnt"};
}

namespace {

std::optional<std::string> doc_tep(const std::string& duong) {
  int fd = ::open(duong.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string ra;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      ra.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return ra;
}

shell::Result<std::string> chay_ten(const CongCu& cc) {
  return shell::run_capture({cc.ten});
}

std::optional<std::string> doc_ma_may(const CongCu& cc) {
  auto t = doc_tep(cc.ma_may);
  if (!t) return std::nullopt;
  return dong_dau(sua_utf8(*t));
}

// The physical Ethernet or Wi-Fi interface with the lowest index. Interfaces
// without a "device" link (bridges, veth, ifb, docker) are virtual and often get
// a fresh random address at every boot, so they would not identify the machine.
std::optional<std::string> dia_chi_mang(const std::string& thu_muc) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(thu_muc, ec);
  std::optional<std::pair<long, std::string> > chon;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string d = it->path().string() + "/";
    std::error_code ec2;
    if (!fs::exists(d + "device", ec2)) continue;
    auto loai = doc_tep(d + "type"), so = doc_tep(d + "ifindex");
    if (!loai || !so || cat_trang(*loai) != "1") continue;  // 1: ARPHRD_ETHER
    auto s = cat_trang(*so);
    long idx = 0;
    auto [p, loi] = std::from_chars(s.data(), s.data() + s.size(), idx);
    if (loi != std::errc{} || p != s.data() + s.size()) continue;
    if (!chon || idx < chon->first) chon.emplace(idx, d);
  }
  if (!chon) return std::nullopt;
  auto a = doc_tep(chon->second + "address");
  if (!a) return std::nullopt;
  return dong_dau(sua_utf8(*a));
}

void them_phan_cung(json& o, const CongCu& cc) {
  if (auto v = dia_chi_mang(cc.mang)) them_thanh_phan(o, "mac", *v);
  // -n no heading, -o UUID the one column, -M / the file system mounted exactly at "/".
  if (auto r = shell::run_capture({cc.o_dia, "-n", "-o", "UUID", "-M", "/"}))
    if (auto v = dong_dau(sua_utf8(*r))) them_thanh_phan(o, "o_dia", *v);
}

}  // namespace

#endif

std::string ten_may(const CongCu& cc) {
  if (auto r = chay_ten(cc)) {
    std::string van_ban = sua_utf8(*r);
    auto ten = cat_trang(van_ban);
    if (!ten.empty()) return std::string(ten);
  }
  // Taken exactly as set, even empty: only an unset (or non-Unicode) value falls through.
  if (auto v = tu_bien("COMPUTERNAME")) return *v;
  if (auto v = tu_bien("HOSTNAME")) return *v;
  return TEN_DU_PHONG;
}

std::string dau_may(const CongCu& cc) {
  if (auto m = doc_ma_may(cc); m && !m->empty()) return *m;
  return ten_may(cc);
}

json dau_may_thanh_phan(const CongCu& cc) {
  json o = json::object();  // std::map underneath: keys come out in byte order
  auto dm = dau_may(cc);
  if (dm != ten_may(cc)) them_thanh_phan(o, "guid", dm);
  them_phan_cung(o, cc);
  return o;
}

std::string ten_may() {
  return ten_may(cong_cu_mac_dinh());
}
std::string dau_may() {
  return dau_may(cong_cu_mac_dinh());
}
json dau_may_thanh_phan() {
  return dau_may_thanh_phan(cong_cu_mac_dinh());
}

}  // namespace kv
