#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace shell {

struct WindowSettings {
  std::string label;
  // An absolute URL, or a local page path such as "/index.html".
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  bool resizable = true, minimizable = true, maximizable = true, closable = true;
  bool center = false, visible = true, focused = true, decorations = true;
  // Runs at document start in the main frame only, before the page's scripts.
  std::string init_script;
  // Shown in place of the hidden main window (the update window): while it shows, a second
  // launch brings it forward rather than the main window. Set by the app, not the manifest.
  bool stands_in_for_main = false;
};

// A permission names the commands it allows or denies.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local = false;               // the app's own pages
  std::vector<std::string> remote;  // URL patterns: origin + optional "/*"
  std::vector<std::string> permissions;
};

struct Manifest {
  std::string product_name, version, identifier;
  std::string package_name, description, authors;
  std::vector<WindowSettings> windows;
  std::string pages_dir;
  std::map<std::string, Permission> permissions;
  std::vector<Capability> capabilities;
  std::string icon;
  std::string minimum_system_version;  // bundle.macOS.minimumSystemVersion
  std::vector<std::string> external_bin;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

// Parses and checks the manifest text; the error names what is wrong.
Result<Manifest> parse_manifest(std::string_view json_text);

}  // namespace shell
