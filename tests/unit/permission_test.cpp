/*
 * Checks the permission gate and the origin parser behind it. The decision tests build a manifest
 * from the shipped ung-dung.json, then ask shell::decide whether a window showing a page of a
 * given origin may run a command. An allowed call needs the window, the origin and the command to
 * fit together, so most rows of the table spoil just one of the three. The parser is also tested
 * alone, on ports, IPv6 hosts and malformed text.
 */
#include "shell/core/permission.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The shipped manifest with the central origin filled in as the build does.
shell::Manifest manifest_that_ships() {
  std::ifstream in(std::string(KV_NGUON) + "/ung-dung.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  for (auto [from, to] :
       {std::pair{"@TRUNG_TAM_MAC_DINH@", "https://tt.kestrova.vn"}, std::pair{"@KHOA_CONG_KHAI@", "K"}}) {
    // Searches from the start again after each replacement, so repeated placeholders are all
    // filled. The loop ends because neither replacement text contains its own placeholder.
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from)) text.replace(p, std::strlen(from), to);
  }
  auto m = shell::parse_manifest(text);
  EXPECT_TRUE(m.has_value()) << m.error();
  return *m;
}

struct Case {
  const char* name;
  const char* window;
  // nullopt stands for a call that carries no origin, which is a different input from an empty
  // string; the table refuses both.
  std::optional<std::string_view> origin;
  const char* command;
  bool allowed;
};

TEST(Permission, DecisionTable) {
  auto m = manifest_that_ships();
  const Case cases[] = {
      {"central page, each command", "main", "https://tt.kestrova.vn", "luu_may", true},
      {"central page", "main", "https://tt.kestrova.vn", "cap_nhat_xem", true},
      {"central page", "main", "https://tt.kestrova.vn", "khoi_dong_lai", true},
      {"explicit default port", "main", "https://tt.kestrova.vn:443", "ten_may", true},
      {"host case folds", "main", "https://TT.Kestrova.VN", "ten_may", true},
      {"look-alike host", "main", "https://tt.kestrova.vn.evil.com", "ten_may", false},
      {"look-alike prefix", "main", "https://tt.kestrova.vnx", "ten_may", false},
      {"subdomain", "main", "https://a.tt.kestrova.vn", "ten_may", false},
      {"another port", "main", "https://tt.kestrova.vn:8443", "ten_may", false},
      {"another scheme", "main", "http://tt.kestrova.vn", "ten_may", false},
      {"opaque origin", "main", "null", "ten_may", false},
      {"missing origin", "main", std::nullopt, "ten_may", false},
      {"empty origin", "main", "", "ten_may", false},
      {"origin with path", "main", "https://tt.kestrova.vn/x", "ten_may", false},
      {"credentials", "main", "https://u@tt.kestrova.vn", "ten_may", false},
      {"local page", "main", "kv-app://localhost", "xem_may", true},
      {"local scheme, other host", "main", "kv-app://evil", "xem_may", false},
      {"update window, central origin", "cap-nhat", "https://tt.kestrova.vn", "ten_may", false},
      {"update window, local page", "cap-nhat", "kv-app://localhost", "cap_nhat_xem", false},
      {"unknown window", "khac", "https://tt.kestrova.vn", "ten_may", false},
      {"components command has no permission", "main", "https://tt.kestrova.vn", "dau_may_thanh_phan", false},
      {"shell open", "main", "https://tt.kestrova.vn", "plugin:shell|open", false},
      {"updater command", "main", "https://tt.kestrova.vn", "plugin:updater|check", false},
      {"deep-link command", "main", "https://tt.kestrova.vn", "plugin:deep-link|get_current", false},
      {"close window", "main", "https://tt.kestrova.vn", "plugin:window|close", false},
      {"drag window", "main", "https://tt.kestrova.vn", "plugin:window|start_dragging", true},
      {"app version", "main", "https://tt.kestrova.vn", "plugin:app|version", true},
      {"case-sensitive name", "main", "https://tt.kestrova.vn", "Ten_may", false},
      {"unknown command", "main", "https://tt.kestrova.vn", "xoa_may", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::decide(m, c.window, c.origin, c.command).allowed, c.allowed)
        << c.name << ": " << c.window << " " << c.origin.value_or("<none>") << " " << c.command;
  }
}

TEST(Permission, DenyWinsOverAllow) {
  auto m = manifest_that_ships();
  // The permission that allows ten_may stays in the list, so the refusal comes from the added deny
  // entry. dau_may shows that the denial reaches no further than its own command.
  m.capabilities[0].permissions.push_back("deny-ten-may");
  EXPECT_FALSE(shell::decide(m, "main", "https://tt.kestrova.vn", "ten_may").allowed);
  EXPECT_TRUE(shell::decide(m, "main", "https://tt.kestrova.vn", "dau_may").allowed);
}

TEST(Permission, OriginParsing) {
  using shell::parse_origin;
  // A written port is kept, and a missing one comes from the scheme, 443 for https. An IPv6 host
  // keeps its brackets. Among the bad inputs, 99999 is over the largest port, 65535.
  EXPECT_EQ(parse_origin("http://127.0.0.1:47831")->port, 47831);
  EXPECT_EQ(parse_origin("http://[::1]:80")->host, "[::1]");
  EXPECT_EQ(parse_origin("https://x")->port, 443);
  for (auto bad :
       {"x", "://x", "http://", "http://x:", "http://x:99999", "http://x:1a", "http://[::1", "1http://x", "http://x y"})
    EXPECT_FALSE(parse_origin(bad)) << bad;
}

}  // namespace
