#pragma once
// plugin:path: the base directories of this system and path arithmetic. Only
// text is computed here; nothing is read or written.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "operation.hpp"

namespace shell::modules {

struct PathEnv {
  std::string identifier;  // the bundle identifier
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::string user_dirs;  // text of user-dirs.dirs, if any
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path cwd;
};

// The environment of this process.
PathEnv process_path_env(const detail::AppCore& core);

// "app_data", "home", "downloads", … (docs/page-api.md lists them).
Result<std::string> base_directory(std::string_view name, const PathEnv& env);
// A relative path under a base directory; one that climbs out of it is refused.
Result<std::string> resolve_directory(std::string_view name, std::string_view sub, const PathEnv& env);
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, const std::filesystem::path& cwd);
std::string dirname(std::string_view path);
std::string extname(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});

void add_path(std::vector<Operation>& t);

}  // namespace shell::modules
