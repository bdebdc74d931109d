// The built-in modules' portable side: the operation table against the manifest,
// argument checking, paths, event routing, and window answers over a fake window system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "gia_lap.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/modules/image.hpp"
#include "shell/core/modules/menu.hpp"
#include "shell/core/modules/operation.hpp"
#include "shell/core/modules/path.hpp"
#include "shell/core/modules/window.hpp"
#include "shell/core/permission.hpp"

namespace {

using shell::json;
namespace m = shell::modules;

// Reads a file below the source root KV_NGUON. A file that cannot be opened gives an empty string
// and no error, so tests that search the text first assert that something was read.
std::string doc(const std::string& rel) {
  std::ifstream in(std::string(KV_NGUON) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

shell::Manifest shipped() {
  std::string text = doc("ung-dung.json");
  for (auto [from, to] : {std::pair{"@TRUNG_TAM_MAC_DINH@", "https://tt.vn"}, std::pair{"@KHOA_CONG_KHAI@", "K"}})
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from)) text.replace(p, std::strlen(from), to);
  auto man = shell::parse_manifest(text);
  EXPECT_TRUE(man.has_value());
  return *man;
}

// ---- the table --------------------------------------------------------------

TEST(Modules, TableRowsAreGrantedByTheirPermissionAndUnique) {
  auto man = shipped();
  // insert reports false in its second member when the name is already there, which is how a
  // duplicate row is found.
  std::set<std::string_view> seen;
  for (const auto& op : m::operations()) {
    EXPECT_TRUE(seen.insert(op.name).second) << "twice: " << op.name;
    // The permission must exist before its allow list is read, so a missing one ends the test here
    // instead of dereferencing the end iterator.
    auto perm = man.permissions.find(std::string(op.permission));
    ASSERT_NE(perm, man.permissions.end()) << op.name << ": " << op.permission;
    EXPECT_NE(std::ranges::find(perm->second.allow, op.name), perm->second.allow.end())
        << op.permission << " does not allow " << op.name;
    // Being on an allow list is not enough: the permission must also be granted to the main window
    // at this origin, which only the full decision shows.
    EXPECT_TRUE(shell::decide(man, "main", "https://tt.vn", op.name).allowed) << op.name;
  }
}

// The opposite direction of the test above: a name granted by one of these permissions but absent
// from the table would pass the permission check and then have nothing to run it.
TEST(Modules, EveryGrantedOperationOfTheBuiltModulesIsInTheTable) {
  auto man = shipped();
  for (auto id :
       {"core:app:default", "core:event:default", "core:path:default", "core:window:default", "core:image:default",
        "core:resources:default", "core:window:allow-start-dragging", "core:webview:default", "core:menu:default",
        "core:tray:default", "core:autostart:default"}) {
    // A permission id missing from the manifest makes at() throw, which fails the test instead of
    // skipping the id.
    for (const auto& name : man.permissions.at(id).allow) EXPECT_NE(m::find_operation(name), nullptr) << name;
  }
}

// "`" + std::string(...) trips GCC 12's -Wrestrict at -O3: built by appending.
std::string code(std::string_view s) {
  std::string out = "`";
  out.append(s).append("`");
  return out;
}

TEST(Modules, PageApiDocNamesEveryOperation) {
  auto text = doc("docs/page-api.md");
  ASSERT_FALSE(text.empty());
  for (const auto& op : m::operations()) {
    // Inside a table the "|" is written "\\|".
    std::string in_table(op.name);
    // A bare bar would end the table cell in Markdown, so plugin:app|version may appear as
    // plugin:app\|version. Either spelling counts as documented.
    if (auto bar = in_table.find('|'); bar != std::string::npos) in_table.replace(bar, 1, "\\|");
    EXPECT_TRUE(text.find(code(op.name)) != std::string::npos || text.find(code(in_table)) != std::string::npos)
        << op.name;
  }
  for (auto cmd : {"cap_nhat_xem", "dau_may", "ten_may", "xem_may", "luu_may", "may_chay_song", "khoi_dong_lai"})
    EXPECT_NE(text.find(code(cmd)), std::string::npos) << cmd;
}

// The TypeScript declarations: one entry per operation (and per application command), each with the
// operation's argument keys, optional ones marked "?", and no others.
std::map<std::string, bool> declared_args(std::string_view entry) {
  // Shorthand argument types that entries may use by name in place of writing out an object. A new
  // shorthand in the declarations has to be added here too, or its entries are reported as
  // mismatches.
  static const std::map<std::string_view, std::map<std::string, bool>> named = {{"NoArgs", {}},
                                                                                {"LabelArg", {{"label", false}}}};
  std::map<std::string, bool> keys;  // key -> required
  auto open = entry.find("Cmd<");
  // The odd key "?" marks an entry that could not be read, so that it is not mistaken for one that
  // takes no arguments.
  if (open == std::string_view::npos) return {{"?", true}};
  entry.remove_prefix(open + 4);
  // No brace means a named type: for "NoArgs, string>" the part before the comma is looked up. A
  // name not in the map gives the same "?" marker.
  if (!entry.starts_with("{")) {
    auto it = named.find(entry.substr(0, entry.find(',')));
    return it == named.end() ? std::map<std::string, bool>{{"?", true}} : it->second;
  }
  // Splits the object type into members by tracking nesting. In "{ label?: string; x: number },
  // null>" the semicolon at depth 1 ends the token "{ label?: string", which gives label as
  // optional; the closing brace brings the depth to 0, gives x as required and ends the scan.
  // Semicolons inside a nested type sit at depth 2 or more and do not split.
  int depth = 0;
  std::string token;
  for (char c : entry) {
    if (c == '{' || c == '<' || c == '(') ++depth;
    if (c == '}' || c == '>' || c == ')') --depth;
    if (depth == 0 || (depth == 1 && c == ';')) {
      // Only the text before the first colon is the key, so colons inside a nested type do no
      // harm. Spaces and the opening brace are then stripped from it.
      auto colon = token.find(':');
      auto key = token.substr(0, colon);
      std::erase(key, ' ');
      std::erase(key, '{');
      // A semicolon just before the closing brace, or an empty object, leaves a token with nothing
      // but blanks and braces; it names no key.
      if (!key.empty()) {
        bool optional = key.ends_with('?');
        if (optional) key.pop_back();
        keys[key] = !optional;
      }
      token.clear();
      if (depth == 0) break;
      continue;
    }
    token += c;
  }
  return keys;
}

TEST(Modules, TypeDeclarationsMatchTheTable) {
  std::istringstream in(doc("docs/kestrova.d.ts"));
  std::map<std::string, std::string> entries;
  for (std::string line; std::getline(in, line);) {
    auto at = line.find_first_not_of(' ');
    // Takes only lines that begin with a quoted name followed by ": Cmd<", so an entry has to
    // start on one line and have its argument type complete there.
    if (at == std::string::npos || line[at] != '"' || line.find("\": Cmd<") == std::string::npos) continue;
    auto end = line.find('"', at + 1);
    // The key is the text between the quotes and the value is the rest of the line, which
    // declared_args reads. A failed emplace means that a command is declared twice.
    EXPECT_TRUE(entries.emplace(line.substr(at + 1, end - at - 1), line.substr(end + 1)).second) << line;
  }
  ASSERT_FALSE(entries.empty());
  // Collects the names that may be declared: first the operations, then the application's
  // commands. The last loop over the entries relies on both having been added.
  std::set<std::string> known;
  for (const auto& op : m::operations()) {
    known.emplace(op.name);
    auto it = entries.find(std::string(op.name));
    if (it == entries.end()) {
      // Records the failure and goes on, so one run lists all undeclared operations.
      ADD_FAILURE() << "not declared: " << op.name;
      continue;
    }
    std::map<std::string, bool> want;
    for (const auto& a : op.args) want[std::string(a.key)] = a.required;
    EXPECT_EQ(declared_args(it->second), want) << op.name;
  }
  // The emplace also proves that an application command does not share its name with an operation
  // of the table.
  for (auto cmd : {"cap_nhat_xem", "dau_may", "ten_may", "xem_may", "luu_may", "may_chay_song", "khoi_dong_lai"})
    EXPECT_TRUE(entries.contains(cmd) && known.emplace(cmd).second) << cmd;
  for (const auto& [name, _] : entries) EXPECT_TRUE(known.contains(name)) << "declared, but no such command: " << name;

  // Events are looked up in the raw text as a quoted name followed by a colon, since their lines
  // hold no Cmd< and were passed over above.
  auto text = doc("docs/kestrova.d.ts");
  for (auto ev : {"may-chay-doi", "cap-nhat-san", "deep-link://new-url", "menu://activated", "tray://click",
                  "app://window-created", "app://window-focused", "app://window-close-requested",
                  "app://window-destroyed", "app://exit-requested"})
    EXPECT_NE(text.find("\"" + std::string(ev) + "\": "), std::string::npos) << ev;
}

// The operation has no handler, because check_args looks only at the argument list. An argument is
// required unless its third member is false. Unknown keys such as "other" are ignored, and null
// counts as absent: fine for the optional n, "missing" for the required s.
TEST(Modules, ArgumentShape) {
  const m::Operation op{"x",
                        "p",
                        nullptr,
                        {{"s", m::ArgType::String},
                         {"n", m::ArgType::Integer, false},
                         {"l", m::ArgType::StringArray, false},
                         {"f", m::ArgType::Number, false}}};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: converted, it would round to 2^53
  // and look acceptable. The case therefore shows that a number written as an integer is compared
  // as one. 3.0 and 9007199254740992.0 are whole, so their decimal point does not matter, while
  // 1.5 is refused for not being an integer.
  struct {
    const char* args;
    const char* error;  // "" when accepted
  } cases[] = {
      {R"({"s":"a"})", ""},
      {R"({"s":"a","n":3,"l":["x"],"f":1.5,"other":{}})", ""},
      {R"({"s":"a","n":3.0})", ""},
      {R"({"s":"a","n":null})", ""},
      {R"({})", R"(the argument "s" is missing)"},
      {R"({"s":null})", R"(the argument "s" is missing)"},
      {R"({"s":1})", R"(the argument "s" must be a string)"},
      {R"({"s":"a","n":1.5})", R"(the argument "n" must be an integer)"},
      {R"({"s":"a","n":"1"})", R"(the argument "n" must be an integer)"},
      {R"({"s":"a","l":["x",1]})", R"(the argument "l" must be an array of strings)"},
      {R"({"s":"a","f":true})", R"(the argument "f" must be a number)"},
      // Integers stop at 2^53 either way, however they are written.
      {R"({"s":"a","n":9007199254740992})", ""},
      {R"({"s":"a","n":-9007199254740992})", ""},
      {R"({"s":"a","n":9007199254740992.0})", ""},
      {R"({"s":"a","n":9007199254740993})",
       R"(the argument "n" must be an integer from -9007199254740992 to 9007199254740992)"},
      {R"({"s":"a","n":-9007199254740993})",
       R"(the argument "n" must be an integer from -9007199254740992 to 9007199254740992)"},
      {R"({"s":"a","n":18446744073709551615})",
       R"(the argument "n" must be an integer from -9007199254740992 to 9007199254740992)"},
      {R"({"s":"a","n":1e300})", R"(the argument "n" must be an integer from -9007199254740992 to 9007199254740992)"},
      {R"({"s":"a","n":-1e19})", R"(the argument "n" must be an integer from -9007199254740992 to 9007199254740992)"},
  };
  for (auto& c : cases) {
    // The arguments are parsed from text, as a bridge call's are, so that 3 and 3.0 reach the
    // checker as different JSON number types.
    auto r = m::check_args(op, json::parse(c.args));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.args;
  }
}

// Handlers read integers through one reader with a range: each boundary, and each way past it.
TEST(Modules, IntegerArgumentsWithARange) {
  // Turns both outcomes into text, the number or the error, so that one column of the table can
  // state either.
  auto read = [](const char* args, std::int64_t lo, std::int64_t hi) {
    auto r = m::int_arg(json::parse(args), "n", lo, hi);
    return r ? std::to_string(*r) : r.error();
  };
  const std::string between = R"(the argument "n" must be an integer from 0 to 255)";
  // The two messages tell apart what is wrong. 1e300 is a whole number and so is reported as out
  // of range; 0.5 lies between 0 and 255 but is reported as not an integer.
  struct {
    const char* args;
    std::int64_t lo, hi;
    std::string want;
  } cases[] = {
      {R"({"n":0})", 0, 255, "0"},
      {R"({"n":255})", 0, 255, "255"},
      {R"({"n":255.0})", 0, 255, "255"},
      {R"({"n":-1})", 0, 255, between},
      {R"({"n":256})", 0, 255, between},
      {R"({"n":1e300})", 0, 255, between},
      {R"({"n":18446744073709551615})", 0, 255, between},
      {R"({"n":0.5})", 0, 255, R"(the argument "n" must be an integer)"},
      {R"({"n":"1"})", 0, 255, R"(the argument "n" must be an integer)"},
      {R"({})", 0, 255, R"(the argument "n" is missing)"},
      // Wider bounds than a page can reach are cut to 2^53.
      {R"({"n":9007199254740992})", INT64_MIN, INT64_MAX, "9007199254740992"},
      {R"({"n":9007199254740993})", INT64_MIN, INT64_MAX,
       R"(the argument "n" must be an integer from -9007199254740992 to 9007199254740992)"},
  };
  for (auto& c : cases) EXPECT_EQ(read(c.args, c.lo, c.hi), c.want) << c.args;

  // Converted to a type: its own range, cut to 2^53.
  auto as_int = m::int_arg_as<int>(json{{"n", 2147483648.0}}, "n");
  // 2147483648 is one more than an int can hold. It is whole and well below 2^53, so only the
  // range taken from the type refuses it; the next line shows that the lowest int is still
  // accepted.
  EXPECT_EQ(as_int.error(), R"(the argument "n" must be an integer from -2147483648 to 2147483647)");
  EXPECT_EQ(*m::int_arg_as<int>(json{{"n", -2147483648.0}}, "n"), INT32_MIN);
  // The lower bound comes from the unsigned type and the upper one from the 2^53 limit, as the
  // type's own maximum lies far beyond it.
  EXPECT_EQ(m::int_arg_as<std::uint64_t>(json{{"n", -1}}, "n").error(),
            R"(the argument "n" must be an integer from 0 to 9007199254740992)");
  EXPECT_EQ(*m::int_arg_as<std::uint64_t>(json{{"n", 9007199254740992ULL}}, "n"), 9007199254740992ULL);
  // An explicit lower bound replaces the type's own 0, while the upper bound stays the type's 255.
  EXPECT_EQ(m::int_arg_as<std::uint8_t>(json{{"n", 256}}, "n", 1).error(),
            R"(the argument "n" must be an integer from 1 to 255)");

  // number_arg differs from int_arg in accepting fractions; its bounds are checked in the same
  // manner.
  EXPECT_EQ(*m::number_arg(json{{"x", -1.5}}, "x", -2, 2), -1.5);
  EXPECT_EQ(m::number_arg(json{{"x", 3e9}}, "x", INT32_MIN, INT32_MAX).error(),
            R"(the argument "x" must be a number from -2147483648 to 2147483647)");
}

// ---- paths -------------------------------------------------------------------

m::PathEnv env_of(std::map<std::string, std::string> vars, std::string user_dirs = {}) {
  // Builds a path environment that does not depend on the real one, so results are the same on
  // each machine. The user_dirs member takes the contents of a user directories file, not its
  // path.
  m::PathEnv e;
  e.identifier = "vn.norvale.pms";
  // Captures the map by value, because the returned environment outlives this function's
  // parameter.
  e.getenv = [vars](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  e.user_dirs = std::move(user_dirs);
  e.resource_dir = "/opt/Kestrova.app/Contents/Resources";
  e.cwd = "/w";
  return e;
}

TEST(Paths, BaseDirectories) {
  auto plain = env_of({{"HOME", "/h"}});
  // Absolute XDG variables replace the defaults below HOME. The user directories text names
  // downloads and pictures, with $HOME expanded to /h, but not documents, which therefore falls
  // back to /h/Documents. A comment line in that text must be skipped.
  auto xdg = env_of({{"HOME", "/h"},
                     {"XDG_DATA_HOME", "/x/d"},
                     {"XDG_CONFIG_HOME", "/x/c"},
                     {"XDG_CACHE_HOME", "/x/k"},
                     {"TMPDIR", "/t/"}},
                    "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Tai ve\"\nXDG_PICTURES_DIR=\"/anh\"\n");
  // Relative values are ignored as if unset, as the XDG base directory rules demand; a relative
  // TMPDIR likewise gives /tmp.
  auto relative = env_of({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}, {"TMPDIR", "t"}});
  // Without HOME, directories below it are an error instead of a path such as /.local/share. The
  // temporary directory does not need HOME and still resolves.
  auto homeless = env_of({});
  // The environments are held by reference, so they are declared before the table and outlive it.
  struct {
    const char* name;
    const m::PathEnv& env;
    const char* want;  // starts with "!": the error
  } cases[] = {
      {"app_data", plain, "/h/.local/share/vn.norvale.pms"},
      {"app_local_data", plain, "/h/.local/share/vn.norvale.pms"},
      {"app_config", plain, "/h/.config/vn.norvale.pms"},
      {"app_cache", plain, "/h/.cache/vn.norvale.pms"},
      {"app_log", plain, "/h/.local/share/vn.norvale.pms/logs"},
      {"data", plain, "/h/.local/share"},
      {"config", plain, "/h/.config"},
      {"cache", plain, "/h/.cache"},
      {"home", plain, "/h"},
      {"desktop", plain, "/h/Desktop"},
      {"documents", plain, "/h/Documents"},
      {"downloads", plain, "/h/Downloads"},
      {"pictures", plain, "/h/Pictures"},
      {"temp", plain, "/tmp"},
      {"resource", plain, "/opt/Kestrova.app/Contents/Resources"},
      {"app_data", xdg, "/x/d/vn.norvale.pms"},
      {"app_config", xdg, "/x/c/vn.norvale.pms"},
      {"app_cache", xdg, "/x/k/vn.norvale.pms"},
      {"downloads", xdg, "/h/Tai ve"},
      {"pictures", xdg, "/anh"},
      {"documents", xdg, "/h/Documents"},
      {"temp", xdg, "/t/"},
      {"app_data", relative, "/h/.local/share/vn.norvale.pms"},
      {"temp", relative, "/tmp"},
      {"home", homeless, "!no home directory is known"},
      {"app_data", homeless, "!no home directory is known"},
      {"temp", homeless, "/tmp"},
      {"nowhere", plain, "!\"nowhere\" is not a base directory"},
      {"", plain, "!\"\" is not a base directory"},
  };
  for (auto& c : cases) {
    auto r = m::base_directory(c.name, c.env);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.want) << c.name;
  }
}

