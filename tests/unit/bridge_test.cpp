/*
 * Sends calls through shell::handle_call to a core built from a test manifest and checks which are
 * answered and which refused. The fixture's command handler notes every command it receives in
 * reached, so a test can tell a call stopped by the earlier checks from one that failed inside the
 * handler. Outcomes are read from the ok, value and error fields of the JSON reply. The core is
 * built anew for each test, so a test may change its manifest.
 */
#include "shell/core/bridge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "gia_lap.hpp"

namespace {

using shell::json;

struct Bridge : ::testing::Test {
  std::shared_ptr<shell::detail::AppCore> core;
  std::vector<std::string> reached;

  void SetUp() override {
    auto m = kv_test::manifest_thu();
    m.permissions["allow-ten-may"] = {"allow-ten-may", {"ten_may"}, {}};
    m.permissions["allow-xoa"] = {"allow-xoa", {"xoa"}, {}};
    m.permissions["app"] = {"app", {"plugin:app|version"}, {}};
    // Window main at the tt.vn origin gets three permissions. The command nem has none, although
    // the handler below knows it.
    m.capabilities.push_back({"c", {"main"}, true, {"https://tt.vn/*"}, {"allow-ten-may", "allow-xoa", "app"}});
    core = shell::make_core(m, std::make_unique<kv_test::GiaLapBackend>(), "/x/kv");
    core->command_handler = [this](shell::App, const shell::Invocation& inv) -> std::optional<shell::Answer> {
      reached.push_back(inv.command);
      if (inv.command == "ten_may") return json("may-1");
      if (inv.command == "nem") throw std::runtime_error("boom");
      // An empty answer means the handler does not know the command, which the caller should see
      // as an "unknown command" error.
      return std::nullopt;  // "xoa" is allowed but nobody handles it
    };
  }
  // Refusals also come back with status 200, so every call checks that and leaves the verdict to
  // the ok field of the reply.
  json call(std::string_view window, std::optional<std::string_view> origin, std::string_view cmd,
            std::string_view body = "{}") {
    auto r = shell::handle_call(*core, window, origin, cmd, body);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }
};

TEST_F(Bridge, AllowedCallReachesTheHandlerAndAnswers) {
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may"), (json{{"ok", true}, {"value", "may-1"}}));
  EXPECT_EQ(call("main", "kv-app://localhost", "ten_may", ""), (json{{"ok", true}, {"value", "may-1"}}));
  EXPECT_EQ(call("main", "https://tt.vn", "plugin:app|version")["value"], "0.1.26");
  // Only two entries for three calls: the version command is answered without going through the
  // handler.
  EXPECT_EQ(reached, (std::vector<std::string>{"ten_may", "ten_may"}));
}

// The cases differ from an allowed call in one respect each: the first three in the origin, the
// fourth in the window, the last two in a command that was never granted.
TEST_F(Bridge, RefusedCallsNeverReachTheHandlerAndStillSettle) {
  struct {
    const char* window;
    std::optional<std::string_view> origin;
    const char* cmd;
  } cases[] = {
      {"main", "https://evil.vn", "ten_may"},
      {"main", "null", "ten_may"},
      {"main", std::nullopt, "ten_may"},
      {"cap-nhat", "https://tt.vn", "ten_may"},
      {"main", "https://tt.vn", "dau_may_thanh_phan"},
      {"main", "https://tt.vn", "plugin:shell|open"},
  };
  for (auto& c : cases) {
    auto r = call(c.window, c.origin, c.cmd);
    EXPECT_EQ(r["ok"], false) << c.cmd;
    EXPECT_TRUE(r["error"].is_string());
  }
  EXPECT_TRUE(reached.empty());
}

TEST_F(Bridge, BadArgumentsUnknownCommandsAndFailuresAreRefused) {
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may", "[1]")["ok"], false);
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may", "{")["ok"], false);
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may", "null")["ok"], true);  // no arguments
  auto unknown = call("main", "https://tt.vn", "xoa");
  EXPECT_EQ(unknown["ok"], false);
  // The text matters because a missing permission would also give ok false; it shows that xoa got
  // past that check.
  EXPECT_NE(unknown["error"].get<std::string>().find("unknown command"), std::string::npos);
  // Without this grant nem would be turned away for lack of permission and its exception would not
  // come into play.
  core->manifest.capabilities[0].permissions.push_back("allow-nem");
  core->manifest.permissions["allow-nem"] = {"allow-nem", {"nem"}, {}};
  EXPECT_EQ(call("main", "https://tt.vn", "nem")["ok"], false);
}

// Nesting is refused before anything parses the body, by one pass over its bytes.
TEST_F(Bridge, ArgumentsNestedDeeperThan128LevelsAreRefusedBeforeParsing) {
  auto nested = [](std::size_t levels, std::string_view inside = "") {
    // The arguments' own object is the first level.
    std::string body = R"({"a":)";
    // Starts at 1 because the object already counts: three levels give {"a":[[1]]}, one level
    // gives {"a":1}.
    for (std::size_t i = 1; i < levels; ++i) body += '[';
    body += inside.empty() ? std::string_view("1") : inside;
    for (std::size_t i = 1; i < levels; ++i) body += ']';
    return body + "}";
  };
  const std::string too_deep = "the arguments are nested deeper than 128 levels";
  struct {
    std::size_t levels;
    bool ok;
  } cases[] = {{1, true}, {127, true}, {128, true}, {129, false}, {70000, false}};
  // The count stops one level past the limit: 70,000 levels (140 KB) are never walked to the bottom.
  for (auto& c : cases) {
    auto body = nested(c.levels);
    // Past the limit the result is the limit plus one, so 129 and 70000 levels both give 129.
    EXPECT_EQ(shell::nesting_depth(body, shell::kMaxNesting), std::min<std::size_t>(c.levels, 129)) << c.levels;
    auto r = call("main", "https://tt.vn", "ten_may", body);
    EXPECT_EQ(r["ok"], c.ok) << c.levels;
    if (!c.ok) EXPECT_EQ(r["error"], too_deep) << c.levels;
  }
  // Brackets inside strings, escaped quotes included, are text, not nesting.
  EXPECT_EQ(shell::nesting_depth(R"({"a":"[[[\"[[[","b":[{}]})", 128), 3u);
  // The string sits at level 128 exactly, so counting even one of its brackets would get the call
  // refused.
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may", nested(128, R"("\"[{[{")"))["ok"], true);
  // Unbalanced closers do not hide depth.
  EXPECT_EQ(shell::nesting_depth("]]]]" + nested(129), 128), 129u);

  std::size_t handled = std::ranges::count(reached, std::string("ten_may"));
  EXPECT_EQ(handled, 4u);  // 1, 127, 128 levels, and the string case
}

TEST_F(Bridge, BodiesLargerThanTheCeilingAreRefusedByName) {
  // The text around the filler is 6 bytes in front and 2 behind, hence the 8 taken off to land
  // exactly on the limit.
  std::string body = R"({"a":")" + std::string(shell::kMaxBody - 8, 'x') + R"("})";
  ASSERT_EQ(body.size(), shell::kMaxBody);
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may", body)["ok"], true);
  // A space after the brace keeps the JSON valid and adds one byte, so size is the only ground for
  // refusal.
  body.insert(1, " ");
  EXPECT_EQ(call("main", "https://tt.vn", "ten_may", body)["error"], "the request body is larger than 33554432 bytes");
}

}  // namespace
