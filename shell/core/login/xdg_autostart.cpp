#include "xdg_autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "shell/core/fd.hpp"

namespace shell {

bool hidden_launch(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == kHiddenLaunchArg) return true;
  return false;
}

namespace xdg {

namespace {

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (n == 4 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_key(std::string_view k) {
  // A key, optionally with a [locale] suffix.
  auto br = k.find('[');
  auto base = k.substr(0, br);
  if (base.empty()) return false;
  for (char c : base)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  if (br != std::string_view::npos && (k.back() != ']' || k.size() - br < 3)) return false;
  return true;
}

Result<std::string> unescape(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return fail("a value ends with a lone backslash");
    switch (v[i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case ';':
        out += "\\;";
        break;  // a list separator, kept for list values
      default:
        return fail(std::string("an unknown escape \\") + v[i]);
    }
  }
  return out;
}

std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

std::optional<std::string> read_file(const std::filesystem::path& p, int& err) {
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) {  // no desktop entry is a megabyte long
      err = EFBIG;
      return std::nullopt;
    }
  }
  return out;
}

// What one entry file says, once it is the one the session uses.
LoginItemState state_of(const std::string& text, bool users) {
  auto keys = parse_entry(text);
  LoginItemState malformed{false, false, "malformed"};
  if (!keys) return malformed;
  auto get = [&](const char* k) -> const std::string* {
    auto it = keys->find(k);
    return it == keys->end() ? nullptr : &it->second;
  };
  if (auto h = get("Hidden")) {
    if (*h == "true") return {false, false, "disabled"};
    if (*h != "false") return malformed;
  }
  if (auto t = get("Type"); t && *t != "Application") return malformed;
  auto exec = get("Exec");
  if (!exec) return malformed;
  auto args = split_exec(*exec);
  if (!args || args->empty()) return malformed;
  return {true, hidden_launch(*args), users ? "on" : "system"};
}

}  // namespace

Dirs dirs_from(const char* home, const char* config_home, const char* config_dirs) {
  Dirs d;
  if (config_home && *config_home && config_home[0] == '/')
    d.config_home = config_home;
  else if (home && *home)
    d.config_home = std::filesystem::path(home) / ".config";
  std::string list = config_dirs && *config_dirs ? config_dirs : "/etc/xdg";
  std::stringstream ss(list);
  for (std::string p; std::getline(ss, p, ':');)
    if (!p.empty() && p[0] == '/') d.config_dirs.emplace_back(p);
  return d;
}

Dirs dirs_from_env() {
  return dirs_from(std::getenv("HOME"), std::getenv("XDG_CONFIG_HOME"), std::getenv("XDG_CONFIG_DIRS"));
}

Result<std::map<std::string, std::string>> parse_entry(std::string_view text) {
  if (!valid_utf8(text)) return fail("the entry is not UTF-8");
  std::map<std::string, std::string> keys;
  enum { Before, Main, Other } where = Before;
  std::size_t line_no = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return fail("line " + std::to_string(line_no) + ": an unclosed group header");
      auto group = line.substr(1, line.size() - 2);
      if (where == Before && group != "Desktop Entry") return fail("the first group is not [Desktop Entry]");
      if (where != Before && group == "Desktop Entry") return fail("[Desktop Entry] appears twice");
      where = where == Before ? Main : Other;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return fail("line " + std::to_string(line_no) + ": not a key=value line");
    if (where == Before) return fail("a key before [Desktop Entry]");
    auto key = trim(line.substr(0, eq));
    if (!valid_key(key)) return fail("line " + std::to_string(line_no) + ": an invalid key");
    if (where != Main) continue;
    auto value = unescape(trim(line.substr(eq + 1)));
    if (!value) return fail("line " + std::to_string(line_no) + ": " + value.error());
    if (!keys.emplace(std::string(key), std::move(*value)).second)
      return fail("the key " + std::string(key) + " appears twice");
  }
  if (where == Before) return fail("no [Desktop Entry] group");
  return keys;
}

Result<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_arg) args.push_back(std::exchange(cur, {}));
      in_arg = false;
      continue;
    }
    in_arg = true;
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= exec.size()) return fail("Exec has an unclosed quote");
        if (exec[i] == '"') break;
        if (exec[i] == '\\') {
          if (i + 1 >= exec.size()) return fail("Exec has an unclosed quote");
          char e = exec[i + 1];
          if (e != '"' && e != '`' && e != '$' && e != '\\') return fail("Exec has a stray backslash in quotes");
          ++i;
        } else if (exec[i] == '%') {
          // Launchers expand %-codes before they unquote: "%%" is "%" in quotes too.
          if (i + 1 >= exec.size() || exec[i + 1] != '%') return fail("Exec has a field code in quotes");
          ++i;
        }
        cur += exec[i];
      }
      continue;
    }
    if (c == '%') {
      if (i + 1 >= exec.size()) return fail("Exec ends with a lone %");
      char f = exec[++i];
      if (f == '%') {
        cur += '%';
      } else if (std::strchr("fFuUdDnNickvm", f) == nullptr) {
        return fail(std::string("Exec has an unknown field code %") + f);
      }
      continue;
    }
    cur += c;
  }
  if (in_arg) args.push_back(std::move(cur));
  return args;
}

