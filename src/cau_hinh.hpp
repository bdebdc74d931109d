#pragma once
// The machine configuration: node, token and central origin, kept in
// "cau-hinh.json" in the application data directory.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/app.hpp"

namespace kv {

struct CauHinh {
  std::string nut;
  std::string token;
  std::string trung_tam;
  bool operator==(const CauHinh&) const = default;
};

// The per-user data directory, created if missing; "." when none is known.
std::filesystem::path thu_muc_du_lieu(const shell::App& app);

// The stored configuration, or the empty record when the file is missing or
// not exactly of the accepted form.
CauHinh doc_cau_hinh(const shell::App& app);

// Replaces the file as a whole: a reader sees the old or the new record, never
// a part of one. Fails with the operating system's error text.
shell::Status ghi_cau_hinh(const shell::App& app, const CauHinh& ch);

// The exact bytes written to the file.
std::string viet_cau_hinh(const CauHinh& ch);

// Parses a file's text; nullopt for anything the reader does not accept.
std::optional<CauHinh> doc_van_ban(std::string_view van_ban);

}  // namespace kv