// What counts is where the path ends up after normalizing. "a/./b/../c/" becomes a/c and "a/.." is
// the directory itself, both allowed, whereas "a/../../x" climbs one level above the start and is
// refused. An absolute path is refused outright, not appended.
TEST(Paths, ResolveUnderADirectoryStaysInside) {
  auto e = env_of({{"HOME", "/h"}});
  struct {
    const char* sub;
    const char* want;
  } cases[] = {
      {"", "/h/.local/share/vn.norvale.pms"},
      {"cau-hinh.json", "/h/.local/share/vn.norvale.pms/cau-hinh.json"},
      {"a/./b/../c/", "/h/.local/share/vn.norvale.pms/a/c"},
      {"a/..", "/h/.local/share/vn.norvale.pms"},
      {"..", "!the path must stay inside the directory"},
      {"../x", "!the path must stay inside the directory"},
      {"a/../../x", "!the path must stay inside the directory"},
      {"/etc/passwd", "!the path must stay inside the directory"},
  };
  for (auto& c : cases) {
    auto r = m::resolve_directory("app_data", c.sub, e);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.want) << c.sub;
  }
}

TEST(Paths, Arithmetic) {
  using V = std::vector<std::string>;
  // normalize works on text alone: an empty result is written ".", the parent of the root is the
  // root, and repeated or trailing slashes go.
  EXPECT_EQ(m::normalize(""), ".");
  EXPECT_EQ(m::normalize("a/./b/../c/"), "a/c");
  EXPECT_EQ(m::normalize("/../a"), "/a");
  EXPECT_EQ(m::normalize("a/.."), ".");
  EXPECT_EQ(m::normalize("//"), "/");
  // join glues the parts together and normalizes once, so "../c" cancels the "b/" before it. A
  // later part that starts with a slash is still appended: "/a" and "/b" give /a/b.
  EXPECT_EQ(m::join(V{"a", "b/", "../c"}), "a/c");
  EXPECT_EQ(m::join(V{"/a", "/b"}), "/a/b");
  EXPECT_EQ(m::join(V{}), ".");
  EXPECT_EQ(m::join(V{"", "a"}), "a");
  // resolve starts from the working directory, and an absolute part starts over. For a, /b and
  // c/.. the first part is dropped by /b, and c/.. cancels itself, which leaves /b.
  EXPECT_EQ(m::resolve(V{"a", "b"}, "/w"), "/w/a/b");
  EXPECT_EQ(m::resolve(V{"a", "/b", "c/.."}, "/w"), "/b");
  EXPECT_EQ(m::resolve(V{}, "/w"), "/w");
  // A trailing slash does not count as an empty last name: /a/b/ has the base b. An extension
  // needs a dot that is neither the first nor the last character of the name, so .bashrc and "a."
  // have none, and a.tar.gz has only gz.
  struct {
    const char *path, *dir, *base, *ext;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt", "txt"},
      {"/a/b/", "/a", "b", ""},
      {"a", ".", "a", ""},
      {"/a", "/", "a", ""},
      {"/", "/", "", ""},
      {"", ".", "", ""},
      {"x/.bashrc", "x", ".bashrc", ""},
      {"x/a.", "x", "a.", ""},
      {"x/a.tar.gz", "x", "a.tar.gz", "gz"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(m::dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(m::basename(c.path), c.base) << c.path;
    EXPECT_EQ(m::extname(c.path), c.ext) << c.path;
  }
  // The suffix is cut from the end, but not when it is the whole name, since that would leave
  // nothing.
  EXPECT_EQ(m::basename("/a/c.txt", ".txt"), "c");
  EXPECT_EQ(m::basename("/a/.txt", ".txt"), ".txt");
}

// ---- through the bridge --------------------------------------------------------

struct Goi : ::testing::Test {
  // The real core, shared with any App a test builds on it, so native and page actions meet in the
  // same tables.
  std::shared_ptr<shell::detail::AppCore> core;
  // Not owned: it points at the backend the core holds, and lets tests read its log and set its
  // answers. It must not be used once the core is gone.
  kv_test::GiaLapBackend* be = nullptr;

  // Takes the raw pointer before the backend is moved into the core. The program's path matters
  // too: the resource directory the tests expect, /opt/Kestrova.app/Contents/Resources, follows
  // from it. Two windows exist from the start: main, the usual caller, and cap-nhat, which is
  // granted less.
  void SetUp() override {
    auto b = std::make_unique<kv_test::GiaLapBackend>();
    be = b.get();
    core = shell::make_core(shipped(), std::move(b), "/opt/Kestrova.app/Contents/MacOS/kv-profiler");
    core->window_created("main");
    core->window_created("cap-nhat");
  }
  // Makes a call the way a page does, with JSON text going in and coming out, so permission,
  // argument checks and the handler all take part. The answer holds "ok" and then either "value"
  // or "error".
  json call(std::string_view cmd, json args = json::object(), std::string_view window = "main") {
    auto r = shell::handle_call(*core, window, "https://tt.vn", cmd, args.dump());
    return json::parse(r.body);
  }
  // Returns what was logged since the last call and empties the log, so a test calls it once to
  // discard setup noise and again to see only the effect of one step. The lock is the log's own.
  std::vector<std::string> ops() {
    std::lock_guard lk(be->log->mu);
    return std::exchange(be->log->ops, {});
  }
  std::vector<std::string> evals() {
    std::lock_guard lk(be->log->mu);
    return std::exchange(be->log->evals, {});
  }
};

TEST_F(Goi, AnswersOfTheAppAndPathModules) {
  EXPECT_EQ(call("plugin:app|version")["value"], "0.1.26");
  EXPECT_EQ(call("plugin:app|identifier")["value"], "vn.norvale.pms");
  EXPECT_EQ(call("plugin:app|bundle_type")["value"], "app");
  EXPECT_TRUE(call("plugin:app|shell_version")["value"].is_string());
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", "resource"}})["value"],
            "/opt/Kestrova.app/Contents/Resources");
  EXPECT_EQ(call("plugin:path|join", {{"paths", {"a", "b"}}})["value"], "a/b");
  EXPECT_EQ(call("plugin:path|is_absolute", {{"path", "/a"}})["value"], true);
  // A single string is not taken as a list of one. The checker's message reaches the page
  // unchanged.
  auto bad = call("plugin:path|join", {{"paths", "a"}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], R"(the argument "paths" must be an array of strings)");
}

TEST_F(Goi, UnbuiltAndUngrantedOperationsStayRefused) {
  struct {
    const char* cmd;
    const char* error_starts;
  } cases[] = {
      {"plugin:window|close", "refused: "},
      {"plugin:window|set_title", "refused: "},
      {"plugin:webview|set_webview_size", "refused: "},
      {"plugin:shell|open", "refused: "},
      {"plugin:event|listen", "refused: "},  // from the update window
  };
  for (auto& c : cases) {
    // Listening is granted to main, as later tests show, so calling it from cap-nhat proves that
    // the decision depends on the calling window. The other commands are refused even to main.
    auto r = call(c.cmd, {{"event", "x"}}, std::string_view(c.cmd) == "plugin:event|listen" ? "cap-nhat" : "main");
    EXPECT_EQ(r["ok"], false) << c.cmd;
    // Compares only the start, which tells a permission refusal from an argument error; the rest
    // of the wording is free to change.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_starts)) << c.cmd << ": " << r["error"];
  }
}

TEST_F(Goi, EventsReachNativeListenersAndTheRightPages) {
  // Wraps the fixture's core instead of creating one, so events sent by page calls reach the
  // listeners added here.
  shell::App app(core);
  std::vector<std::string> heard;
  // Without a label the listener hears the event whatever window it is aimed at. The second one is
  // bound to cap-nhat, and the third waits for another event name and must stay silent.
  auto any = app.listen("doi", [&](const json& p) { heard.push_back("any " + p.dump()); });
  app.listen(
      "doi", [&](const json& p) { heard.push_back("cap-nhat " + p.dump()); }, "cap-nhat");
  app.listen("khac", [&](const json& p) { heard.push_back("khac " + p.dump()); });

  EXPECT_EQ(call("plugin:event|emit", {{"event", "doi"}, {"payload", {{"a", 1}}}})["ok"], true);
  EXPECT_EQ(heard, (std::vector<std::string>{R"(any {"a":1})", R"(cap-nhat {"a":1})"}));
  auto e = evals();
  ASSERT_EQ(e.size(), 2u);  // the pages of both windows
  EXPECT_TRUE(e[0].starts_with("cap-nhat: ") && e[1].starts_with("main: "));
  // The event reaches a page as a script call with the name in quotes and the payload as JSON,
  // which is why the characters of a name are restricted further down.
  EXPECT_NE(e[0].find(R"(__kvPhat("doi", {"a":1}))"), std::string::npos) << e[0];

  heard.clear();
  // Aimed at main: the listener bound to cap-nhat is left out, and only main's page gets the
  // script.
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "doi"}, {"payload", 2}})["ok"], true);
  EXPECT_EQ(heard, (std::vector<std::string>{"any 2"}));
  e = evals();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("main: "));

  heard.clear();
  app.unlisten(any);
  // A target may also be an object with a label. The payload is left out here and arrives as null.
  // With the unlabelled listener removed, only the one bound to cap-nhat hears it.
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", {{"label", "cap-nhat"}}}, {"event", "doi"}})["ok"], true);
  EXPECT_EQ(heard, (std::vector<std::string>{"cap-nhat null"}));
  e = evals();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("cap-nhat: "));

  // The third name holds a quote, which would end the string in the script sent to the page. Names
  // outside the permitted characters are refused as a whole, not escaped. The check after the loop
  // confirms that no refused call reached a page.
  struct {
    json args;
    const char* error;
  } bad[] = {
      {{{"target", "khong-co"}, {"event", "doi"}}, R"(no window is labelled "khong-co")"},
      {{{"target", 5}, {"event", "doi"}}, R"(the argument "target" must be a window label)"},
      {{{"target", "main"}, {"event", "doi\");alert(1"}}, "the event name may hold only letters, digits and - / : _"},
      {{{"target", "main"}, {"event", ""}}, "the event name is empty"},
  };
  for (auto& b : bad) EXPECT_EQ(call("plugin:event|emit_to", b.args)["error"], b.error) << b.args;
  EXPECT_TRUE(evals().empty());
}

