#pragma once
// The update window "cap-nhat" and the short scripts that drive its page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/app.hpp"

namespace kv {

// Keeps only ASCII letters, digits, "." and "-": a version text then cannot
// break out of the quoted string it is placed in.
std::string loc_phien_ban(std::string_view s);

// The initialization script that gives the page `window.__CN`; co, when not 0, is the size of
// the patch set to download (`__CN.co`), shown before the first byte arrives.
std::string kich_ban_cn(std::string_view hien, std::string_view moi, std::uint64_t co = 0);

// Label, page, size and behaviour of the update window.
shell::WindowSettings cai_dat_cua_so_cap_nhat(std::string_view hien, std::string_view moi, std::uint64_t co = 0);

// Opens the update window; nothing when it cannot be created.
std::optional<shell::Window> mo_cua_so_cap_nhat(const shell::App& app, std::string_view hien, std::string_view moi,
                                                std::uint64_t co = 0);

// Runs js in the update window's page without waiting; no window, no-op.
void chay_js(const std::optional<shell::Window>& w, std::string_view js);

// Progress of one download.
struct TienDo {
  std::uint64_t da = 0;         // bytes received so far
  std::int64_t pt_da_gui = -1;  // percentage last sent; -1 also means "no total"
};

// Counts a chunk of n bytes and returns the progress script it calls for, if
// any: one per percentage point, none while the total is unknown or 0.
std::optional<std::string> tien_do_moi(TienDo& td, std::uint64_t n, std::optional<std::uint64_t> tong);

// The download's per-chunk callback: tien_do_moi, then chay_js.
void bao_tien_do(TienDo& td, const std::optional<shell::Window>& w, std::uint64_t n, std::optional<std::uint64_t> tong);

}  // namespace kv
