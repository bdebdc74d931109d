/*
 * Builds and edits menu trees, node by node, for pages that name the nodes by resource id. A
 * command finds its node through node_of, where a Need refuses kinds the command does not fit.
 * Items enter a menu only after items_for has ruled out cycles, second places and too much depth,
 * and then the holder's items and each item's parent must change together, since later checks walk
 * both. Edits to existing nodes end with menus_changed. Whole menus reach windows through
 * set_window_menu, while core.app_menu and core.window_menus record which menu is in force.
 */
#include "menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "image.hpp"
#include "shell/core/permission.hpp"

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:menu:default";

struct KindName {
  MenuKind kind;
  std::string_view name;
};
// plugin:menu|new accepts these names, letter case included, and ref answers with them, so a page
// can pass back a kind it was given.
constexpr std::array<KindName, 6> kKinds = {{{MenuKind::Menu, "Menu"},
                                             {MenuKind::Submenu, "Submenu"},
                                             {MenuKind::Item, "MenuItem"},
                                             {MenuKind::Check, "Check"},
                                             {MenuKind::Icon, "Icon"},
                                             {MenuKind::Predefined, "Predefined"}}};

// What a page calls the item, the text it gets when the page supplies none, and its fixed
// shortcut, empty for none.
struct Predefined {
  std::string_view item, label, accelerator;
};
// The shortcuts are copied onto nodes without going through parse_accelerator, so a mistake in
// this table raises no error here. default_menu uses its lookups without a null check, so the
// names it lists must stay in the table.
constexpr std::array<Predefined, 14> kPredefined = {{{"separator", "", ""},
                                                     {"undo", "Undo", "CmdOrCtrl+Z"},
                                                     {"redo", "Redo", "CmdOrCtrl+Shift+Z"},
                                                     {"cut", "Cut", "CmdOrCtrl+X"},
                                                     {"copy", "Copy", "CmdOrCtrl+C"},
                                                     {"paste", "Paste", "CmdOrCtrl+V"},
                                                     {"select_all", "Select All", "CmdOrCtrl+A"},
                                                     {"minimize", "Minimize", ""},
                                                     {"maximize", "Maximize", ""},
                                                     {"fullscreen", "Toggle Full Screen", "F11"},
                                                     {"close_window", "Close Window", "CmdOrCtrl+W"},
                                                     {"hide", "Hide", ""},
                                                     {"about", "About", ""},
                                                     {"quit", "Quit", "CmdOrCtrl+Q"}}};

std::string_view kind_name(MenuKind k) {
  for (const auto& e : kKinds)
    if (e.kind == k) return e.name;
  // Reached only by a kind that kKinds does not list; each current kind is there.
  return "?";
}