TEST_F(Goi, PageListenersAndApplicationEvents) {
  auto id = call("plugin:event|listen", {{"event", "doi"}})["value"];
  ASSERT_TRUE(id.is_number_integer());
  // The id the page received is the very one in the core's event table, where native listeners are
  // kept as well.
  EXPECT_EQ(core->events.ids("doi"), std::vector<std::uint64_t>{id.get<std::uint64_t>()});
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "doi"}, {"eventId", id}})["ok"], true);
  EXPECT_TRUE(core->events.ids("doi").empty());

  // Nobody registered: the shell stays quiet.
  core->window_event("main", shell::WindowEvent::Focused);
  EXPECT_TRUE(evals().empty());
  auto reg = call("plugin:app|register_listener", {{"event", "app://window-focused"}});
  ASSERT_EQ(reg["ok"], true) << reg;
  core->window_event("main", shell::WindowEvent::Focused);
  auto e = evals();
  // One registration in main is enough to switch the event on, and it then goes to the pages of
  // both windows. The script for main comes second, after cap-nhat.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[1].find(R"("app://window-focused", {"label":"main"})"), std::string::npos) << e[1];
  EXPECT_EQ(call("plugin:app|remove_listener", {{"id", reg["value"]}})["ok"], true);
  // Removing the same id twice is an error here, unlike unlisten, which accepts an id that is
  // already gone.
  EXPECT_EQ(call("plugin:app|remove_listener", {{"id", reg["value"]}})["error"], "no listener has this id");
  EXPECT_EQ(call("plugin:app|register_listener", {{"event", "doi"}})["error"], "\"doi\" is not an application event");
}

