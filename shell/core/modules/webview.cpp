/*
 * Lists the webviews, reports where one sits and how large it is, and toggles the inspector. The
 * reads ask the backend anew on each call and pick an entry by label, while the toggle passes
 * own_window first and acts on the caller's window.
 */
#include "webview.hpp"

#include "window.hpp"

namespace shell::modules {

namespace {

constexpr std::string_view kPerm = "core:webview:default";

// Without a label the caller's window label is used, so such a call succeeds only if a webview
// carries that same label. The entry is returned as a copy.
Result<WebviewInfo> find(detail::AppCore& core, const Invocation& c) {
  auto label = str_arg(c.args, "label", c.window);
  for (auto& w : core.backend->webviews())
    if (w.label == label) return w;
  return fail("no webview is labelled \"" + label + "\"");
}

}  // namespace

void add_webview(std::vector<Operation>& t) {
  const Arg label{"label", ArgType::String, false};
  t.push_back({"plugin:webview|get_all_webviews",
               kPerm,
               [](detail::AppCore& core, const Invocation&) -> Answer {
                 json all = json::array();
                 for (const auto& w : core.backend->webviews())
                   all.push_back({{"label", w.label}, {"window_label", w.window}});
                 return all;
               },
               {}});
  t.push_back({"plugin:webview|webview_position",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto w = find(core, c);
                 if (!w) return std::unexpected(w.error());
                 return to_json(w->position);
               },
               {label}});
  t.push_back({"plugin:webview|webview_size",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 auto w = find(core, c);
                 if (!w) return std::unexpected(w.error());
                 return to_json(w->size);
               },
               {label}});
  t.push_back({"plugin:webview|internal_toggle_devtools",
               kPerm,
               [](detail::AppCore& core, const Invocation& c) -> Answer {
                 // The label serves only to refuse: from "main", no label or "main" passes and
                 // "other" fails. The action itself goes to c.window.
                 if (auto ok = own_window(c); !ok) return std::unexpected(ok.error());
                 if (auto ok = core.backend->page_action(c.window, PageAction::ToggleDevtools); !ok)
                   return std::unexpected(ok.error());
                 return nullptr;
               },
               {label}});
}

}  // namespace shell::modules
