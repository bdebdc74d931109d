#pragma once
// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop, read with the
// user's directory first, then each of $XDG_CONFIG_DIRS: the first entry found wins.
// Plain files only: no window system is needed, and tests point it at directories of their own.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "login_item.hpp"

namespace shell::xdg {

struct Dirs {
  std::filesystem::path config_home;               // the user's, written
  std::vector<std::filesystem::path> config_dirs;  // the system's, read only, most important first
};
// From the environment: $XDG_CONFIG_HOME else $HOME/.config; $XDG_CONFIG_DIRS else /etc/xdg.
// Relative paths are ignored: XDG directories must be absolute.
Dirs dirs_from(const char* home, const char* config_home, const char* config_dirs);
Dirs dirs_from_env();

// The keys of a desktop file's [Desktop Entry] group, values unescaped; an error for a
// file a session could not use (not UTF-8, no such group first, a stray or repeated line).
Result<std::map<std::string, std::string>> parse_entry(std::string_view text);
// An Exec value (already unescaped) into its arguments; field codes such as %u are dropped.
Result<std::vector<std::string>> split_exec(std::string_view exec);
// One argument for Exec, quoted when it holds more than letters, digits and _./+-; before
// the value's own escaping.
std::string quote_exec_arg(std::string_view arg);
// A string value escaped for a desktop file.
std::string escape_value(std::string_view value);

class Autostart final : public LoginItem {
 public:
  Autostart(Dirs dirs, std::string identifier, std::string name, std::filesystem::path exe)
      : dirs_(std::move(dirs)), id_(std::move(identifier)), name_(std::move(name)), exe_(std::move(exe)) {}
  Result<LoginItemState> read() override;
  Result<LoginItemState> set(bool on, bool hidden) override;

  std::filesystem::path user_entry() const;
  // The entry this application writes.
  std::string entry_text(bool hidden, bool disabled = false) const;

 private:
  Status write_user_entry(const std::string& text) const;

  Dirs dirs_;
  std::string id_, name_;
  std::filesystem::path exe_;
};

}  // namespace shell::xdg