// A page speaks only for itself: it cannot send the application's own events, nor remove
// what native code or another window registered; its registrations end with its document.
TEST_F(Goi, PagesNeitherImpersonateTheAppNorTouchOthersRegistrations) {
  // The last two names in the loop are refused only because they are listed here; the others are
  // refused without being listed.
  core->reserved_events = {"may-chay-doi", "cap-nhat-san"};
  for (auto name : {"menu://activated", "tray://click", "app://window-created", "app://exit-requested",
                    "deep-link://new-url", "may-chay-doi", "cap-nhat-san"}) {
    const std::string why = "\"" + std::string(name) + "\" is an event only the application sends";
    EXPECT_EQ(call("plugin:event|emit", {{"event", name}, {"payload", true}})["error"], why);
    EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", name}})["error"], why);
  }
  EXPECT_TRUE(evals().empty());
  // Near names are the page's own.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "may-chay-doi-2"}})["ok"], true);
  EXPECT_EQ(call("plugin:event|emit", {{"event", "menu:/activated"}})["ok"], true);

  shell::App app(core);
  int heard = 0;
  // Sets up three owners for one event: native code, a page of the window phu, and the calling
  // page. Only the last may be removed by a call from main, through either command.
  auto native = app.listen("doi", [&](const json&) { ++heard; });
  auto other = core->events.listen_page("doi", "phu");
  auto own = call("plugin:event|listen", {{"event", "doi"}})["value"].get<std::uint64_t>();
  const std::string not_own = "a page may remove only its own window's listeners";
  for (auto id : {native, other}) {
    EXPECT_EQ(call("plugin:app|remove_listener", {{"id", id}})["error"], not_own);
    EXPECT_EQ(call("plugin:event|unlisten", {{"event", "doi"}, {"eventId", id}})["error"], not_own);
  }
  // The ids are still there, in the order of registration, so the refused removals had no effect.
  EXPECT_EQ(core->events.ids("doi"), (std::vector<std::uint64_t>{native, other, own}));
  EXPECT_EQ(call("plugin:app|remove_listener", {{"id", own}})["ok"], true);
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "doi"}, {"eventId", own}})["ok"], true);  // already gone
  // Two checks in turn: the argument check refuses a number beyond 2^53 with the general range,
  // and the narrower range from 0 then refuses -1.
  EXPECT_EQ(call("plugin:app|remove_listener", {{"id", shell::modules::kMaxInteger + 1}})["error"],
            R"(the argument "id" must be an integer from -9007199254740992 to 9007199254740992)");
  EXPECT_EQ(call("plugin:app|remove_listener", {{"id", -1}})["error"],
            R"(the argument "id" must be an integer from 0 to 9007199254740992)");

  // A reload or a navigation, then a closed window: their pages' registrations go, native ones stay.
  auto again = call("plugin:event|listen", {{"event", "doi"}})["value"].get<std::uint64_t>();
  auto app_reg = call("plugin:app|register_listener", {{"event", "app://window-focused"}})["value"];
  ASSERT_TRUE(app_reg.is_number_integer());
  // Tells the core that main has loaded a new document. Both of main's registrations go, the
  // ordinary one and the one for an application event, while those of native code and of phu
  // remain.
  core->page_committed("main");
  EXPECT_EQ(core->events.ids("doi"), (std::vector<std::uint64_t>{native, other}));
  EXPECT_TRUE(core->events.ids("app://window-focused").empty());
  // The number freed by the earlier removal is not given out again, so an old id held by a page
  // cannot hit a newer listener.
  EXPECT_NE(again, own);
  // Destroying a window clears what was registered in its name; phu needs no window_created for
  // that.
  core->window_event("phu", shell::WindowEvent::Destroyed);
  EXPECT_EQ(core->events.ids("doi"), std::vector<std::uint64_t>{native});
  EXPECT_EQ(call("plugin:event|emit", {{"event", "doi"}})["ok"], true);
  // One, because this was the only time the event "doi" itself was sent in this test.
  EXPECT_EQ(heard, 1);
}

