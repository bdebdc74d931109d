#pragma once
// Self-update: the checks, the start-time install and its marker file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/core/app.hpp"
#include "shell/core/updater/updater.hpp"

namespace kv {

inline constexpr std::uint64_t GIOI_HAN_KIEM_TRA = 15;   // seconds, every quick check
inline constexpr std::uint64_t GIOI_HAN_TAI = 600;       // seconds, the check before a download and the download
inline constexpr std::uint64_t CHU_KY_KIEM_TRA = 10800;  // seconds between periodic checks

shell::Result<shell::updater::Updater> dung_bo_cap_nhat(const shell::App& app, std::uint64_t gioi_han_giay);
// The announced newer version, or nothing on no update or any failure.
std::optional<std::string> kiem_tra_ban_moi(const shell::App& app);
// The start-time update; true when a new version has been installed.
bool cap_nhat_luc_mo(const shell::App& app);
void bao_loi_cap_nhat(const std::optional<shell::Window>& w, const shell::App& app);
std::filesystem::path tep_vua_cap_nhat(const shell::App& app);
// Seconds between periodic checks (test builds may shorten it).
std::uint64_t chu_ky_kiem_tra();

}  // namespace kv