std::string quote_exec_arg(std::string_view arg) {
  // Quoted only when it must be, as the installer's own entry: a plain path reads the same
  // to every launcher, the simple ones that never undo quotes included.
  auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("_./+-", c)); };
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), plain)) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is doubled, in quotes or not
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::filesystem::path Autostart::user_entry() const {
  return dirs_.config_home / "autostart" / (id_ + ".desktop");
}

std::string Autostart::entry_text(bool hidden, bool disabled) const {
  std::string exec = quote_exec_arg(exe_.string());
  if (hidden) exec.append(" ").append(kHiddenLaunchArg);
  std::string t = "[Desktop Entry]\nType=Application\n";
  t += "Name=" + escape_value(name_) + "\n";
  t += "Exec=" + escape_value(exec) + "\n";
  t += "Terminal=false\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  if (disabled) t += "Hidden=true\n";
  return t;
}

Result<LoginItemState> Autostart::read() {
  if (dirs_.config_home.empty()) return fail("no home directory is known: there is no autostart directory");
  const std::string file = id_ + ".desktop";
  std::vector<std::filesystem::path> order{dirs_.config_home};
  order.insert(order.end(), dirs_.config_dirs.begin(), dirs_.config_dirs.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto p = order[i] / "autostart" / file;
    int err = 0;
    auto text = read_file(p, err);
    if (!text) {
      if (err == ENOENT || err == ENOTDIR) continue;
      // There but unreadable: the session cannot start it either.
      return LoginItemState{false, false, "malformed"};
    }
    return state_of(*text, i == 0);
  }
  return LoginItemState{};
}

Status Autostart::write_user_entry(const std::string& text) const {
  auto dir = user_entry().parent_path();
  auto refuse = [&](int e) {
    return fail("the autostart entry cannot be written in " + dir.string() + ": " + errno_text(e));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("the autostart entry cannot be written in " + dir.string() + ": " + ec.message());

  // Written beside the entry, flushed, then renamed over it: a session that reads it
  // meanwhile sees the old entry or the new one, never half of one.
  std::string tmp = (dir / ("." + id_ + ".desktop.XXXXXX")).string();
  Fd f(::mkostemp(tmp.data(), O_CLOEXEC));
  if (f.fd < 0) return refuse(errno);
  auto drop = [&](int e) {
    ::unlink(tmp.c_str());
    return refuse(e);
  };
  if (::fchmod(f.fd, 0644) != 0) return drop(errno);
  if (!write_all(f.fd, text.data(), text.size())) return drop(errno);
  if (::fsync(f.fd) != 0) return drop(errno);
  if (::close(f.tha()) != 0) return drop(errno);
  if (::rename(tmp.c_str(), user_entry().c_str()) != 0) return drop(errno);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

Result<LoginItemState> Autostart::set(bool on, bool hidden) {
  if (dirs_.config_home.empty()) return fail("no home directory is known: there is no autostart directory");
  if (on) {
    if (!exe_.is_absolute()) return fail("the application's own path is unknown: " + exe_.string());
    if (exe_.string().find_first_of("\n\r\t") != std::string::npos)
      return fail("the application's path cannot be written in an autostart entry: " + exe_.string());
    if (auto w = write_user_entry(entry_text(hidden)); !w) return std::unexpected(w.error());
  } else {
    if (::unlink(user_entry().c_str()) != 0 && errno != ENOENT)
      return fail("the autostart entry " + user_entry().string() + " cannot be removed: " + errno_text(errno));
    // An administrator's entry of the same name would still start it: the user's own
    // entry of the same name, marked Hidden, turns that one off.
    auto now = read();
    if (now && now->on) {
      if (auto w = write_user_entry(entry_text(false, true)); !w) return std::unexpected(w.error());
    }
  }
  auto now = read();
  if (!now) return now;
  if (now->on != on || (on && now->hidden != hidden))
    return fail("the system did not take the autostart entry (it reads " + now->status + ")");
  return now;
}

}  // namespace xdg
}  // namespace shell