TEST_F(Goi, WindowQueriesAndOwnChanges) {
  // What the fake window system will say about main. Nothing is stored for cap-nhat, which is how
  // the "cannot be read" answer below comes about.
  shell::WindowInfo i;
  i.title = "Kestrova";
  i.inner_size = {1280, 820};
  i.outer_position = {310, 100};
  i.maximized = true;
  i.monitor = shell::MonitorInfo{"M", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1, true};
  be->infos["main"] = i;
  // The primary monitor M is placed second on purpose, so primary_monitor has to go by the flag
  // and not by position. B lies to the right of M and covers x from 1920 up to 3200.
  be->screens = {shell::MonitorInfo{"B", {1920, 0}, {1280, 1024}, {1920, 0}, {1280, 1024}, 2, false}, *i.monitor};

  EXPECT_EQ(call("plugin:window|inner_size")["value"], (json{{"width", 1280}, {"height", 820}}));
  EXPECT_EQ(call("plugin:window|outer_position", {{"label", "main"}}, "main")["value"], (json{{"x", 310}, {"y", 100}}));
  EXPECT_EQ(call("plugin:window|title")["value"], "Kestrova");
  EXPECT_EQ(call("plugin:window|is_maximized")["value"], true);
  EXPECT_EQ(call("plugin:window|theme")["value"], "light");
  EXPECT_EQ(call("plugin:window|activity_name")["value"], "");
  EXPECT_EQ(call("plugin:window|scene_identifier", {{"label", "x"}})["error"], R"(no window is labelled "x")");
  EXPECT_EQ(call("plugin:window|activity_name", {{"label", "x"}})["error"], R"(no window is labelled "x")");
  EXPECT_EQ(call("plugin:window|current_monitor")["value"]["work_area"]["size"],
            (json{{"width", 1920}, {"height", 1040}}));
  EXPECT_EQ(call("plugin:window|primary_monitor")["value"]["name"], "M");
  // x = 2000 falls in B, which has scale 2. x = -5 is left of both monitors and gives null. The
  // extreme values that still fit an int also give null, while 2147483648 is one too many and is
  // an argument error.
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 2000}, {"y", 10}})["value"]["scale_factor"], 2);
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", -5}, {"y", 10}})["value"], nullptr);
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 2147483647.0}, {"y", -2147483648.0}})["value"], nullptr);
  EXPECT_EQ(call("plugin:window|monitor_from_point", {{"x", 0}, {"y", 2147483648.0}})["error"],
            R"(the argument "y" must be a number from -2147483648 to 2147483647)");
  EXPECT_EQ(call("plugin:window|available_monitors")["value"].size(), 2u);
  EXPECT_EQ(call("plugin:window|get_all_windows")["value"], (json{"cap-nhat", "main"}));
  // Another window can be read (the fake has nothing to say of it) but not changed.
  EXPECT_EQ(call("plugin:window|title", {{"label", "cap-nhat"}})["error"], R"(the window "cap-nhat" cannot be read)");
  EXPECT_EQ(call("plugin:window|title", {{"label", "x"}})["error"], R"(no window is labelled "x")");
  // Changing another window is refused even though it exists and could be named in a query. The
  // label may be left out or may name the caller's own window, as the calls below do.
  EXPECT_EQ(call("plugin:window|start_dragging", {{"label", "cap-nhat"}})["error"],
            "a page may change only its own window");
  EXPECT_EQ(call("plugin:webview|internal_toggle_devtools", {{"label", "cap-nhat"}})["error"],
            "a page may change only its own window");
  EXPECT_EQ(call("plugin:window|start_dragging")["ok"], true);
  EXPECT_EQ(call("plugin:window|internal_toggle_maximize", {{"label", "main"}})["ok"], true);
  // Just the two permitted changes reached the window system; the refused ones left no entry.
  EXPECT_EQ(be->log->ops, (std::vector<std::string>{"start-dragging main", "toggle-maximize main"}));
}

TEST(Images, PathsAreConfinedToTheAppsDirectories) {
  namespace fs = std::filesystem;
  auto tmp = fs::temp_directory_path() / ("kv-anh-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  // Besides the two permitted directories, this makes data-khac, whose name starts like data, and
  // ngoai, which lies outside.
  for (auto d : {"res/icons", "data", "data-khac", "ngoai"}) fs::create_directories(tmp / d);
  std::ofstream(tmp / "res/icons/a.png") << "x";
  std::ofstream(tmp / "ngoai/bi-mat.png") << "x";
  // Gives a path that looks inside data but leads to ngoai, so confinement has to follow links and
  // cannot rest on the text alone.
  fs::create_symlink(tmp / "ngoai", tmp / "data/lien-ket");
  // The order matters: relative paths are taken from the first root, the resource directory.
  const std::vector<fs::path> roots{tmp / "res", tmp / "data"};
  struct {
    fs::path path;
    bool ok;
  } cases[] = {
      {"icons/a.png", true},  // relative: under the resource directory
      {tmp / "res/icons/a.png", true},
      {tmp / "data/moi.png", true},  // need not exist yet to be confined
      {tmp / "res/../ngoai/bi-mat.png", false},
      {"../ngoai/bi-mat.png", false},
      {tmp / "data/lien-ket/bi-mat.png", false},  // a link that leads out
      {tmp / "data-khac/x.png", false},           // a sibling sharing the prefix
      {"/etc/passwd", false},
  };
  // A prefix comparison on text would wrongly accept tmp/data-khac/x.png, as it begins with
  // tmp/data; whole path components must match. Paths with .. are judged by where they lead.
  for (auto& c : cases) {
    auto r = m::confine(c.path, roots);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!c.ok && !r) EXPECT_EQ(r.error(), "the path is outside the application's resource and data directories");
  }
  fs::remove_all(tmp);
}

// The size is checked before the buffer. 0 × 1 × 4 is 0, which the empty array would match, yet a
// side of 0 is refused; 9000 is over the limit for a side, and the message names the size and not
// the missing numbers. Width and height are JSON values, so 1e12 must be caught before it is
// narrowed.
TEST(Images, PixelBuffersAreChecked) {
  struct {
    json rgba, w, h;
    const char* error;
  } cases[] = {
      {json::array({1, 2, 3, 255}), 1, 1, ""},
      {json::array({1, 2, 3}), 1, 1, "the argument \"rgba\" must hold width × height × 4 numbers"},
      {json::array({1, 2, 3, 256}), 1, 1, "the argument \"rgba\" must hold numbers from 0 to 255"},
      {json::array({1, 2, 3, -1}), 1, 1, "the argument \"rgba\" must hold numbers from 0 to 255"},
      {json::array({1, 2, 3, "4"}), 1, 1, "the argument \"rgba\" must hold numbers from 0 to 255"},
      {json::array(), 0, 1, "the image's size is out of range"},
      {json::array(), 1, 9000, "the image's size is out of range"},
      {json::array(), 1e12, 1, "the image's size is out of range"},
  };
  for (auto& c : cases) {
    auto r = m::image_from_rgba(c.rgba, c.w, c.h);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.rgba;
  }
}

TEST_F(Goi, ImagesLiveInTheResourceTableUntilClosed) {
  // Two pixels in one row: 2 × 1 × 4 = 8 numbers. The answer is a resource id, and later calls
  // pass that id in place of the pixels.
  auto rid = call("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 2}, {"height", 1}})["value"];
  ASSERT_TRUE(rid.is_number_integer());
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}})["value"], (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", rid}})["value"], (json{1, 2, 3, 4, 5, 6, 7, 8}));
  // The image is held in the core's table until the page closes it, so an id that is never closed
  // keeps its pixels in memory.
  EXPECT_EQ(core->resources.size(), 1u);
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}})["ok"], true);
  EXPECT_EQ(core->resources.size(), 0u);
  // Both calls fail on the closed id, but each names what it was looking for: an image in
  // particular, or a resource of any kind.
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}})["error"], "no image has this id");
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid}})["error"], "no resource has this id");
  // The fake window system decodes nothing; a path outside is refused before any read.
  EXPECT_EQ(call("plugin:image|from_bytes", {{"bytes", {137, 80}}})["ok"], false);
  // 300 does not fit in a byte and is refused by the argument check, before the backend is asked
  // to decode.
  EXPECT_EQ(call("plugin:image|from_bytes", {{"bytes", {1, 300}}})["error"],
            "the argument \"bytes\" must hold numbers from 0 to 255");
  EXPECT_EQ(call("plugin:image|from_path", {{"path", "/etc/passwd"}})["error"],
            "the path is outside the application's resource and data directories");
}


// ---- menus ------------------------------------------------------------------

