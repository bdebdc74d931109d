/*
 * Reads the manifest's JSON text into a Manifest and stops at the first problem, so the caller
 * gets a complete result or one message. Small members go through take, which separates absent
 * from wrongly typed; windows are read by parse_window. Permissions are read before capabilities,
 * because each capability's permission names are looked up among those already stored. Unknown
 * keys are ignored.
 */
#include "manifest.hpp"

#include <nlohmann/json.hpp>

namespace shell {

namespace {

using json = nlohmann::json;

// Reads a member of the given type; absent members keep the default.
template <class T>
Status take(const json& o, const char* key, T& out, bool required = false) {
  auto it = o.find(key);
  // An explicit null counts as absent: an error for a required member, otherwise out keeps what it
  // held.
  if (it == o.end() || it->is_null()) {
    if (required) return fail(std::string("missing \"") + key + "\"");
    return {};
  }
  try {
    // get throws on a type it cannot convert, such as a string for a number; numbers convert among
    // themselves, so 640.5 read into an int gives 640.
    out = it->get<T>();
  } catch (const json::exception&) {
    return fail(std::string("\"") + key + "\" has the wrong type");
  }
  return {};
}

// Returns from the enclosing function on failure, so it fits only functions that return a Result
// or Status. The do-while makes it a single statement.
#define TAKE(...)                                                          \
  do {                                                                     \
    if (auto r = take(__VA_ARGS__); !r) return std::unexpected(r.error()); \
  } while (0)

Result<WindowSettings> parse_window(const json& w) {
  if (!w.is_object()) return fail("a window is not an object");
  WindowSettings s;
  TAKE(w, "label", s.label, true);
  TAKE(w, "url", s.url, true);
  TAKE(w, "title", s.title);
  TAKE(w, "width", s.width);
  TAKE(w, "height", s.height);
  int v = 0;
  if (w.contains("minWidth")) {
    TAKE(w, "minWidth", v);
    s.min_width = v;
  }
  if (w.contains("minHeight")) {
    TAKE(w, "minHeight", v);
    s.min_height = v;
  }
  TAKE(w, "resizable", s.resizable);
  TAKE(w, "minimizable", s.minimizable);
  TAKE(w, "maximizable", s.maximizable);
  TAKE(w, "closable", s.closable);
  TAKE(w, "center", s.center);
  TAKE(w, "visible", s.visible);
  TAKE(w, "focus", s.focused);
  TAKE(w, "decorations", s.decorations);
  // take only proves that the label is there; "" gets past it and is caught here.
  if (s.label.empty()) return fail("a window has an empty label");
  // Covers both a zero or negative size from the manifest and whatever defaults stand when the
  // keys are absent.
  if (s.width <= 0 || s.height <= 0) return fail("window \"" + s.label + "\" has no size");
  return s;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("manifest: not a JSON object");
  Manifest m;
  // Prefixes messages from take, which does not know the context; errors from parse_window get the
  // same prefix where they are returned.
  auto wrap = [](Status s) -> Status {
    if (!s) return fail("manifest: " + s.error());
    return {};
  };
// Like TAKE but with the prefix. It expands to a bare if, so an else written after it would attach
// to the macro's own if.
#define M(...) \
  if (auto r_ = wrap(take(__VA_ARGS__)); !r_) return std::unexpected(r_.error())
  M(j, "productName", m.product_name, true);
  M(j, "version", m.version, true);
  M(j, "identifier", m.identifier, true);
  M(j, "pages", m.pages_dir);
  // "com.example.app" passes; "a/b" would span two directories, and the leading dot rules out ".",
  // ".." and hidden names.
  if (m.identifier.empty() || m.identifier.find('/') != std::string::npos || m.identifier.starts_with("."))
    return fail("manifest: \"identifier\" is not usable as a directory name");

  // A "package" that is absent or not an object is passed over, and its members keep their
  // defaults.
  if (auto p = j.find("package"); p != j.end() && p->is_object()) {
    M(*p, "name", m.package_name);
    M(*p, "description", m.description);
    std::vector<std::string> authors;
    M(*p, "authors", authors);
    // The separator is added only once something is there: ["x","y"] gives "x, y".
    for (auto& a : authors) m.authors += (m.authors.empty() ? "" : ", ") + a;
  }

  // contains is asked first because operator[] on a mutable object would insert a null member.
  const json* app = j.contains("app") ? &j["app"] : nullptr;
  if (app && app->contains("windows")) {
    if (!(*app)["windows"].is_array()) return fail("manifest: \"app.windows\" is not an array");
    for (auto& w : (*app)["windows"]) {
      auto s = parse_window(w);
      if (!s) return fail("manifest: " + s.error());
      // Labels must be unique because the core keys its windows, menus and fallback pages by
      // label.
      for (auto& o : m.windows)
        if (o.label == s->label) return fail("manifest: window label \"" + s->label + "\" given twice");
      m.windows.push_back(*s);
    }
  }

  if (auto p = j.find("permissions"); p != j.end()) {
    if (!p->is_array()) return fail("manifest: \"permissions\" is not an array");
    for (auto& e : *p) {
      if (!e.is_object()) return fail("manifest: a permission is not an object");
      Permission perm;
      M(e, "identifier", perm.identifier, true);
      if (auto c = e.find("commands"); c != e.end()) {
        if (!c->is_object()) return fail("manifest: permission \"" + perm.identifier + "\" has bad commands");
        M(*c, "allow", perm.allow);
        M(*c, "deny", perm.deny);
      }
      // emplace leaves an existing entry alone and reports false, which is how a repeated
      // identifier is noticed.
      if (!m.permissions.emplace(perm.identifier, perm).second)
        return fail("manifest: permission \"" + perm.identifier + "\" defined twice");
    }
  }

  if (auto c = j.find("capabilities"); c != j.end()) {
    if (!c->is_array()) return fail("manifest: \"capabilities\" is not an array");
    for (auto& e : *c) {
      if (!e.is_object()) return fail("manifest: a capability is not an object");
      Capability cap;
      M(e, "identifier", cap.identifier, true);
      M(e, "windows", cap.windows, true);
      M(e, "local", cap.local);
      M(e, "permissions", cap.permissions, true);
      if (auto rm = e.find("remote"); rm != e.end() && rm->is_object()) M(*rm, "urls", cap.remote);
      // A misspelt permission name stops the load here. The order in the JSON text does not
      // matter, since the whole permissions section has been stored by now.
      for (auto& p : cap.permissions)
        if (!m.permissions.contains(p))
          return fail("manifest: capability \"" + cap.identifier + "\" names unknown permission \"" + p + "\"");
      m.capabilities.push_back(std::move(cap));
    }
  }

  if (auto b = j.find("bundle"); b != j.end() && b->is_object()) {
    std::vector<std::string> icons;
    M(*b, "icon", icons);
    // Only the first icon is kept: ["icons/a.png","icons/b.icns"] gives "icons/a.png".
    if (!icons.empty()) m.icon = icons.front();
    M(*b, "externalBin", m.external_bin);
    if (auto mac = b->find("macOS"); mac != b->end() && mac->is_object())
      M(*mac, "minimumSystemVersion", m.minimum_system_version);
  }
  if (auto p = j.find("plugins"); p != j.end() && p->is_object()) {
    if (auto d = p->find("deep-link"); d != p->end() && d->contains("desktop"))
      M((*d)["desktop"], "schemes", m.deep_link_schemes);
    // Without this section both updater members keep their defaults; once it is present, even as
    // {}, an endpoint and a key are required.
    if (auto u = p->find("updater"); u != p->end() && u->is_object()) {
      M(*u, "endpoints", m.updater_endpoints);
      M(*u, "pubkey", m.updater_pubkey);
      if (m.updater_endpoints.empty()) return fail("manifest: the updater has no endpoint");
      if (m.updater_pubkey.empty()) return fail("manifest: the updater has no public key");
    }
  }
#undef M
  return m;
}

}  // namespace shell
