/*
 * Describes and opens the update window and writes the scripts that feed its page. Version texts
 * pass through a character filter before they enter a script. During a download bao_tien_do counts
 * each chunk in the caller's TienDo and runs a script in the page only when the percentage has
 * changed.
 */
#include "trang_cap_nhat.hpp"

#include <limits>

namespace kv {

std::string loc_phien_ban(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool giu = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (giu) out += c;
  }
  return out;
}

std::string kich_ban_cn(std::string_view hien, std::string_view moi, std::uint64_t co) {
  std::string s = "window.__CN = { hien: '" + loc_phien_ban(hien) + "', moi: '" + loc_phien_ban(moi) + "' };";
  // With co at 0 the field is left out, so the page sees it as undefined.
  if (co) s += " window.__CN.co = " + std::to_string(co) + ";";
  return s;
}

shell::WindowSettings cai_dat_cua_so_cap_nhat(std::string_view hien, std::string_view moi, std::uint64_t co) {
  shell::WindowSettings s;
  s.label = "cap-nhat";
  s.url = "/cap-nhat.html";
  s.title = "Kestrova";
  s.width = 460;
  s.height = 250;
  s.resizable = false;
  s.minimizable = false;
  s.maximizable = false;
  s.closable = true;
  s.center = true;
  s.init_script = kich_ban_cn(hien, moi, co);
  s.stands_in_for_main = true;
  return s;
}

std::optional<shell::Window> mo_cua_so_cap_nhat(const shell::App& app, std::string_view hien, std::string_view moi,
                                                std::uint64_t co) {
  auto w = app.create_window(cai_dat_cua_so_cap_nhat(hien, moi, co));
  // The error is dropped; chay_js accepts the empty result, so the caller can go on without a
  // window.
  if (!w) return std::nullopt;
  return *w;
}

void chay_js(const std::optional<shell::Window>& w, std::string_view js) {
  if (w) w->eval(std::string(js));
}

std::optional<std::string> tien_do_moi(TienDo& td, std::uint64_t n, std::optional<std::uint64_t> tong) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Comparing with the room left avoids the overflow itself, and the count then stays at the
  // maximum.
  td.da = n > MAX - td.da ? MAX : td.da + n;

  std::int64_t pt = -1;
  if (tong && *tong != 0) {
    // 128-bit product: da * 100 must not wrap for very large sizes.
    pt = td.da >= *tong ? 100 : static_cast<std::int64_t>(static_cast<unsigned __int128>(td.da) * 100 / *tong);
  }
  // With a total of 1000, a first chunk of 15 bytes gives 1 and is sent; 4 more make 19, still 1,
  // and nothing is sent.
  if (pt == td.pt_da_gui) return std::nullopt;
  td.pt_da_gui = pt;
  // The guard makes the script do nothing while the page has not yet defined cnTienDo.
  return "window.cnTienDo && window.cnTienDo(" + std::to_string(pt) + ", " + std::to_string(td.da) + ")";
}

void bao_tien_do(TienDo& td, const std::optional<shell::Window>& w, std::uint64_t n,
                 std::optional<std::uint64_t> tong) {
  if (auto js = tien_do_moi(td, n, tong)) chay_js(w, *js);
}

}  // namespace kv