TEST(MenuAccelerators, ParsedOrRefused) {
  using A = m::Accelerator;
  // Ctrl and CmdOrCtrl both set primary. Letters become lower case and Enter becomes Return, so
  // equal shortcuts compare equal however they are written. The plus sign is both separator and
  // key: "Ctrl++" means the plus key, while "Ctrl+" names no key and is refused, as are unknown
  // modifiers and F25.
  struct {
    const char* text;
    std::optional<A> want;  // nullopt: refused
  } cases[] = {
      {"CmdOrCtrl+Shift+K", A{.primary = true, .shift = true, .key = "k"}},
      {"ctrl+q", A{.primary = true, .key = "q"}},
      {"Alt+F4", A{.alt = true, .key = "F4"}},
      {"Super+Space", A{.super = true, .key = "space"}},
      {"CmdOrCtrl+Plus", A{.primary = true, .key = "plus"}},
      {"Ctrl++", A{.primary = true, .key = "plus"}},
      {"Shift+Enter", A{.shift = true, .key = "Return"}},
      {"F11", A{.key = "F11"}},
      {"7", A{.key = "7"}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+KK", std::nullopt},
      {"Ctrl+é", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = m::parse_accelerator(c.text);
    // Compares first whether there is a result at all, so that the values are read only when both
    // sides have one.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) EXPECT_EQ(*got, *c.want) << c.text;
  }
}

// Helpers for menu calls. Menus and items are resources too, so they are named by the numeric rid;
// the text id is the page's own name for an item and is what the order checks use.
struct Menus : Goi {
  std::uint64_t make(json args) {
    auto r = call("plugin:menu|new", args);
    EXPECT_EQ(r["ok"], true) << args << r;
    return r["value"]["rid"].get<std::uint64_t>();
  }
  // Lists the direct children only, in order, by their text ids; the contents of a submenu do not
  // appear.
  std::vector<std::string> ids(std::uint64_t rid) {
    std::vector<std::string> out;
    auto r = call("plugin:menu|items", {{"rid", rid}});
    for (auto& i : r["value"]) out.push_back(i["id"]);
    return out;
  }
  // Insists that the call is refused, then returns the message. The default keeps a call that
  // wrongly succeeds from throwing here, so the test reports it as a failure and goes on.
  std::string error(std::string_view cmd, json args) {
    auto r = call(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << " " << args;
    return r.value("error", "");
  }
};

TEST_F(Menus, ItemsAreAddedInsertedAndRemovedInOrder) {
  auto menu = make({{"kind", "Menu"}});
  auto a = make({{"kind", "MenuItem"}, {"id", "a"}, {"text", "A"}});
  auto b = make({{"kind", "Check"}, {"id", "b"}, {"text", "B"}, {"checked", true}});
  auto sep = make({{"kind", "Predefined"}, {"item", "separator"}, {"id", "sep"}});
  auto sub = make({{"kind", "Submenu"}, {"id", "sub"}, {"text", "Sub"}});
  auto deep = make({{"kind", "MenuItem"}, {"id", "deep"}, {"text", "Deep"}});
  // Fills the submenu before it is attached, which counts as the first of the changes added up
  // below.
  ASSERT_EQ(call("plugin:menu|append", {{"rid", sub}, {"items", {deep}}})["ok"], true);

  // The order grows step by step: append gives a, sub; prepend gives b, a, sub; inserting at index
  // 2 gives b, a, sep, sub.
  EXPECT_EQ(call("plugin:menu|append", {{"rid", menu}, {"items", {a, sub}}})["ok"], true);
  EXPECT_EQ(call("plugin:menu|prepend", {{"rid", menu}, {"items", {b}}})["ok"], true);
  EXPECT_EQ(call("plugin:menu|insert", {{"rid", menu}, {"items", {sep}}, {"position", 2}})["ok"], true);
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"b", "a", "sep", "sub"}));
  EXPECT_EQ(call("plugin:menu|get", {{"rid", menu}, {"id", "deep"}})["value"]["rid"], deep) << "submenus are searched";
  EXPECT_TRUE(call("plugin:menu|get", {{"rid", menu}, {"id", "none"}})["value"].is_null());

  // Index 1 is a, and the removed item is returned. An index past the end removes nothing and
  // answers null; it is not an error, unlike an insert out of range.
  EXPECT_EQ(call("plugin:menu|remove_at", {{"rid", menu}, {"position", 1}})["value"]["id"], "a");
  EXPECT_TRUE(call("plugin:menu|remove_at", {{"rid", menu}, {"position", 9}})["value"].is_null());
  EXPECT_EQ(call("plugin:menu|remove", {{"rid", menu}, {"item", sep}})["ok"], true);
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"b", "sub"}));
  EXPECT_EQ(error("plugin:menu|remove", {{"rid", menu}, {"item", sep}}), "the menu does not hold this item");
  // Two items are left, so 2 would still be a valid place to insert, at the end, and 3 is the
  // first that is refused.
  EXPECT_EQ(error("plugin:menu|insert", {{"rid", menu}, {"items", {a}}, {"position", 3}}), "the position is out of range");
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"b", "sub"})) << "a refused insert changes nothing";
  auto changes = ops();
  // Six successful changes: three appends and prepends on top of the insert, plus the two
  // removals, counting the append to the submenu. Creating items, the removal at 9 and the refused
  // calls draw nothing.
  EXPECT_EQ(std::ranges::count(changes, "menus-changed"), 6) << "every change is drawn";

  // A closed handle: the page's id is gone, the item stays where it is.
  EXPECT_EQ(call("plugin:resources|close", {{"rid", b}})["ok"], true);
  EXPECT_EQ(error("plugin:menu|text", {{"rid", b}}), "no menu or menu item has this id");
  EXPECT_EQ(ids(menu), (std::vector<std::string>{"b", "sub"}));
}

TEST_F(Menus, WhatEachKindAccepts) {
  auto menu = make({{"kind", "Menu"}});
  auto sub = make({{"kind", "Submenu"}, {"text", "S"}});
  auto item = make({{"kind", "MenuItem"}, {"text", "I"}});
  auto check = make({{"kind", "Check"}, {"text", "C"}});
  auto icon = make({{"kind", "Icon"}, {"text", "Ic"}});
  auto sep = make({{"kind", "Predefined"}, {"item", "separator"}});
  auto img = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}})["value"];
  // Puts the item into the submenu, so the cases below also work on an item that already has a
  // place.
  ASSERT_EQ(call("plugin:menu|append", {{"rid", sub}, {"items", {item}}})["ok"], true);
  // The cases run in order on the same items, and the accepted changes at the end are read back
  // after the loop. An id of the wrong kind, such as the image's, is reported just like an unknown
  // one. A null accelerator or icon clears the setting.
  struct {
    const char* cmd;
    json args;
    const char* error;  // "" when it answers
  } cases[] = {
      {"plugin:menu|new", {{"kind", "Thing"}}, R"("Thing" is not a kind of menu (Menu, Submenu, MenuItem, Check, Icon, Predefined))"},
      {"plugin:menu|new", {{"kind", "Predefined"}, {"item", "launch"}}, R"(the argument "item" must name a predefined item (copy, paste, quit, …))"},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"checked", true}}, "only a check item has a check mark"},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"accelerator", "Ctrl+Nope"}}, R"("Nope" is not a key an accelerator can use)"},
      {"plugin:menu|new", {{"kind", "Icon"}, {"icon", 999}}, "no image has this id"},
      {"plugin:menu|new", {{"kind", "MenuItem"}, {"items", {item}}}, "only a menu or submenu holds items"},
      {"plugin:menu|append", {{"rid", item}, {"items", {check}}}, "only a menu or submenu holds items"},
      {"plugin:menu|append", {{"rid", sub}, {"items", {menu}}}, "a menu cannot be an item; wrap it in a submenu"},
      {"plugin:menu|append", {{"rid", sub}, {"items", {sub}}}, "a submenu cannot hold itself"},
      {"plugin:menu|append", {{"rid", menu}, {"items", {"x"}}}, R"(the argument "items" must hold resource ids)"},
      {"plugin:menu|append", {{"rid", 999}, {"items", json::array()}}, "no menu or menu item has this id"},
      {"plugin:menu|append", {{"rid", img}, {"items", json::array()}}, "no menu or menu item has this id"},
      {"plugin:menu|text", {{"rid", menu}}, "this item has no text"},
      {"plugin:menu|text", {{"rid", sep}}, "this item has no text"},
      {"plugin:menu|is_enabled", {{"rid", menu}}, "a menu is always enabled"},
      {"plugin:menu|is_checked", {{"rid", item}}, "only a check item has a check mark"},
      {"plugin:menu|set_icon", {{"rid", item}, {"icon", img}}, "only an icon item has an icon"},
      {"plugin:menu|set_accelerator", {{"rid", sub}, {"accelerator", "Ctrl+K"}}, "this kind of item takes no accelerator"},
      {"plugin:menu|set_as_window_menu", {{"rid", sub}}, "only a menu (not an item) can be set"},
      {"plugin:menu|set_as_help_menu_for_nsapp", {{"rid", menu}}, "only a submenu has this role"},
      {"plugin:menu|popup", {{"rid", item}}, "only a menu or submenu pops up"},
      {"plugin:menu|popup", {{"rid", menu}, {"at", {{"x", 1}}}}, R"(the argument "at" must be {"x": number, "y": number})"},
      {"plugin:menu|set_text", {{"rid", sub}, {"text", "S2"}}, ""},
      {"plugin:menu|set_enabled", {{"rid", item}, {"enabled", false}}, ""},
      {"plugin:menu|set_checked", {{"rid", check}, {"checked", true}}, ""},
      {"plugin:menu|set_accelerator", {{"rid", check}, {"accelerator", "CmdOrCtrl+Shift+K"}}, ""},
      {"plugin:menu|set_accelerator", {{"rid", check}, {"accelerator", nullptr}}, ""},
      {"plugin:menu|set_icon", {{"rid", icon}, {"icon", img}}, ""},
      {"plugin:menu|set_icon", {{"rid", icon}, {"icon", nullptr}}, ""},
      {"plugin:menu|set_as_windows_menu_for_nsapp", {{"rid", sub}}, ""},
  };
  for (auto& c : cases) {
    auto r = call(c.cmd, c.args);
    if (*c.error) {
      EXPECT_EQ(r["ok"], false) << c.cmd << " " << c.args;
      EXPECT_EQ(r.value("error", ""), c.error) << c.cmd << " " << c.args;
    } else {
      EXPECT_EQ(r["ok"], true) << c.cmd << " " << c.args << r;
    }
  }
  EXPECT_EQ(call("plugin:menu|text", {{"rid", sub}})["value"], "S2");
  EXPECT_EQ(call("plugin:menu|is_enabled", {{"rid", item}})["value"], false);
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check}})["value"], true);
  // A predefined item created without text supplies its own, whereas the separator above has none
  // to give.
  EXPECT_EQ(call("plugin:menu|text", {{"rid", make({{"kind", "Predefined"}, {"item", "copy"}})}})["value"], "Copy");
}