const Predefined* find_predefined(std::string_view item) {
  for (const auto& p : kPredefined)
    if (p.item == item) return &p;
  return nullptr;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // The parameter is unsigned char because tolower has undefined behaviour for negative values
  // other than EOF.
  std::ranges::transform(r, r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

// The short form in which nodes are answered to pages; a page uses the rid to name the node in
// later commands.
json ref(const MenuNode& n) {
  return {{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}};
}

// Held under a new id with its share of the allowance; its items now have it as their parent.
std::shared_ptr<MenuNode> keep(ResourceTable& table, MenuNode node, Share share) {
  // The order matters: the table needs the shared pointer, the default id needs the rid the table
  // gives (rid 7 makes "kv-menu-7"), and the items can point to their parent only once it is
  // shared. Parents are weak pointers, so an item does not keep its menu alive.
  auto p = std::make_shared<MenuNode>(std::move(node));
  p->share = std::move(share);
  p->rid = table.add(p);
  if (p->id.empty()) p->id = "kv-menu-" + std::to_string(p->rid);
  for (auto& i : p->items) i->parent = p;
  return p;
}

Result<std::shared_ptr<MenuNode>> node_at(detail::AppCore& core, std::uint64_t rid) {
  auto n = core.resources.get<MenuNode>(rid);
  if (!n) return fail("no menu or menu item has this id");
  return n;
}

Result<std::shared_ptr<MenuNode>> node_of(detail::AppCore& core, const Invocation& c, std::string_view key = "rid") {
  auto rid = id_arg(c.args, key);
  if (!rid) return fail(rid.error());
  return node_at(core, *rid);
}

// Menu levels from n up to its root, n included: a walk over parents.
std::size_t levels_above(const MenuNode& n) {
  std::set<const MenuNode*> seen;
  std::size_t levels = 0;
  std::shared_ptr<const MenuNode> hold;
  for (const MenuNode* at = &n; at && seen.insert(at).second; at = hold.get()) {
    if (at->holds_items()) ++levels;
    hold = at->parent.lock();
  }
  return levels;
}

// Menu levels in n's tree, n included (an item alone has none).
std::size_t levels_below(const MenuNode& n) {
  std::set<const MenuNode*> seen;
  std::vector<std::pair<const MenuNode*, std::size_t>> todo{{&n, 0}};
  std::size_t most = 0;
  while (!todo.empty()) {
    auto [at, above] = todo.back();
    todo.pop_back();
    if (!at || !seen.insert(at).second || !at->holds_items()) continue;
    most = std::max(most, above + 1);
    for (const auto& i : at->items) todo.emplace_back(i.get(), above + 1);
  }
  return most;
}

bool has_text(const MenuNode& n) {
  return n.kind != MenuKind::Menu && !(n.kind == MenuKind::Predefined && n.predefined == "separator");
}
// Predefined items are left out: they keep the shortcut from kPredefined, and a page cannot change
// it.
bool takes_accelerator(const MenuNode& n) {
  return n.kind == MenuKind::Item || n.kind == MenuKind::Check || n.kind == MenuKind::Icon;
}

// What an operation needs of the node it names, and the refusal when it is something else.
struct Need {
  bool (*ok)(const MenuNode&);
  const char* why;
};
constexpr Need kHolder{[](const MenuNode& n) { return n.holds_items(); }, "only a menu or submenu holds items"};
constexpr Need kPopsUp{[](const MenuNode& n) { return n.holds_items(); }, "only a menu or submenu pops up"};
constexpr Need kWhole{[](const MenuNode& n) { return n.kind == MenuKind::Menu; },
                      "only a menu (not an item) can be set"};
constexpr Need kSubmenu{[](const MenuNode& n) { return n.kind == MenuKind::Submenu; }, "only a submenu has this role"};
constexpr Need kText{has_text, "this item has no text"};
constexpr Need kEnabling{[](const MenuNode& n) { return n.kind != MenuKind::Menu; }, "a menu is always enabled"};
constexpr Need kAccelerator{takes_accelerator, "this kind of item takes no accelerator"};
constexpr Need kCheck{[](const MenuNode& n) { return n.kind == MenuKind::Check; },
                      "only a check item has a check mark"};
constexpr Need kIcon{[](const MenuNode& n) { return n.kind == MenuKind::Icon; }, "only an icon item has an icon"};

Result<std::shared_ptr<MenuNode>> node_of(detail::AppCore& core, const Invocation& c, Need need) {
  auto n = node_of(core, c);
  // The kind is tested only on a node that was found; a bad or unknown id keeps its own error.
  if (n && !need.ok(**n)) return fail(need.why);
  return n;
}

// The items a page names for adding: each must exist, be an item, sit in no menu yet
// (a node has one place), not make a cycle, and keep the menus within kMaxMenuDepth levels.
Result<std::vector<std::shared_ptr<MenuNode>>> items_for(detail::AppCore& core, const MenuNode& menu,
                                                         const json& rids) {
  // Nothing is changed while the items are checked, so one bad entry leaves all menus and items as
  // they were. The caller does the linking.
  std::vector<std::shared_ptr<MenuNode>> out;
  const std::size_t above = levels_above(menu);
  for (const auto& r : rids) {
    // id_arg reads a value by key, so each array element is wrapped in a small object to get the
    // same range check as other ids.
    auto rid = id_arg(json{{"items", r}}, "items");
    if (!rid) return fail("the argument \"items\" must hold resource ids");
    auto n = node_at(core, *rid);
    if (!n) return fail(n.error());
    const MenuNode& item = **n;
    if (item.kind == MenuKind::Menu) return fail("a menu cannot be an item; wrap it in a submenu");
    if (would_cycle(menu, item)) return fail("a submenu cannot hold itself");
    // Needed beside the parent test below: parents are set only after the whole list passes, so a
    // repeated item would still look free.
    if (std::ranges::find(out, *n) != out.end())
      return fail("the argument \"items\" names \"" + item.id + "\" twice; an item sits in one place only");
    // An item whose former menu no longer exists has an expired parent and may be placed again.
    if (!item.parent.expired())
      return fail("\"" + item.id + "\" is already in a menu; remove it from there first");
    // Joins the levels down to and including the target menu with those the item brings. A submenu
    // directly in a menu has 2 above, so adding a submenu that holds another makes 4.
    if (above + levels_below(item) > kMaxMenuDepth)
      return fail("menus may nest at most " + std::to_string(kMaxMenuDepth) + " levels deep");
    out.push_back(*n);
  }
  return out;
}

Answer add_items(detail::AppCore& core, const Invocation& c, std::optional<std::size_t> at) {
  auto menu = node_of(core, c, kHolder);
  if (!menu) return std::unexpected(menu.error());
  auto items = items_for(core, **menu, c.args["items"]);
  if (!items) return std::unexpected(items.error());
  auto& list = (*menu)->items;
  // Without a position the items go to the end. A position equal to the length is allowed and
  // means the same: a menu of three accepts 0 to 3 and refuses 4.
  std::size_t pos = at.value_or(list.size());
  if (pos > list.size()) return std::unexpected(std::string("the position is out of range"));
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), items->begin(), items->end());
  // Must go with the insert. Without it items_for would let the same item into a second menu, and
  // the walks over parents would miss this one.
  for (auto& i : *items) i->parent = *menu;
  core.backend->menus_changed();
  return nullptr;
}

