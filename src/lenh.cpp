#include "lenh.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cap_nhat.hpp"
#include "cau_hinh.hpp"
#include "dinh_danh.hpp"
#include "may_chay.hpp"
#include "tinh_hinh.hpp"

namespace kv {

namespace {

using shell::json;

// A file that cannot be opened reads as empty text, which cap_nhat_xem takes to mean that no
// update was just installed.
std::string doc_ca_tep(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return {};
  return ss.str();
}

}  // namespace

json cap_nhat_xem(const shell::App& app, TinhHinh& th) {
  std::string hien = app.version();
  auto tep = tep_vua_cap_nhat(app);
  std::string gon;
  {
    // An install cannot mark between the read and the removal; a process installing leaves the
    // marker for the version it restarts into (a broken lock counts as installing).
    auto cai = th.dang_cai.giu();
    std::string van_ban = doc_ca_tep(tep);
    if (!la_utf8(van_ban)) van_ban.clear();
    gon = cat_trang(van_ban);
    if (!gon.empty() && cai && !**cai) {
      std::error_code ec;
      std::filesystem::remove(tep, ec);
    }
  }
  std::string vua_len = gon == hien ? gon : std::string();
  std::string moi;
  if (auto g = th.ban_moi.giu()) moi = **g;
  return json{{"hien", hien}, {"moi", moi}, {"vua_len", vua_len}};
}

namespace {

// Checks luu_may's arguments in order; the first bad one is named.
shell::Result<std::optional<std::string>> doi_so_luu_may(const json& a, std::string& nut, std::string& token) {
  for (auto [khoa, dich] : {std::pair{"nut", &nut}, std::pair{"token", &token}}) {
    auto it = a.find(khoa);
    if (it == a.end()) return shell::fail(std::string("missing argument \"") + khoa + "\" (a string)");
    if (!it->is_string()) return shell::fail(std::string("argument \"") + khoa + "\" must be a string");
    *dich = it->get<std::string>();
  }
  auto it = a.find("trungTam");
  // Absent and null both succeed with an inner nullopt, which luu_cau_hinh stores as an empty
  // address.
  if (it == a.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return shell::fail("argument \"trungTam\" must be a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::optional<shell::Answer> xu_ly_lenh(shell::App app, const shell::Invocation& inv) {
  TinhHinh* th = app.state<TinhHinh>();
  const std::string& ten = inv.command;
  if (!th) return std::nullopt;

  if (ten == "cap_nhat_xem") return cap_nhat_xem(app, *th);
  if (ten == "dau_may") return json(dau_may());
  if (ten == "ten_may") return json(ten_may());
  if (ten == "xem_may") {
    auto ch = doc_cau_hinh(app);
    return json{{"nut", ch.nut}, {"token", ch.token}, {"trung_tam", ch.trung_tam}};
  }
  if (ten == "luu_may") {
    std::string nut, token;
    auto trung_tam = doi_so_luu_may(inv.args, nut, token);
    if (!trung_tam) return shell::Answer(std::unexpected(trung_tam.error()));
    auto r = luu_cau_hinh(app, *th, std::move(nut), std::move(token), std::move(*trung_tam));
    if (!r) return shell::Answer(std::unexpected(r.error()));
    return json(nullptr);
  }
  if (ten == "may_chay_song") return json(may_chay_con_song(*th));
  if (ten == "khoi_dong_lai") {
    // The runner's pid is known only to this process's memory, so a runner left alive here would
    // be unknown to the restarted application.
    tat_may_chay(app);
    app.restart();
  }
  if (ten == "dau_may_thanh_phan") return dau_may_thanh_phan();
  return std::nullopt;
}

}  // namespace kv
