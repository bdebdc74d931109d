/*
 * Answers calls from pages and supplies the scripts that make them. The script from
 * page_api_script posts a command's arguments as JSON; handle_call checks permission, size,
 * nesting and shape in that order, then offers the call to the shell's own operations and last to
 * the application's handler. Each outcome travels back as a status 200 envelope, which the script
 * turns into a resolved or rejected promise, so the envelope and the script must change together.
 */
#include "bridge.hpp"

#include <algorithm>

#include "modules/operation.hpp"
#include "permission.hpp"

namespace shell {

namespace {

// Bytes that are not valid UTF-8 are replaced in the dump; the default handler would throw, and
// the page would lose the whole value over one bad string.
BridgeReply ok(const json& v) {
  return {200, json{{"ok", true}, {"value", v}}.dump(-1, ' ', false, json::error_handler_t::replace)};
}
// A refusal has status 200 too, because the page script ignores the status and looks at "ok"; the
// text becomes the promise's rejection value.
BridgeReply refuse(std::string_view why) {
  return {200, json{{"ok", false}, {"error", std::string(why)}}.dump(-1, ' ', false, json::error_handler_t::replace)};
}

bool has(const std::vector<Component>& cs, Component c) {
  return std::ranges::find(cs, c) != cs.end();
}

// Commands the shell answers itself; the capability still decides who may call them.
std::optional<BridgeReply> builtin(detail::AppCore& core, const Invocation& call) {
  std::string_view command = call.command;
  // Looked up first, so a name found here never reaches the application's handler.
  if (const auto* op = modules::find_operation(command)) {
    auto answer = modules::run(*op, core, call);
    return answer ? ok(*answer) : refuse(answer.error());
  }
  if (command.starts_with("plugin:")) {
    auto bar = command.find('|');
    // For "plugin:shell|open" the bar is at 12, so five characters from 7 give "shell"; without a
    // bar the rest of the name is the module.
    auto module = command.substr(7, bar == std::string_view::npos ? std::string_view::npos : bar - 7);
    if (module == "shell" && has(core.components, Component::ShellCommand))
      return refuse("the shell-command component does not run this command here");
    // Names with the prefix end here; only names without it come out as nullopt and go on to the
    // application's handler.
    return refuse("unknown command " + std::string(command));
  }
  return std::nullopt;
}

}  // namespace

// Brackets are counted but not matched by kind, since the parser judges the syntax afterwards.
// {"a":[1,"["]} gives 2: the bracket inside the string does not count.
std::size_t nesting_depth(std::string_view text, std::size_t stop) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // The limit is compared only on a new maximum: with stop 128, the 129th open level returns
        // 129 at once.
        if (++depth > deepest && (deepest = depth) > stop) return deepest;
        break;
      case ']':
      case '}':
        // depth is unsigned, so a stray closing bracket would otherwise wrap it to a huge value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

BridgeReply handle_call(detail::AppCore& core, std::string_view window, std::optional<std::string_view> origin,
                        std::string_view command, std::string_view body) {
  auto decision = decide(core.manifest, window, origin, command);
  if (!decision.allowed) {
    // An unknown name stays "unknown" only for callers that may call something.
    return refuse(decision.reason);
  }
  if (body.size() > kMaxBody) return refuse("the request body is larger than " + std::to_string(kMaxBody) + " bytes");
  // Checked before parsing: nothing downstream then recurses deeper than this.
  if (nesting_depth(body, kMaxNesting) > kMaxNesting)
    return refuse("the arguments are nested deeper than " + std::to_string(kMaxNesting) + " levels");
  // With exceptions off, bad JSON comes back as a discarded value, which the shape check below
  // refuses.
  json args = body.empty() ? json::object() : json::parse(body, nullptr, false);
  // A page that passes null sends the text null; it counts as no arguments, like an empty body.
  if (args.is_null()) args = json::object();
  if (args.is_discarded() || !args.is_object()) return refuse("the arguments must be a JSON object");

  try {
    Invocation inv{std::string(command), std::move(args), std::string(window), std::string(origin.value_or(""))};
    if (auto r = builtin(core, inv)) return *r;
    if (!core.command_handler) return refuse("unknown command " + std::string(command));
    // shared_from_this needs a core that a shared_ptr already owns, which is how make_core hands
    // it out.
    auto answer = core.command_handler(App(core.shared_from_this()), inv);
    // The handler's result has two layers: an empty optional means it does not know the name, an
    // error inside means the command itself failed.
    if (!answer) return refuse("unknown command " + std::string(command));
    if (!*answer) return refuse(answer->error());
    return ok(**answer);
  } catch (const std::exception& e) {
    return refuse(std::string("the command failed: ") + e.what());
  }
}

// A second injection into the same document returns early and keeps the existing listeners. Each
// registration wraps its function anew, so one function registered twice is called twice and
// removed separately. __kvPhat delivers an event over a copy of the set, so a listener may
// unsubscribe while running, and a listener's exception is rethrown from a timer so the others
// still run.
std::string page_api_script() {
  return R"JS((function () {
  if (window.kestrova) return;
  var nghe = new Map();
  function goi(ten, doiSo) {
    var body;
    try { body = JSON.stringify(doiSo === undefined ? {} : doiSo); }
    catch (e) { return Promise.reject('the arguments cannot be sent: ' + e); }
    return fetch('kv-ipc://localhost/' + encodeURIComponent(String(ten)), {
      method: 'POST', body: body, headers: { 'Content-Type': 'application/json' }
    }).then(function (r) { return r.json(); }, function (e) {
      throw 'the native side did not answer: ' + (e && e.message ? e.message : e);
    }).then(function (env) {
      if (env && env.ok === true) return env.value;
      throw (env && typeof env.error === 'string') ? env.error : 'the native side sent a malformed answer';
    }, function (e) {
      throw typeof e === 'string' ? e : 'the native side sent a malformed answer';
    });
  }
  function ngheSuKien(ten, ham) {
    if (!nghe.has(ten)) nghe.set(ten, new Set());
    var fn = function (p) { ham(p); };
    nghe.get(ten).add(fn);
    return function () { nghe.get(ten).delete(fn); };
  }
  Object.defineProperty(window, '__kvPhat', { value: function (ten, payload) {
    var set = nghe.get(ten);
    if (!set) return;
    Array.from(set).forEach(function (fn) { try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); } });
  } });
  Object.defineProperty(window, 'kestrova', { value: Object.freeze({ goi: goi, nghe: ngheSuKien }) });
})();)JS";
}

// Listens in the capture phase, before handlers on the link itself. The scheme test reads the
// attribute as written, so a relative link is left to the webview, while the command receives the
// resolved a.href.
std::string shell_command_script() {
  return R"JS((function () {
  if (window.__kvLienKet) return;
  window.__kvLienKet = true;
  document.addEventListener('click', function (e) {
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || a.target !== '_blank') return;
    var href = a.getAttribute('href') || '';
    if (!/^(https?:|mailto:|tel:)/i.test(href)) return;
    e.preventDefault();
    if (window.kestrova) window.kestrova.goi('plugin:shell|open', { path: a.href }).catch(function () {});
  }, true);
})();)JS";
}

}  // namespace shell
