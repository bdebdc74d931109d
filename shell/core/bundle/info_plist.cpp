/*
 * Converts between BundleInfo and the property list inside a bundle, using libplist. On the way
 * out, bundle_info_from fills the struct from a manifest and write_info_plist serialises it; on
 * the way in, read_info_plist loads the file and hands its bytes to parse_info_plist. A tree's
 * root is held by Plist, and nodes put into the tree belong to it, so they are freed with the root
 * and never separately.
 */
#include "shell/core/bundle/info_plist.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include "shell/core/manifest.hpp"

namespace shell {
namespace {

// plist_t is a plain void pointer, hence unique_ptr<void>. Freeing a node frees everything below
// it, so only a root may be wrapped.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Property lists larger than this are not an Info.plist.
constexpr std::size_t kMaxPlist = 1 << 20;

// The dictionary takes over the new node. The value passes as a C string, so it ends at the first
// NUL byte.
void set_string(plist_t dict, const char* key, const std::string& value) {
  plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

// nullptr when the key is absent; an error when it is present but not a string.
Result<const char*> string_at(plist_t dict, const char* key) {
  // The node is borrowed from the dictionary and must not be freed here.
  plist_t node = plist_dict_get_item(dict, key);
  if (!node) return nullptr;
  if (plist_get_node_type(node) != PLIST_STRING) return fail(std::string("Info.plist: ") + key + " is not a string");
  const char* s = plist_get_string_ptr(node, nullptr);
  // A null string becomes "", so that nullptr keeps its one meaning, an absent key. The pointer
  // refers into the tree and is valid only as long as the tree.
  return s ? s : "";
}

}  // namespace

// package_type is left at its default, "APPL".
BundleInfo bundle_info_from(const Manifest& m) {
  BundleInfo b;
  b.identifier = m.identifier;
  b.name = m.product_name;
  b.executable = m.package_name;
  b.short_version = m.version;
  b.version = m.version;
  // "icons/app.icns" becomes "app.icns"; an empty icon stays empty, and write_info_plist then
  // leaves the key out.
  b.icon_file = std::filesystem::path(m.icon).filename().string();
  b.minimum_system = m.minimum_system_version;
  b.url_schemes = m.deep_link_schemes;
  return b;
}

Result<std::string> write_info_plist(const BundleInfo& info) {
  Plist dict(plist_new_dict());
  if (!dict) return fail("out of memory");
  plist_t d = dict.get();
  set_string(d, "CFBundleInfoDictionaryVersion", "6.0");
  set_string(d, "CFBundlePackageType", info.package_type);
  set_string(d, "CFBundleIdentifier", info.identifier);
  set_string(d, "CFBundleName", info.name);
  set_string(d, "CFBundleDisplayName", info.name);
  set_string(d, "CFBundleExecutable", info.executable);
  set_string(d, "CFBundleShortVersionString", info.short_version);
  set_string(d, "CFBundleVersion", info.version);
  if (!info.icon_file.empty()) set_string(d, "CFBundleIconFile", info.icon_file);
  if (!info.minimum_system.empty()) set_string(d, "LSMinimumSystemVersion", info.minimum_system);
  // All schemes go into a single URL type named after the identifier: schemes "a" and "b" give one
  // entry holding both. Each container is owned by its parent once attached, so these raw handles
  // need no cleanup.
  if (!info.url_schemes.empty()) {
    plist_t schemes = plist_new_array();
    for (const auto& s : info.url_schemes) plist_array_append_item(schemes, plist_new_string(s.c_str()));
    plist_t type = plist_new_dict();
    set_string(type, "CFBundleURLName", info.identifier);
    plist_dict_set_item(type, "CFBundleURLSchemes", schemes);
    plist_t types = plist_new_array();
    plist_array_append_item(types, type);
    plist_dict_set_item(d, "CFBundleURLTypes", types);
  }
  plist_dict_set_item(d, "NSHighResolutionCapable", plist_new_bool(1));

  // xml stays null when the conversion fails, which is what the check below relies on.
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(d, &xml, &length);
  if (!xml) return fail("could not write the property list");
  // Copied by length before the library's buffer is released.
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

Result<BundleInfo> parse_info_plist(std::string_view data) {
  if (data.empty()) return fail("Info.plist is empty");
  // Checked here as well as in read_info_plist, since data may come straight from memory; it also
  // keeps the size within the 32 bits the library call takes.
  if (data.size() > kMaxPlist) return fail("Info.plist is too large");
  plist_t raw = nullptr;
  // raw stays null when the bytes cannot be parsed.
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
  Plist root(raw);
  if (!root) return fail("Info.plist is not a property list");
  if (plist_get_node_type(root.get()) != PLIST_DICT) return fail("Info.plist does not hold a dictionary");

  BundleInfo b;
  // Drops the default "APPL", so that a file without the key yields an empty type instead of a
  // made-up one.
  b.package_type.clear();
  // Each key is paired with the member of b it fills. CFBundleDisplayName is not read back; the
  // name comes from CFBundleName alone.
  const std::pair<const char*, std::string*> fields[] = {
      {"CFBundleIdentifier", &b.identifier},
      {"CFBundleName", &b.name},
      {"CFBundleExecutable", &b.executable},
      {"CFBundleShortVersionString", &b.short_version},
      {"CFBundleVersion", &b.version},
      {"CFBundleIconFile", &b.icon_file},
      {"LSMinimumSystemVersion", &b.minimum_system},
      {"CFBundlePackageType", &b.package_type},
  };
  for (const auto& [key, out] : fields) {
    auto s = string_at(root.get(), key);
    // An error here means the key has the wrong type and ends the parse; a null pointer inside
    // means it is absent and leaves the member empty.
    if (!s) return fail(s.error());
    if (*s) *out = *s;
  }
  // Unlike the string keys, entries of the wrong shape are skipped without an error. Schemes of
  // all URL types are joined in order: entries with one and two schemes give three.
  if (plist_t types = plist_dict_get_item(root.get(), "CFBundleURLTypes");
      types && plist_get_node_type(types) == PLIST_ARRAY) {
    for (std::uint32_t i = 0; i < plist_array_get_size(types); ++i) {
      plist_t schemes = plist_dict_get_item(plist_array_get_item(types, i), "CFBundleURLSchemes");
      if (!schemes || plist_get_node_type(schemes) != PLIST_ARRAY) continue;
      for (std::uint32_t k = 0; k < plist_array_get_size(schemes); ++k) {
        plist_t s = plist_array_get_item(schemes, k);
        if (plist_get_node_type(s) == PLIST_STRING) b.url_schemes.emplace_back(plist_get_string_ptr(s, nullptr));
      }
    }
  }
  return b;
}

Result<BundleInfo> read_info_plist(const std::filesystem::path& bundle) {
  const auto path = bundle / "Contents" / "Info.plist";
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as not there.
  if (!std::filesystem::is_regular_file(path, ec)) return fail("the bundle has no Contents/Info.plist");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("cannot read Contents/Info.plist: " + ec.message());
  // Tested before reading, so an oversized file is not loaded into memory.
  if (size > kMaxPlist) return fail("Info.plist is too large");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit but not eofbit and yields an empty text; this reports it as
  // unreadable before the parser would call it empty.
  if (!in && !in.eof()) return fail("cannot read Contents/Info.plist");
  return parse_info_plist(text);
}

}  // namespace shell
