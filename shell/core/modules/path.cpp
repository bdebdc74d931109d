/*
 * Turns the name of a base directory into a path and does path arithmetic on text, then offers
 * both to pages as operations. The lookups read a PathEnv instead of the process, so
 * process_path_env has to fill one first. From there base picks the rule for a name,
 * base_directory turns the result into a normalized string, and resolve_directory puts a relative
 * part beneath it. A lookup that fails travels up as a Result until the handler hands its text to
 * the page.
 */
#include "path.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shell::modules {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPerm = "core:path:default";

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> abs_env(const PathEnv& env, std::string_view name) {
  // Calling an empty std::function throws, so a PathEnv without a getter is read as an environment
  // with no variables set.
  auto v = env.getenv ? env.getenv(name) : std::nullopt;
  if (v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return std::nullopt;
}

// A relative HOME such as "me" counts as unset, so the lookup fails instead of giving a path that
// depends on the working directory.
Result<fs::path> home(const PathEnv& env) {
  if (auto h = abs_env(env, "HOME")) return *h;
  return fail("no home directory is known");
}

// The variable wins before HOME is looked at, so a missing home matters only for the fallback.
// With HOME=/home/me and no XDG_CACHE_HOME the cache is /home/me/.cache; with
// XDG_CACHE_HOME=/var/c it is /var/c, home or not.
Result<fs::path> xdg(const PathEnv& env, std::string_view var, std::string_view fallback) {
  if (auto v = abs_env(env, var)) return *v;
  auto h = home(env);
  if (!h) return h;
  return *h / fallback;
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" lines of user-dirs.dirs.
Result<fs::path> user_dir(const PathEnv& env, std::string_view key, std::string_view fallback) {
  auto h = home(env);
  if (!h) return h;
  std::istringstream in(env.user_dirs);
  for (std::string line; std::getline(in, line);) {
    // The 3 stands for the equals sign and two quotes. Without the length test a line that ends
    // right after its opening quote would pass, that one quote being taken for the closing one
    // too, and the count below would wrap around.
    if (!line.starts_with(std::string(key) + "=\"") || line.size() < key.size() + 3 || line.back() != '"') continue;
    std::string v = line.substr(key.size() + 2, line.size() - key.size() - 3);
    // The first line with a usable value wins. A value of another form, a bare "$HOME" for one, is
    // passed over, and the fallback applies if no later line fits.
    if (v.starts_with("$HOME/")) return *h / v.substr(6);
    if (v.starts_with("/")) return fs::path(v);
  }
  return *h / fallback;
}

Result<fs::path> base(std::string_view name, const PathEnv& env) {
  // Adds the application's own folder to a directory already found, and passes a failed lookup
  // through unchanged.
  auto app = [&](Result<fs::path> r) -> Result<fs::path> {
    if (!r) return r;
    return *r / env.identifier;
  };
  if (name == "data" || name == "local_data") return xdg(env, "XDG_DATA_HOME", ".local/share");
  if (name == "config") return xdg(env, "XDG_CONFIG_HOME", ".config");
  if (name == "cache") return xdg(env, "XDG_CACHE_HOME", ".cache");
  if (name == "app_data" || name == "app_local_data") return app(xdg(env, "XDG_DATA_HOME", ".local/share"));
  if (name == "app_config") return app(xdg(env, "XDG_CONFIG_HOME", ".config"));
  if (name == "app_cache") return app(xdg(env, "XDG_CACHE_HOME", ".cache"));
  if (name == "app_log") {
    auto d = app(xdg(env, "XDG_DATA_HOME", ".local/share"));
    if (!d) return d;
    return *d / "logs";
  }
  if (name == "home") return home(env);
  if (name == "desktop") return user_dir(env, "XDG_DESKTOP_DIR", "Desktop");
  if (name == "documents") return user_dir(env, "XDG_DOCUMENTS_DIR", "Documents");
  if (name == "downloads") return user_dir(env, "XDG_DOWNLOAD_DIR", "Downloads");
  if (name == "pictures") return user_dir(env, "XDG_PICTURES_DIR", "Pictures");
  if (name == "temp") {
    if (auto t = abs_env(env, "TMPDIR")) return *t;
    return fs::path("/tmp");
  }
  if (name == "resource") {
    if (env.resource_dir) return *env.resource_dir;
    return fail("the resource directory is unknown");
  }
  // Built by appending: "\"" + std::string(...) trips GCC 12's -Wrestrict at -O3.
  std::string why = "\"";
  why.append(name).append("\" is not a base directory");
  return fail(std::move(why));
}

// get throws on an element that is not a string, so this relies on the StringArray check that run
// makes before the handler.
std::vector<std::string> strings(const json& a) {
  std::vector<std::string> out;
  for (const auto& e : a) out.push_back(e.get<std::string>());
  return out;
}

// Stops at one character so that the root stays "/", while "/a//" becomes "/a".
std::string strip_trailing(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

PathEnv process_path_env(const detail::AppCore& core) {
  PathEnv env;
  env.identifier = core.manifest.identifier;
  env.getenv = [](std::string_view n) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(n).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // The getter must be set by now, since xdg looks through it. A file that cannot be opened leaves
  // user_dirs empty, and user_dir then gives its fallbacks.
  if (auto cfg = xdg(env, "XDG_CONFIG_HOME", ".config")) {
    std::ifstream in(*cfg / "user-dirs.dirs");
    std::stringstream ss;
    ss << in.rdbuf();
    env.user_dirs = ss.str();
  }
  // /opt/app/bin/shell gives /opt/app/Resources. With no exe_path the field stays unset, and base
  // reports the directory as unknown.
  if (!core.exe_path.empty()) env.resource_dir = (core.exe_path.parent_path() / ".." / "Resources").lexically_normal();
  std::error_code ec;
  // The error_code form does not throw when the working directory is gone; "/" then keeps the
  // results of resolve absolute.
  env.cwd = fs::current_path(ec);
  if (ec) env.cwd = "/";
  return env;
}

Result<std::string> base_directory(std::string_view name, const PathEnv& env) {
  auto b = base(name, env);
  if (!b) return fail(b.error());
  return b->lexically_normal().string();
}

Result<std::string> resolve_directory(std::string_view name, std::string_view sub, const PathEnv& env) {
  auto b = base_directory(name, env);
  if (!b || sub.empty()) return b;
  // Normalizing comes before the test, so that a climb hidden in the middle shows at the front:
  // "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b" and passes.
  fs::path rel = fs::path(sub).lexically_normal();
  if (rel.is_absolute() || (!rel.empty() && *rel.begin() == ".."))
    return fail("the path must stay inside the directory");
  return normalize((fs::path(*b) / rel).string());
}

// lexically_normal keeps a trailing slash, hence the strip: "./a/../b/" gives "b". An empty path
// becomes ".".
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  auto n = fs::path(path).lexically_normal().string();
  if (n.empty()) return ".";
  return strip_trailing(n);
}

// Absolute parts are appended like others, unlike in resolve: "/a" and "/b" join to "/a/b", where
// resolve gives "/b". No parts give ".".
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  return normalize(s);
}

std::string resolve(const std::vector<std::string>& parts, const fs::path& cwd) {
  fs::path r = cwd;
  for (const auto& p : parts)
    if (!p.empty()) r /= p;  // an absolute part starts afresh
  return normalize(r.string());
}

// Cuts the text without normalizing it first: "a/b/" gives "a", "/a" gives "/" and a bare "a"
// gives ".". The last strip handles doubled slashes, as in "a//b".
std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  auto p = strip_trailing(path);
  if (p == "/") return "/";
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return strip_trailing(p.substr(0, slash));
}