// The first node with this id in menu's tree, in the order the menu shows them.
std::shared_ptr<MenuNode> find_id(const MenuNode& menu, std::string_view id) {
  // The menu itself goes straight into seen and is never compared, so a search cannot answer the
  // menu it started from.
  std::set<const MenuNode*> seen{&menu};
  // Items are pushed in reverse because the stack gives back the last one first. For a submenu A
  // holding A1 and A2, followed by B, the order visited is A, A1, A2, B.
  std::vector<std::shared_ptr<MenuNode>> todo(menu.items.rbegin(), menu.items.rend());
  while (!todo.empty()) {
    auto at = std::move(todo.back());
    todo.pop_back();
    if (!at || !seen.insert(at.get()).second) continue;
    if (at->id == id) return at;
    if (at->holds_items()) todo.insert(todo.end(), at->items.rbegin(), at->items.rend());
  }
  return nullptr;
}

json previous(const std::shared_ptr<MenuNode>& p) {
  return p ? ref(*p) : json(nullptr);
}

}  // namespace

// Splits the text at "+", reads all parts but the last as modifiers in any letter case, and looks
// up the last as the key. Callers in this module use it as a check and store the page's own text.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "Plus" is a key; a literal "+" key is written as the last part after "+": "Ctrl++".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // A "+" at the very start of a part belongs to that part. In "Ctrl++" the first one ends
    // "Ctrl" and the second becomes the key, while "Ctrl+" leaves an empty key that is refused
    // below.
    if (i == text.size() || (text[i] == '+' && i > start)) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (text.empty() || parts.empty()) return fail("the accelerator is empty");
  std::string key = parts.back();
  parts.pop_back();
  for (const auto& p : parts) {
    auto m = lower(p);
    // All the Ctrl and Cmd spellings set the same flag, so "Ctrl+Cmd+K" means the same as
    // "Ctrl+K".
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
      a.primary = true;
    else if (m == "shift")
      a.shift = true;
    else if (m == "alt" || m == "option")
      a.alt = true;
    else if (m == "super" || m == "meta")
      a.super = true;
    else
      return fail("\"" + p + "\" is not a modifier (CmdOrCtrl, Ctrl, Shift, Alt, Super)");
  }
  auto k = lower(key);
  // The left side must be in lower case, since it is compared with the lowered key. Several
  // spellings may share one result.
  static const std::array<std::pair<std::string_view, std::string_view>, 22> named = {{
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"plus", "plus"},
      {"+", "plus"},
      {"minus", "minus"},
      {"-", "minus"},
      {",", "comma"},
  }};
  // Letters stay in lower case, so "K" and "k" both give "k". A capital does not imply Shift,
  // which has to be named.
  if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) {
    a.key = k;
  } else if (k.size() >= 2 && k[0] == 'f' && k.size() <= 3 &&
             std::all_of(k.begin() + 1, k.end(), [](unsigned char ch) { return std::isdigit(ch); }) &&
             std::stoi(k.substr(1)) >= 1 && std::stoi(k.substr(1)) <= 24) {
    // The test above allows at most two digits, so stoi cannot overflow. "f24" becomes "F24",
    // while "f25" falls through to the table and is refused.
    a.key = "F" + k.substr(1);
  } else {
    auto it = std::ranges::find_if(named, [&](const auto& e) { return e.first == k; });
    if (it == named.end()) return fail("\"" + key + "\" is not a key an accelerator can use");
    a.key = it->second;
  }
  return a;
}