TEST_F(Menus, ActivationFlipsACheckAndReachesPagesAndNativeListeners) {
  shell::App app(core);
  std::vector<json> heard;
  app.listen("menu://activated", [&](const json& p) { heard.push_back(p); });
  auto check = make({{"kind", "Check"}, {"id", "tren-cung"}, {"text", "On top"}});
  // Fetches the node itself, since activation comes from the window system with a node and not
  // from a page with an id.
  auto node = core->resources.get<shell::MenuNode>(check);
  ASSERT_TRUE(node);
  // Discards scripts sent so far, so the count below covers this activation only.
  evals();
  // The check mark flips inside the core before anyone is told, so no page has to set it.
  // Listeners receive just the item's id.
  core->menu_activated(node);
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check}})["value"], true);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (json{{"id", "tren-cung"}}));
  auto sent = evals();
  for (auto w : {"main: ", "cap-nhat: "})
    EXPECT_EQ(std::ranges::count_if(sent, [&](const std::string& e) {
                // Counts the scripts for each window separately: exactly one each, so neither a
                // missing nor a doubled delivery passes.
                return e.starts_with(w) && e.find("menu://activated") != std::string::npos &&
                       e.find("tren-cung") != std::string::npos;
              }),
              1)
        << w;
  // A second activation turns the mark off again, which shows a toggle and not a plain "set".
  core->menu_activated(node);
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", check}})["value"], false);
}

TEST_F(Menus, BarsAndPopups) {
  auto first = make({{"kind", "Menu"}});
  auto second = make({{"kind", "Menu"}});
  auto own = make({{"kind", "Menu"}});
  ops();
  // Setting a menu answers with the one it replaced, and null stands for none. The first two calls
  // set different things, the application's menu and main's own, so neither replaces the other.
  EXPECT_TRUE(call("plugin:menu|set_as_app_menu", {{"rid", first}})["value"].is_null());
  auto r = call("plugin:menu|set_as_window_menu", {{"rid", own}});
  EXPECT_TRUE(r["value"].is_null()) << r;
  EXPECT_EQ(call("plugin:menu|set_as_app_menu", {{"rid", second}})["value"]["rid"], first) << "the one it replaced";
  auto f = std::to_string(first), o = std::to_string(own);
  // Three menus were set but only two bars drawn: once main has its own bar, the application's
  // second menu is stored without redrawing main.
  EXPECT_EQ(ops(), (std::vector<std::string>{"bar main " + f, "bar main " + o}))
      << "the application's menu leaves a window's own bar alone, and never reaches the update window";
  core->window_created("thu");
  EXPECT_TRUE(ops().empty()) << "nor a new window the page's capability does not cover";

  // Even a menu the page itself made cannot be put into another window by naming that window.
  EXPECT_EQ(error("plugin:menu|set_as_window_menu", {{"rid", own}, {"window", "cap-nhat"}}),
            "a page may set the menu only of its own window");
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", own}, {"window", "cap-nhat"}}),
            "a page may pop up menus only in its own window");
  EXPECT_EQ(call("plugin:menu|popup", {{"rid", own}, {"at", {{"x", 10.6}, {"y", 20}}}})["ok"], true);
  EXPECT_EQ(call("plugin:menu|popup", {{"rid", own}})["ok"], true);
  // The position 10.6 is logged as 10, and without "at" the log shows no position at all, so the
  // window system can tell the two cases apart.
  EXPECT_EQ(ops(), (std::vector<std::string>{"popup main " + o + " at 10,20", "popup main " + o}));
}

TEST_F(Menus, TheDefaultMenu) {
  auto r = call("plugin:menu|create_default");
  ASSERT_EQ(r["ok"], true) << r;
  auto menu = r["value"]["rid"].get<std::uint64_t>();
  auto subs = call("plugin:menu|items", {{"rid", menu}})["value"];
  ASSERT_EQ(subs.size(), 3u);
  std::vector<std::string> texts;
  for (auto& s : subs) {
    EXPECT_EQ(s["kind"], "Submenu");
    // The listing gives only id, kind and rid to work with here, so each title is asked for
    // separately.
    texts.push_back(call("plugin:menu|text", {{"rid", s["rid"]}})["value"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Kestrova", "Edit", "Window"}));
  auto edit = call("plugin:menu|items", {{"rid", subs[1]["rid"]}})["value"];
  std::vector<std::string> edits;
  // Separators in the Edit menu refuse to give a text; they are skipped by looking at "ok", which
  // leaves the named entries in order.
  for (auto& e : edit)
    if (auto t = call("plugin:menu|text", {{"rid", e["rid"]}}); t["ok"] == true) edits.push_back(t["value"]);
  EXPECT_EQ(edits, (std::vector<std::string>{"Undo", "Redo", "Cut", "Copy", "Paste", "Select All"}));
}

// ---- tray icons ------------------------------------------------------------------

struct Khay : Goi {
  // Resource ids of one image, one menu and one submenu. Tests use them both as proper settings
  // and as ids of the wrong kind.
  std::uint64_t img = 0, menu = 0, sub = 0;
  void SetUp() override {
    // Has to come first, because the resources below go into the core that it creates.
    Goi::SetUp();
    // Added straight to the table and not through page calls, so these items exist without
    // depending on the image and menu commands.
    img = core->resources.add(std::make_shared<shell::Image>(shell::Image{1, 1, {1, 2, 3, 4}}));
    menu = held_menu(shell::MenuKind::Menu);
    sub = held_menu(shell::MenuKind::Submenu);
  }
  std::uint64_t held_menu(shell::MenuKind kind) {
    auto m = std::make_shared<shell::MenuNode>();
    m->kind = kind;
    // The node also records its own id, as the core's table hands the id out only when the node is
    // added.
    return m->rid = core->resources.add(m);
  }
  // Looks an icon up by its text id in the core's own map and gives null when there is none. The
  // resource table holds the same icon under its numeric rid.
  std::shared_ptr<shell::TrayIcon> tray(const std::string& id) {
    auto it = core->trays.find(id);
    return it == core->trays.end() ? nullptr : it->second;
  }
  // "!error" for a refusal, else the answer's JSON text.
  std::string outcome(std::string_view cmd, json args) {
    auto r = call(cmd, std::move(args));
    return r["ok"] == true ? r["value"].dump() : "!" + r["error"].get<std::string>();
  }
};

TEST_F(Khay, NewIconsTakeTheirSettingsAndAnIdOfTheirOwn) {
  auto a = call("plugin:tray|new", {{"icon", img}, {"menu", menu}, {"tooltip", "Kestrova"}, {"title", "K"}})["value"];
  auto b = call("plugin:tray|new", {{"id", "tray-2"}, {"menuOnLeftClick", false}, {"iconAsTemplate", true},
                                    {"tempDirPath", "/tmp/kv"}})["value"];
  auto c = call("plugin:tray|new")["value"];
  EXPECT_EQ(a["id"], "tray-1");
  EXPECT_EQ(b["id"], "tray-2");
  // tray-2 was chosen by the page, so the second generated id moves on to tray-3 instead of
  // clashing with it.
  EXPECT_EQ(c["id"], "tray-3") << "a generated id never takes a page's";
  EXPECT_EQ(ops(), (std::vector<std::string>{"tray-update tray-1", "tray-update tray-2", "tray-update tray-3"}));

  auto t = tray("tray-1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rid, a["rid"].get<std::uint64_t>());
  // Compares pointers: the map by id and the resource table share one object, so a change made
  // through either is seen by both.
  EXPECT_EQ(core->resources.get<shell::TrayIcon>(t->rid), t);
  // The icon keeps the same image and menu objects that the ids name, not copies of them.
  EXPECT_EQ(t->icon, core->resources.get<shell::Image>(img));
  EXPECT_EQ(t->menu, core->resources.get<shell::MenuNode>(menu));
  EXPECT_EQ((std::pair{t->tooltip, t->title}), (std::pair<std::string, std::string>{"Kestrova", "K"}));
  // The defaults for settings that were not given: visible, menu on left click, not a template.
  // The second icon overrides the last two.
  EXPECT_TRUE(t->visible && t->menu_on_left_click && !t->icon_as_template);
  auto u = tray("tray-2");
  ASSERT_TRUE(u);
  EXPECT_TRUE(!u->icon && !u->menu && !u->menu_on_left_click && u->icon_as_template);
  EXPECT_EQ(u->temp_dir, "/tmp/kv");
  // Returns the same value as creating it did, so a page that has lost its handle can recover the
  // rid from the id.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "tray-2"}})["value"], b);
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "khong-co"}})["value"], nullptr);
}