std::string extname(std::string_view path) {
  auto name = basename(path);
  auto dot = name.rfind('.');
  // ".bashrc" has no extension; neither has "a.".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  // The dot is left out and only the last one counts: "a.tar.gz" gives "gz".
  return name.substr(dot + 1);
}

std::string basename(std::string_view path, std::string_view ext) {
  auto p = strip_trailing(path);
  if (p == "/") return "";
  auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The ending goes only if something is left of the name, so ".txt" survives the ending ".txt".
  // It is matched as given, dot or no dot: "b.txt" without "txt" is "b.".
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  return name;
}

// Required keys are read with [] because check_args has already found them; on a const json a
// missing key would be undefined behaviour. Optional keys go through str_arg for that reason.
void add_path(std::vector<Operation>& t) {
  t.push_back({"plugin:path|resolve_directory",
               kPerm,
               [](auto& core, auto& c) -> Answer {
                 auto r = resolve_directory(c.args["directory"].template get<std::string>(), str_arg(c.args, "path"),
                                            process_path_env(core));
                 if (!r) return std::unexpected(r.error());
                 return *r;
               },
               {{"directory", ArgType::String}, {"path", ArgType::String, false}}});
  t.push_back(
      {"plugin:path|resolve",
       kPerm,
       [](auto& core, auto& c) -> Answer { return resolve(strings(c.args["paths"]), process_path_env(core).cwd); },
       {{"paths", ArgType::StringArray}}});
  t.push_back({"plugin:path|normalize",
               kPerm,
               [](auto&, auto& c) -> Answer { return normalize(c.args["path"].template get<std::string>()); },
               {{"path", ArgType::String}}});
  t.push_back({"plugin:path|join",
               kPerm,
               [](auto&, auto& c) -> Answer { return join(strings(c.args["paths"])); },
               {{"paths", ArgType::StringArray}}});
  t.push_back({"plugin:path|dirname",
               kPerm,
               [](auto&, auto& c) -> Answer { return dirname(c.args["path"].template get<std::string>()); },
               {{"path", ArgType::String}}});
  t.push_back({"plugin:path|extname",
               kPerm,
               [](auto&, auto& c) -> Answer { return extname(c.args["path"].template get<std::string>()); },
               {{"path", ArgType::String}}});
  t.push_back({"plugin:path|basename",
               kPerm,
               [](auto&, auto& c) -> Answer {
                 return basename(c.args["path"].template get<std::string>(), str_arg(c.args, "ext"));
               },
               {{"path", ArgType::String}, {"ext", ArgType::String, false}}});
  t.push_back(
      {"plugin:path|is_absolute",
       kPerm,
       [](auto&, auto& c) -> Answer { return fs::path(c.args["path"].template get<std::string>()).is_absolute(); },
       {{"path", ArgType::String}}});
}

}  // namespace shell::modules
