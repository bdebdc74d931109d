#pragma once
// Machine identity: the name people see, the fingerprint the service keys on,
// and the wider set of hardware components.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Where each identity source lives on this platform; tests point these at fakes.
struct CongCu {
  std::string ten;     // the machine-name tool
  std::string ma_may;  // the platform identifier: registry tool (macOS) or machine-id file (Linux)
  std::string mang;    // the interface address: ifconfig (macOS) or the sysfs net class (Linux)
  std::string o_dia;   // the root volume's UUID: diskutil (macOS) or findmnt (Linux)
};
CongCu cong_cu_mac_dinh();

// Never empty-handed: in the worst case "may-khong-ten".
std::string ten_may();
std::string ten_may(const CongCu& cc);

// The platform identifier as printed, or the machine name when it cannot be read.
std::string dau_may();
std::string dau_may(const CongCu& cc);

// Object of some of "guid", "mac", "o_dia", "so_may" (strings, keys in byte order).
nlohmann::json dau_may_thanh_phan();
nlohmann::json dau_may_thanh_phan(const CongCu& cc);

// Sets o[khoa] to the trimmed value unless it says nothing: empty, "0", "none"
// or "default string" (ASCII case ignored) leave o as it was.
void them_thanh_phan(nlohmann::json& o, const std::string& khoa, std::string_view gia_tri);

// Text helpers, shared by every platform's parsing.
std::string sua_utf8(std::string_view byte);  // each invalid sequence becomes U+FFFD
bool la_utf8(std::string_view byte);
std::string_view cat_trang(std::string_view s);  // trims Unicode white space

// Registry-tool output: in the first line containing `khoa`, the text between the
// third and fourth quotation mark (or the line's end). None when no line has
// `khoa` or that line has fewer than three quotation marks.
std::optional<std::string> gia_tri_ioreg(std::string_view van_ban, std::string_view khoa);
// ifconfig output: the first line that begins, after indentation, with `dau`;
// its second white-space-separated field, "" when it has none.
std::optional<std::string> truong_sau_dau(std::string_view van_ban, std::string_view dau);
// diskutil output: in the first line containing `khoa`, the text between the
// first and second colon (or the line's end), "" when the line has no colon.
std::optional<std::string> gia_tri_sau_hai_cham(std::string_view van_ban, std::string_view khoa);
// The first line, without its line break; none for an empty text.
std::optional<std::string> dong_dau(std::string_view van_ban);

}  // namespace kv