TEST_F(Khay, RefusalsLeaveNothingBehind) {
  auto khay = call("plugin:tray|new", {{"id", "khay"}})["value"]["rid"];
  ops();
  // Taken after the first icon exists, so any growth below comes from a refused call that left
  // something in the table.
  const auto held = core->resources.size();
  // Covers refusals made before the window system is asked: a duplicate id, unknown ids, ids of
  // another kind, and wrong argument types. A submenu is refused where a menu is wanted, although
  // both are menu nodes. The temporary directory must be absolute for a new icon and for the
  // setter alike.
  struct {
    const char* cmd;
    json args;
    const char* error;
  } cases[] = {
      {"plugin:tray|new", {{"id", "khay"}}, R"(a tray icon already has the id "khay")"},
      {"plugin:tray|new", {{"icon", 999}}, "no image has this id"},
      {"plugin:tray|new", {{"icon", menu}}, "no image has this id"},
      {"plugin:tray|new", {{"menu", img}}, "no menu has this id"},
      {"plugin:tray|new", {{"menu", sub}}, "no menu has this id"},
      {"plugin:tray|new", {{"tempDirPath", "tam"}}, "the temporary directory must be an absolute path"},
      {"plugin:tray|new", {{"id", 5}}, R"(the argument "id" must be a string)"},
      {"plugin:tray|set_tooltip", {{"rid", img}, {"tooltip", "x"}}, "no tray icon has this id"},
      {"plugin:tray|set_visible", {{"rid", 999}, {"visible", false}}, "no tray icon has this id"},
      {"plugin:tray|set_icon", {{"rid", khay}, {"icon", menu}}, "no image has this id"},
      {"plugin:tray|set_menu", {{"rid", khay}, {"menu", 999}}, "no menu has this id"},
      {"plugin:tray|set_visible", {{"rid", khay}}, R"(the argument "visible" is missing)"},
      {"plugin:tray|set_temp_dir_path", {{"rid", khay}, {"path", "tam/khay"}},
       "the temporary directory must be an absolute path"},
      {"plugin:tray|set_title", {{"rid", khay}, {"title", 1}}, R"(the argument "title" must be a string)"},
      {"plugin:tray|remove_by_id", {{"id", "khong-co"}}, "no tray icon has this id"},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(c.cmd, c.args), "!" + std::string(c.error)) << c.cmd << " " << c.args;
  EXPECT_TRUE(ops().empty()) << "a refused call never reaches the window system";
  EXPECT_EQ(core->resources.size(), held);
  EXPECT_EQ(core->trays.size(), 1u);

  // The window system's refusal: a new icon is not kept, a change is undone.
  be->tray_error = "no session bus";
  EXPECT_EQ(outcome("plugin:tray|new", {{"id", "moi"}}), "!no session bus");
  // Unlike the cases above, this passes the checks and fails in the window system, so the new
  // title has to be taken back. The last line of the test sees it empty again.
  EXPECT_EQ(outcome("plugin:tray|set_title", {{"rid", khay}, {"title", "T"}}), "!no session bus");
  EXPECT_EQ(core->resources.size(), held);
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "moi"}})["value"], nullptr);
  EXPECT_EQ(tray("khay")->title, "");
}

TEST_F(Khay, SettersChangeTheIconAndShowIt) {
  // Starts with icon, menu, tooltip and directory all set, so that clearing each one makes a
  // visible difference.
  auto rid = call("plugin:tray|new", {{"icon", img}, {"menu", menu}, {"tooltip", "a"}, {"tempDirPath", "/t"}})["value"]["rid"];
  ops();
  // A null value clears a setting. The entry for the menu has no arguments at all, which clears it
  // just the same.
  std::pair<const char*, json> calls[] = {
      {"plugin:tray|set_tooltip", {{"tooltip", nullptr}}},
      {"plugin:tray|set_title", {{"title", "Kestrova"}}},
      {"plugin:tray|set_icon", {{"icon", nullptr}}},
      {"plugin:tray|set_menu", {}},
      {"plugin:tray|set_visible", {{"visible", false}}},
      {"plugin:tray|set_temp_dir_path", {{"path", nullptr}}},
      {"plugin:tray|set_icon_as_template", {{"asTemplate", true}}},
      {"plugin:tray|set_show_menu_on_left_click", {{"onLeft", false}}},
  };
  for (auto& [cmd, args] : calls) {
    // Added here because the rid is known only at run time. On the entry without arguments, which
    // is a JSON null, the assignment turns it into an object.
    args["rid"] = rid;
    EXPECT_EQ(outcome(cmd, args), "null") << cmd;
    // Exactly one update for each setter; reading the log also empties it for the next round.
    EXPECT_EQ(ops(), std::vector<std::string>{"tray-update tray-1"}) << cmd;
  }
  auto t = tray("tray-1");
  EXPECT_TRUE(!t->icon && !t->menu && !t->visible && t->icon_as_template && !t->menu_on_left_click);
  // Joins three texts to check them at once: the tooltip and directory were cleared and only the
  // title remains between the bars.
  EXPECT_EQ(t->tooltip + "|" + t->title + "|" + t->temp_dir, "|Kestrova|");
  // Sets again what was cleared, to show that the setters work in both directions on the same
  // icon.
  EXPECT_EQ(outcome("plugin:tray|set_icon", {{"rid", rid}, {"icon", img}}), "null");
  EXPECT_EQ(outcome("plugin:tray|set_menu", {{"rid", rid}, {"menu", menu}}), "null");
  EXPECT_EQ(t->icon, core->resources.get<shell::Image>(img));
  EXPECT_EQ(t->menu, core->resources.get<shell::MenuNode>(menu));
}

TEST_F(Khay, RemovedOrClosedIconsLeaveTheScreenAndTheTable) {
  auto a = call("plugin:tray|new")["value"]["rid"].get<std::uint64_t>();
  auto b = call("plugin:tray|new", {{"id", "khay"}})["value"]["rid"].get<std::uint64_t>();
  ops();
  // Two ways to remove an icon, by its text id and by closing its resource. Both must take it off
  // the screen, out of the map and out of the resource table.
  EXPECT_EQ(outcome("plugin:tray|remove_by_id", {{"id", "khay"}}), "null");
  EXPECT_EQ(outcome("plugin:resources|close", {{"rid", a}}), "null");
  EXPECT_EQ(ops(), (std::vector<std::string>{"tray-remove khay", "tray-remove tray-1"}));
  EXPECT_TRUE(core->trays.empty());
  // Neither rid may still lead to an icon, whichever way it was removed; a later setter or a
  // second close then fails with its usual message.
  EXPECT_FALSE(core->resources.get<shell::TrayIcon>(a) || core->resources.get<shell::TrayIcon>(b));
  EXPECT_EQ(outcome("plugin:tray|set_title", {{"rid", b}, {"title", "x"}}), "!no tray icon has this id");
  EXPECT_EQ(outcome("plugin:resources|close", {{"rid", b}}), "!no resource has this id");
  // Other kinds close as before, without a word to the window system.
  EXPECT_EQ(outcome("plugin:resources|close", {{"rid", img}}), "null");
  EXPECT_TRUE(ops().empty());
  // The id is free again.
  EXPECT_EQ(call("plugin:tray|new", {{"id", "khay"}})["value"]["id"], "khay");
}

}  // namespace