// An unknown name gives nullopt, whereas "separator" gives an empty label, so callers must tell
// the two apart.
std::optional<std::string_view> predefined_label(std::string_view item) {
  if (auto p = find_predefined(item)) return p->label;
  return std::nullopt;
}

// Whether an application menu set from origin shows in this window. A window with its own entry in
// window_menus is out, and for the rest the manifest must allow set_as_app_menu to that origin in
// that window. set_as_app_menu asks this for both the new menu and the old one.
bool app_menu_reaches(const detail::AppCore& core, const std::string& window, const std::string& origin) {
  return !core.window_menus.contains(window) &&
         decide(core.manifest, window, origin, "plugin:menu|set_as_app_menu").allowed;
}

// Adding item makes a loop only if item is the menu itself or one of its ancestors, so a walk
// upwards is enough. If A holds B, adding A to B visits B, then A, and is refused. Nodes are
// compared by address, not by id.
bool would_cycle(const MenuNode& menu, const MenuNode& item) {
  std::set<const MenuNode*> seen;
  std::shared_ptr<const MenuNode> hold;
  for (const MenuNode* at = &menu; at && seen.insert(at).second; at = hold.get()) {
    if (at == &item) return true;
    hold = at->parent.lock();
  }
  return false;
}

Result<std::shared_ptr<MenuNode>> default_menu(detail::AppCore& core, std::string_view product) {
  using List = std::vector<std::string_view>;
  const std::array<std::pair<std::string, List>, 3> subs = {{
      {std::string(product), {"about", "separator", "hide", "separator", "quit"}},
      {"Edit", {"undo", "redo", "separator", "cut", "copy", "paste", "select_all"}},
      {"Window", {"minimize", "maximize", "fullscreen", "separator", "close_window"}},
  }};
  // Every share first: a menu the allowance cannot hold whole is not made at all.
  std::vector<Share> shares;
  // One share for the root, one for each submenu and one for each item: 1 + 3 + (5 + 7 + 5) = 21.
  // If any is refused, those already taken are destroyed with the vector and no node has been
  // made.
  std::size_t wanted = 1;
  for (const auto& s : subs) wanted += 1 + s.second.size();
  while (shares.size() < wanted) {
    auto s = core.allowance.menu_item();
    if (!s) return fail(s.error());
    shares.push_back(std::move(*s));
  }
  // Must be called exactly as often as wanted counts, because back() on an empty vector is
  // undefined. A node added below without being counted above would break this.
  auto take = [&] {
    auto s = std::move(shares.back());
    shares.pop_back();
    return s;
  };
  auto pre = [&](std::string_view item) {
    const auto* p = find_predefined(item);
    MenuNode n{.kind = MenuKind::Predefined,
               .text = std::string(p->label),
               .accelerator = std::string(p->accelerator),
               .predefined = std::string(item)};
    return keep(core.resources, std::move(n), take());
  };
  MenuNode root{.kind = MenuKind::Menu};
  for (const auto& [text, items] : subs) {
    MenuNode n{.kind = MenuKind::Submenu, .text = text};
    // Nodes are made from the inside out: keep sets the parent of the items a node already holds,
    // so items must exist before their submenu, and submenus before the root.
    for (auto i : items) n.items.push_back(pre(i));
    root.items.push_back(keep(core.resources, std::move(n), take()));
  }
  return keep(core.resources, std::move(root), take());
}

// Each handler checks its arguments and the node's kind before it changes anything, so a refused
// command leaves the node as it was. All the commands share one permission, kPerm.
void add_menu(std::vector<Operation>& t) {
  const Arg rid{"rid", ArgType::Integer};
  auto op = [&t](std::string_view name, Handler h, std::vector<Arg> args) {
    t.push_back({name, kPerm, h, std::move(args)});
  };

  op("plugin:menu|new",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       const auto& a = c.args;
       auto kind_text = a["kind"].get<std::string>();
       auto k = std::ranges::find_if(kKinds, [&](const KindName& e) { return e.name == kind_text; });
       if (k == kKinds.end())
         return std::unexpected("\"" + kind_text +
                                "\" is not a kind of menu (Menu, Submenu, MenuItem, Check, Icon, Predefined)");
       MenuNode n{.kind = k->kind, .id = str_arg(a, "id"), .text = str_arg(a, "text")};
       if (a.contains("enabled") && a["enabled"].is_boolean()) n.enabled = a["enabled"].get<bool>();
       if (a.contains("checked") && a["checked"].is_boolean()) {
         // A value of false is refused too: for other kinds, giving the argument at all is the
         // mistake.
         if (n.kind != MenuKind::Check) return std::unexpected(std::string("only a check item has a check mark"));
         n.checked = a["checked"].get<bool>();
       }
       if (n.kind == MenuKind::Predefined) {
         const auto* p = find_predefined(str_arg(a, "item"));
         if (!p)
           return std::unexpected(
               std::string("the argument \"item\" must name a predefined item (copy, paste, quit, …)"));
         n.predefined = std::string(p->item);
         // A text the page gives wins over the built-in label; the shortcut always comes from the
         // table.
         if (n.text.empty()) n.text = std::string(p->label);
         n.accelerator = std::string(p->accelerator);
       }
       if (auto acc = str_arg(a, "accelerator"); !acc.empty()) {
         if (!takes_accelerator(n)) return std::unexpected(std::string("this kind of item takes no accelerator"));
         // Parsed only to check it; the node keeps the text as the page wrote it.
         if (auto p = parse_accelerator(acc); !p) return std::unexpected(p.error());
         n.accelerator = acc;
       }
       if (has_arg(a, "icon")) {
         if (n.kind != MenuKind::Icon) return std::unexpected(std::string("only an icon item has an icon"));
         auto img = icon_arg(core, a, "icon");
         if (!img) return std::unexpected(img.error());
         n.icon = *img;
       }
       if (has_arg(a, "items")) {
         if (!n.holds_items()) return std::unexpected(std::string("only a menu or submenu holds items"));
         // The new node has no place in any tree yet, so an empty node of the same kind stands in
         // for it. It counts as one level and has no ancestors, so it cannot cause a cycle.
         MenuNode probe{.kind = n.kind};
         auto items = items_for(core, probe, a["items"]);
         if (!items) return std::unexpected(items.error());
         n.items = std::move(*items);
       }
       // Taken once the arguments have passed, so a refused request uses up no menu item. The
       // items gain their parent only in keep, which leaves them free if the allowance says no.
       auto share = core.allowance.menu_item();
       if (!share) return std::unexpected(share.error());
       auto kept = keep(core.resources, std::move(n), std::move(*share));
       return json{{"rid", kept->rid}, {"id", kept->id}};
     },
     {{"kind", ArgType::String},
      {"id", ArgType::String, false},
      {"text", ArgType::String, false},
      {"enabled", ArgType::Boolean, false},
      {"checked", ArgType::Boolean, false},
      {"accelerator", ArgType::String, false},
      {"icon", ArgType::Integer, false},
      {"item", ArgType::String, false},
      {"items", ArgType::Array, false}});

  const std::vector<Arg> items_args{rid, {"items", ArgType::Array}};
  op(
      "plugin:menu|append", [](detail::AppCore& core, const Invocation& c) { return add_items(core, c, std::nullopt); },
      items_args);
  op(
      "plugin:menu|prepend", [](detail::AppCore& core, const Invocation& c) { return add_items(core, c, 0); },
      items_args);
  op("plugin:menu|insert",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       // Rules out negative numbers before the cast to an unsigned type. add_items then compares
       // the position with the menu's real length.
       auto p = int_arg(c.args, "position", 0, kMaxMenuItems);
       if (!p) return std::unexpected(p.error());
       return add_items(core, c, static_cast<std::size_t>(*p));
     },
     {rid, {"items", ArgType::Array}, {"position", ArgType::Integer}});
  op("plugin:menu|remove",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kHolder);
       if (!menu) return std::unexpected(menu.error());
       auto item = node_of(core, c, "item");
       if (!item) return std::unexpected(item.error());
       auto& list = (*menu)->items;
       // Looks for the same node, not an equal id, and only among the menu's direct items. An item
       // inside a submenu must be removed through that submenu.
       auto it = std::ranges::find(list, *item);
       if (it == list.end()) return std::unexpected(std::string("the menu does not hold this item"));
       // The local pointer keeps the item alive after the erase. Its parent has to be cleared as
       // well, or items_for would go on treating it as placed.
       list.erase(it);
       (*item)->parent.reset();
       core.backend->menus_changed();
       return nullptr;
     },
     {rid, {"item", ArgType::Integer}});
  op("plugin:menu|remove_at",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kHolder);
       if (!menu) return std::unexpected(menu.error());
       auto& list = (*menu)->items;
       auto pos = int_arg(c.args, "position", 0, kMaxMenuItems);
       if (!pos) return std::unexpected(pos.error());
       // No item at this position is answered with null rather than an error, and the window
       // system is not told of a change. Unlike in insert, a position equal to the length is
       // already outside.
       if (static_cast<std::size_t>(*pos) >= list.size()) return nullptr;
       // Copied before the erase, because the answer and the parent reset still need the node.
       auto removed = list[static_cast<std::size_t>(*pos)];
       list.erase(list.begin() + static_cast<std::ptrdiff_t>(*pos));
       removed->parent.reset();
       core.backend->menus_changed();
       return ref(*removed);
     },
     {rid, {"position", ArgType::Integer}});
  op("plugin:menu|items",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kHolder);
       if (!menu) return std::unexpected(menu.error());
       json all = json::array();
       // Lists direct items only; a submenu appears as one entry, and its rid can be used to list
       // what it holds.
       for (const auto& i : (*menu)->items) all.push_back(ref(*i));
       return all;
     },
     {rid});
  op("plugin:menu|get",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kHolder);
       if (!menu) return std::unexpected(menu.error());
       // Unlike items, this searches nested submenus too. An id that is not found gives null, not
       // an error.
       auto found = find_id(**menu, c.args["id"].get<std::string>());
       return previous(found);
     },
     {rid, {"id", ArgType::String}});
  op("plugin:menu|popup",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kPopsUp);
       if (!menu) return std::unexpected(menu.error());
       // The argument may be left out and then means the calling window. Naming another window is
       // refused rather than ignored.
       if (auto w = str_arg(c.args, "window", c.window); w != c.window)
         return std::unexpected(std::string("a page may pop up menus only in its own window"));
       std::optional<Point> at;
       if (has_arg(c.args, "at")) {
         const auto& p = c.args["at"];
         if (!p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
           return std::unexpected(std::string("the argument \"at\" must be {\"x\": number, \"y\": number}"));
         // Window coordinates: far beyond any screen is a mistake, and no int may overflow.
         constexpr double kFar = 1 << 20;
         auto x = number_arg(p, "x", -kFar, kFar);
         if (!x) return std::unexpected(x.error());
         auto y = number_arg(p, "y", -kFar, kFar);
         if (!y) return std::unexpected(y.error());
         // The casts drop the fraction towards zero, so 10.9 becomes 10. The limit of 1,048,576
         // either way keeps both values within an int.
         at = Point{static_cast<int>(*x), static_cast<int>(*y)};
       }
       if (auto ok = core.backend->popup_menu(c.window, *menu, at); !ok) return std::unexpected(ok.error());
       return nullptr;
     },
     {rid, {"window", ArgType::String, false}, {"at", ArgType::Object, false}});
  op("plugin:menu|create_default",
     [](detail::AppCore& core, const Invocation&) -> Answer {
       // The menu is only made and held here. It shows nowhere until the page passes its rid to a
       // command such as set_as_app_menu.
       auto m = default_menu(core, core.manifest.product_name);
       if (!m) return std::unexpected(m.error());
       return json{{"rid", (*m)->rid}, {"id", (*m)->id}};
     },
     {});
  op("plugin:menu|set_as_app_menu",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kWhole);
       if (!menu) return std::unexpected(menu.error());
       // Without an application-wide bar, it is the bar of every window that has none of its
       // own and that the caller's capability covers: never a window of the app's own, whose
       // predefined items would then act on it.
       std::vector<std::string> labels;
       {
         // The labels are copied so that windows_mu is not held during the calls to the window
         // system below.
         std::lock_guard lk(core.windows_mu);
         labels.assign(core.windows.begin(), core.windows.end());
       }
       // Reads core.app_menu and its origin as they were before this call, so neither may be
       // replaced until the loop, including its way back, is done.
       auto had_old = [&](const std::string& l) {
         return core.app_menu && app_menu_reaches(core, l, core.app_menu_origin);
       };
       std::vector<std::string> changed;
       for (const auto& l : labels) {
         // A window the new caller covers gets the new menu. One that only the old menu covered
         // loses it and gets null. One that neither covers is left alone.
         const bool now = app_menu_reaches(core, l, c.origin);
         if (!now && !had_old(l)) continue;
         if (auto ok = core.backend->set_window_menu(l, now ? *menu : nullptr); !ok) {
           // All or nothing: the windows already changed get the previous menu back.
           for (const auto& d : changed)
             (void)core.backend->set_window_menu(d, had_old(d) ? core.app_menu : nullptr);
           return std::unexpected(ok.error());
         }
         changed.push_back(l);
       }
       // Reached only when every window accepted the change. The origin is stored with the menu
       // because the next call needs it to work out which windows this menu covered.
       core.app_menu_origin = c.origin;
       return previous(std::exchange(core.app_menu, *menu));
     },
     {rid});
  op("plugin:menu|set_as_window_menu",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto menu = node_of(core, c, kWhole);
       if (!menu) return std::unexpected(menu.error());
       if (str_arg(c.args, "window", c.window) != c.window)
         return std::unexpected(std::string("a page may set the menu only of its own window"));
       // The window system goes first: if it refuses, no entry is made in window_menus and the
       // window still counts as one the application menu may cover.
       if (auto ok = core.backend->set_window_menu(c.window, *menu); !ok) return std::unexpected(ok.error());
       // The first call creates an empty slot, so the page gets null as the previous menu. From
       // then on app_menu_reaches is false for this window, and a later set_as_app_menu passes it
       // by.
       auto& slot = core.window_menus[c.window];
       return previous(std::exchange(slot, *menu));
     },
     {rid, {"window", ArgType::String, false}});
  for (auto name : {"plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp"}) {
    // Only macOS's application menu has these roles: checked, then nothing to do.
    op(name,
       [](detail::AppCore& core, const Invocation& c) -> Answer {
         auto sub = node_of(core, c, kSubmenu);
         if (!sub) return std::unexpected(sub.error());
         return nullptr;
       },
       {rid});
  }
  op("plugin:menu|text",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto n = node_of(core, c, kText);
       if (!n) return std::unexpected(n.error());
       return (*n)->text;
     },
     {rid});
  op("plugin:menu|set_text",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       // kText refuses whole menus and separators; other predefined items can be given a new text.
       auto n = node_of(core, c, kText);
       if (!n) return std::unexpected(n.error());
       (*n)->text = c.args["text"].get<std::string>();
       core.backend->menus_changed();
       return nullptr;
     },
     {rid, {"text", ArgType::String}});
  op("plugin:menu|is_enabled",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto n = node_of(core, c, kEnabling);
       if (!n) return std::unexpected(n.error());
       return (*n)->enabled;
     },
     {rid});
  op("plugin:menu|set_enabled",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       // A submenu can be disabled like an item; only a whole menu is refused.
       auto n = node_of(core, c, kEnabling);
       if (!n) return std::unexpected(n.error());
       (*n)->enabled = c.args["enabled"].get<bool>();
       core.backend->menus_changed();
       return nullptr;
     },
     {rid, {"enabled", ArgType::Boolean}});
  op("plugin:menu|set_accelerator",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto n = node_of(core, c, kAccelerator);
       if (!n) return std::unexpected(n.error());
       // An absent or empty accelerator removes the one the item has. A malformed one is refused
       // and the old one stays.
       std::string acc = str_arg(c.args, "accelerator");
       if (!acc.empty())
         if (auto p = parse_accelerator(acc); !p) return std::unexpected(p.error());
       (*n)->accelerator = acc;
       core.backend->menus_changed();
       return nullptr;
     },
     {rid, {"accelerator", ArgType::String, false}});
  op("plugin:menu|is_checked",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto n = node_of(core, c, kCheck);
       if (!n) return std::unexpected(n.error());
       return (*n)->checked;
     },
     {rid});
  op("plugin:menu|set_checked",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto n = node_of(core, c, kCheck);
       if (!n) return std::unexpected(n.error());
       (*n)->checked = c.args["checked"].get<bool>();
       core.backend->menus_changed();
       return nullptr;
     },
     {rid, {"checked", ArgType::Boolean}});
  op("plugin:menu|set_icon",
     [](detail::AppCore& core, const Invocation& c) -> Answer {
       auto n = node_of(core, c, kIcon);
       if (!n) return std::unexpected(n.error());
       // An absent icon gives null, which clears the item's icon. With an unknown id the error
       // returns first and the old icon stays.
       auto img = icon_arg(core, c.args, "icon");
       if (!img) return std::unexpected(img.error());
       (*n)->icon = *img;
       core.backend->menus_changed();
       return nullptr;
     },
     {rid, {"icon", ArgType::Integer, false}});
}

}  // namespace shell::modules
