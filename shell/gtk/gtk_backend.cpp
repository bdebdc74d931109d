/*
 * Runs the application on GTK 3 and WebKitGTK: it owns the main loop, the windows with their web
 * views, and the menus and tray icons. run() registers the application, and its first activation
 * calls the core's ready(); later launches reach the running process and bring a window forward.
 * Pages are served from the core's page table through one URI scheme, and their calls arrive
 * through a second one and go to handle_call(). Window and load events flow back to the core under
 * the window's label.
 */
#include "gtk_backend.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "recovery.hpp"
#include "shell/core/bridge.hpp"
#include "shell/core/login/xdg_autostart.hpp"
#include "shell/core/permission.hpp"
#include "shell/gtk/handle.hpp"
#include "shell/gtk/image.hpp"
#include "shell/gtk/menu.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window.hpp"

namespace shell::gtk {

namespace {

using detail::AppCore;

// Reads one byte past the ceiling at most: enough for the bridge to refuse the call, no more held.
std::string read_stream(GInputStream* in) {
  std::string out;
  if (!in) return out;
  char buf[16384];
  // The request shrinks near the end: with kMaxBody bytes held it asks for one more, and kMaxBody
  // + 1 ends the loop. End of stream and a read error both return what has arrived so far.
  while (out.size() <= kMaxBody) {
    gssize n = g_input_stream_read(in, buf, std::min(sizeof buf, kMaxBody + 1 - out.size()), nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// argv as the process was started.
std::vector<std::string> raw_argv() {
  // The kernel separates the arguments with NUL bytes, so spaces and newlines inside one survive.
  // If the file cannot be opened the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// argv for the window system: the program takes no options, so anything that looks like
// one is dropped, and the rest (opened URLs) follows "--" so that GApplication never parses
// it as an option either.
std::vector<std::string> process_argv(const std::vector<std::string>& raw) {
  // {"app", "--x", "my:1"} becomes {"app", "--", "my:1"}, while {"app", "--x"} is reduced to
  // {"app"}. The first entry is the program's name and is kept whatever it looks like.
  std::vector<std::string> args;
  for (const auto& a : raw) {
    if (args.empty()) {
      args.push_back(a);
      args.push_back("--");
    } else if (!a.starts_with("-")) {
      args.push_back(a);
    }
  }
  if (args.size() == 2) args.pop_back();  // no URL: a plain activation
  return args;
}

// views_ finds a window by label and labels_ finds the label by web view. create_window() fills
// both and destroyed() empties both, so they must change together. Nothing is locked: this belongs
// to the GTK main thread, and work from other threads enters through dispatch().
class GtkBackend final : public Backend {
 public:
  GtkBackend(AppCore& core, std::string_view icon) : core_(core), icon_(icon) {}

  ~GtkBackend() override = default;

  // The function moves to the heap because it runs after this call has returned. GLib's destroy
  // notify frees it, even if the source is removed without having run. Default priority keeps it
  // from waiting behind redraws, as an ordinary idle callback would.
  void dispatch(std::function<void()> f) override {
    auto* heap = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Returns false when the label is in use. The maps and signal handlers are set up before the
  // page starts to load, because load_changed() ignores a view it cannot find in labels_.
  bool create_window(const WindowSettings& s) override {
    if (views_.contains(s.label)) return false;
    GtkWidget* win = gtk_application_window_new(GTK_APPLICATION(app_.get()));
    gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
    if (s.min_width || s.min_height) {
      GdkGeometry g{};
      // The hint needs both dimensions, so a missing one becomes 1: a minimum width of 400 alone
      // gives 400 by 1.
      g.min_width = s.min_width.value_or(1);
      g.min_height = s.min_height.value_or(1);
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), s.resizable);
    gtk_window_set_deletable(GTK_WINDOW(win), s.closable);
    gtk_window_set_decorated(GTK_WINDOW(win), s.decorations);
    if (!s.minimizable || !s.maximizable) {
      // GTK 3 has no per-button switch; the window manager's function hints carry it.
      int funcs = GDK_FUNC_MOVE | (s.closable ? GDK_FUNC_CLOSE : 0) | (s.resizable ? GDK_FUNC_RESIZE : 0) |
                  (s.minimizable ? GDK_FUNC_MINIMIZE : 0) | (s.maximizable ? GDK_FUNC_MAXIMIZE : 0);
      // The hints can be set once the GdkWindow exists, which is at "realize". A captureless
      // callback cannot carry them, so they wait on the widget as an integer stored in a pointer.
      g_object_set_data(G_OBJECT(win), "kv-funcs", GINT_TO_POINTER(funcs));
      g_signal_connect(win, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         int f = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "kv-funcs"));
                         gdk_window_set_functions(gtk_widget_get_window(w), static_cast<GdkWMFunction>(f));
                       }),
                       nullptr);
    }
    if (s.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);

    gobject<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    auto add_script = [&](const std::string& src) {
      // Scripts run in the top frame before the page's own, so an embedded frame does not get
      // them.
      user_script us(webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
      webkit_user_content_manager_add_script(ucm.get(), us.get());
    };
    // init_script is added last, after the page API and the component script.
    add_script(page_api_script());
    for (auto c : core_.components)
      if (c == Component::ShellCommand) add_script(shell_command_script());
    if (!s.init_script.empty()) add_script(s.init_script);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "user-content-manager", ucm.get(), nullptr));
    // A box, so that a menu bar can go above the page.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win), box);

    // Both entries must exist before the signals below can fire.
    labels_[WEBKIT_WEB_VIEW(view)] = s.label;
    views_[s.label] = {GTK_WINDOW(win), WEBKIT_WEB_VIEW(view), GTK_BOX(box)};
    views_[s.label].stands_in_for_main = s.stands_in_for_main;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer self) {
                       static_cast<GtkBackend*>(self)->load_changed(v, e);
                     }),
                     this);
    // The window owns this copy of its label and frees it with its data. The window callbacks read
    // it to tell which window they are about.
    auto* label = new std::string(s.label);
    g_object_set_data_full(G_OBJECT(win), "kv-label", label, [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(win, "destroy",
                     G_CALLBACK(+[](GtkWidget* w, gpointer self) { static_cast<GtkBackend*>(self)->destroyed(w); }),
                     this);
    // FALSE lets GTK carry on and destroy the window, so the core is told of the request but
    // cannot stop it here.
    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkBackend*>(self)->event_of(w, WindowEvent::CloseRequested);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<GtkBackend*>(self)->event_of(w, WindowEvent::Focused);
                       return FALSE;
                     }),
                     this);

    // A path such as "/settings" is placed under the local origin; other addresses are used
    // unchanged.
    std::string url = s.url;
    if (url.starts_with("/")) url = std::string(kLocalOrigin) + url;
    // Attached before the load begins, so that the first load is watched too.
    watch_recovery(GTK_WINDOW(win), WEBKIT_WEB_VIEW(view), recovery_settings(s.label, url));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    // Needed for a hidden window as well: it marks the box and the view as visible, and a later
    // Show shows just the window itself. Presenting would reveal a hidden window, hence the test
    // on visible below.
    gtk_widget_show_all(win);
    if (!s.visible) gtk_widget_hide(win);
    if (s.visible && s.focused) gtk_window_present(GTK_WINDOW(win));
    return true;
  }

  // An unknown label is ignored. Close acts like the title bar's button, so CloseRequested is
  // reported before the window is destroyed.
  void window_op(const std::string& label, WindowOp op) override {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    GtkWindow* w = it->second.window;
    switch (op) {
      case WindowOp::Hide:
        gtk_widget_hide(GTK_WIDGET(w));
        break;
      case WindowOp::Show:
        gtk_widget_show(GTK_WIDGET(w));
        break;
      case WindowOp::Focus:
        gtk_window_present(w);
        break;
      case WindowOp::Close:
        gtk_window_close(w);
        break;
    }
  }

  void eval(const std::string& label, const std::string& script) override {
    auto it = views_.find(label);
    if (it == views_.end()) return;
    // load_changed() runs the queue in order when the load finishes. Recovery can clear the flag
    // again, and scripts then wait for the replacement page.
    if (!it->second.first_load_done) {
      it->second.waiting.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  std::optional<WindowInfo> window_info(const std::string& label, bool frame) override {
    auto it = views_.find(label);
    if (it == views_.end()) return std::nullopt;
    return gtk::window_info(it->second.window, frame);
  }

  std::vector<MonitorInfo> monitors() override { return gtk::monitors(); }

  std::optional<Point> cursor_position() override { return gtk::cursor_position(); }

  std::vector<WebviewInfo> webviews() override {
    std::vector<WebviewInfo> all;
    for (auto& [label, v] : views_) all.push_back(webview_info(label, v.view));
    return all;
  }

  Result<Image> decode_image(const std::string& bytes) override { return gtk::decode_image(bytes); }

  Status page_action(const std::string& label, PageAction a) override {
    auto it = views_.find(label);
    if (it == views_.end()) return fail("no window is labelled \"" + label + "\"");
    return gtk::page_action(it->second.window, it->second.view, a);
  }

  // menu is dereferenced here and must not be null, unlike in set_window_menu().
  Status popup_menu(const std::string& label, std::shared_ptr<MenuNode> menu, std::optional<Point> at) override {
    auto it = views_.find(label);
    if (it == views_.end()) return fail("no window is labelled \"" + label + "\"");
    return gtk::popup_menu(*menu, menu_target(it->second, false), at);
  }

  Status set_window_menu(const std::string& label, std::shared_ptr<MenuNode> menu) override {
    auto it = views_.find(label);
    if (it == views_.end()) return fail("no window is labelled \"" + label + "\"");
    // A null menu is allowed and takes the bar away: draw_bar() removes the old one and then
    // stops.
    it->second.menu = std::move(menu);
    draw_bar(it->second);
    return {};
  }

  void menus_changed() override {
    for (auto& [label, v] : views_)
      if (v.menu) draw_bar(v);
    trays_.menus_changed();
  }

  Status tray_update(std::shared_ptr<TrayIcon> icon) override { return trays_.update(icon); }
  void tray_remove(const std::string& id) override { trays_.remove(id); }

  void load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    // A view whose window has already been destroyed is no longer in the map, and its late events
    // are dropped.
    auto l = labels_.find(view);
    if (l == labels_.end()) return;
    // The old document is gone once the new one commits; its registrations go with it.
    if (event == WEBKIT_LOAD_COMMITTED) core_.page_committed(l->second);
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto it = views_.find(l->second);
    if (it == views_.end() || it->second.first_load_done) return;
    it->second.first_load_done = true;
    // The queue is taken out as it is run, so a later first load after recovery does not repeat
    // these scripts.
    for (const auto& script : std::exchange(it->second.waiting, {}))
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  int run() override {
    auto raw = raw_argv();
    // Read from the raw arguments, since process_argv() drops whatever looks like an option.
    core_.hidden_launch = hidden_launch(raw);
    argv_ = process_argv(raw);
    if (!make_app(G_APPLICATION_HANDLES_OPEN)) return 1;
    // A login start while the application already runs has nothing to show.
    if (core_.hidden_launch && g_application_get_is_remote(G_APPLICATION(app_.get()))) return 0;
    // These pointers refer to the strings in argv_, which must stay unchanged while the loop runs.
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    int status = g_application_run(G_APPLICATION(app_.get()), static_cast<int>(argv.size()), argv.data());
    // A code given to quit() wins over GApplication's own status; -1 means that quit() was not
    // called.
    return quit_code_ >= 0 ? quit_code_ : status;
  }

  std::unique_ptr<LoginItem> login_item() override {
    return std::make_unique<xdg::Autostart>(xdg::dirs_from_env(), core_.manifest.identifier,
                                            core_.manifest.product_name, core_.exe_path);
  }

  // The first code stays: quit(3) followed by exit_request()'s quit(0) still ends with 3.
  // g_application_quit() ends the loop despite the hold taken in make_app().
  void quit(int code) override {
    if (quit_code_ < 0) quit_code_ = code;
    if (app_) g_application_quit(G_APPLICATION(app_.get()));
  }

 private:
  // The widget pointers are borrowed: GTK owns the widgets, and destroyed() erases the entry when
  // the window goes. accels holds its own reference.
  struct Views {
    GtkWindow* window;
    WebKitWebView* view;
    GtkBox* box;
    std::shared_ptr<MenuNode> menu;  // its bar's
    GtkWidget* bar = nullptr;
    gobject<GtkAccelGroup> accels;
    // Scripts sent before the first document finished loading would reach an empty page
    // (or none): they wait for it.
    bool first_load_done = false;
    std::vector<std::string> waiting;
    bool stands_in_for_main = false;
  };

  // The accelerator group goes along for a menu bar; popup and tray menus get null.
  std::shared_ptr<MenuTarget> menu_target(Views& v, bool bar) {
    return std::make_shared<MenuTarget>(
        MenuTarget{&core_, v.window, v.view, bar ? v.accels.get() : nullptr, [this] { exit_request(); }});
  }

  // The tray's menus have no window of their own: predefined items act on the main one.
  std::shared_ptr<MenuTarget> main_menu_target() {
    // The manifest's first window counts as the main one. It is looked up on each call because it
    // may have been closed or not yet created; without it, the target has just the core and the
    // exit callback.
    const std::string main = core_.manifest.windows.empty() ? "" : core_.manifest.windows.front().label;
    if (auto it = views_.find(main); it != views_.end()) return menu_target(it->second, false);
    return std::make_shared<MenuTarget>(MenuTarget{&core_, nullptr, nullptr, nullptr, [this] { exit_request(); }});
  }

  // Rebuilt whole on every change: menus are small, and the bar never lags the model.
  void draw_bar(Views& v) {
    // The old accelerator group must leave the window before the reference is dropped, or the old
    // menu's keys would stay active beside the new ones.
    if (v.bar) gtk_widget_destroy(v.bar);
    v.bar = nullptr;
    if (v.accels) gtk_window_remove_accel_group(v.window, v.accels.get());
    v.accels.reset();
    if (!v.menu) return;
    // Created before menu_target(), which copies the pointer out of v.
    v.accels.reset(gtk_accel_group_new());
    gtk_window_add_accel_group(v.window, v.accels.get());
    v.bar = build_menu(*v.menu, true, menu_target(v, true));
    gtk_box_pack_start(v.box, v.bar, FALSE, FALSE, 0);
  }

  // The callback captures the label and looks the window up again, because the window may be gone
  // by the time it runs. Clearing first_load_done makes eval() queue scripts until the next load
  // finishes.
  RecoverySettings recovery_settings(const std::string& label, const std::string& url) {
    RecoverySettings r{url, std::nullopt, {}, [this, label] {
                         if (auto it = views_.find(label); it != views_.end()) it->second.first_load_done = false;
                       }};
    if (auto f = core_.fallbacks.find(label); f != core_.fallbacks.end()) {
      r.fallback = f->second;
      r.fallback_url = std::string(kLocalOrigin) + f->second.page;
    }
    return r;
  }

  // Calls itself at most once: a failed registration is tried again with NON_UNIQUE, and a failure
  // with that flag returns false.
  bool make_app(GApplicationFlags flags) {
    app_.reset(GTK_APPLICATION(gtk_application_new(core_.manifest.identifier.c_str(), flags)));
    gerror err;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, err.out())) {
      // No session bus: run alone rather than not at all.
      if (flags & G_APPLICATION_NON_UNIQUE) return false;
      return make_app(static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
    }
    g_signal_connect(app_.get(), "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkBackend*>(self)->activate(); }),
                     this);
    g_signal_connect(app_.get(), "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer self) {
                       static_cast<GtkBackend*>(self)->opened(files, n);
                     }),
                     this);
    // Another process already owns the identifier. g_application_run() will pass the activation or
    // URLs on to it, so this process needs no web context.
    if (g_application_get_is_remote(G_APPLICATION(app_.get()))) return true;  // forwards and ends

    setup_quit();
    setup_web_context();
    g_application_hold(G_APPLICATION(app_.get()));  // only an explicit exit ends the loop
    return true;
  }

  // The "app.quit" action, its key and the two signals all end in exit_request(), so the core
  // hears of the exit whichever way it comes.
  void setup_quit() {
    gobject<GSimpleAction> quit(g_simple_action_new("quit", nullptr));
    g_signal_connect(quit.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<GtkBackend*>(self)->exit_request();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(quit.get()));
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(app_.get(), "app.quit", accels);
    for (int sig : {SIGTERM, SIGINT}) {
      // GLib calls this from the main loop and not inside the signal handler, so ordinary code may
      // run here. G_SOURCE_CONTINUE keeps the watch for a repeated signal.
      g_unix_signal_add(
          sig,
          +[](gpointer self) -> gboolean {
            static_cast<GtkBackend*>(self)->exit_request();
            return G_SOURCE_CONTINUE;
          },
          this);
    }
  }

  void setup_web_context() {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    // Marking the schemes secure gives the pages a secure context and avoids mixed-content
    // blocking. CORS lets a page of one origin call the bridge's scheme and read its answer.
    for (auto scheme : {kLocalScheme, kBridgeScheme}) {
      std::string s(scheme);
      webkit_security_manager_register_uri_scheme_as_secure(sec, s.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, s.c_str());
    }
    webkit_web_context_register_uri_scheme(
        ctx, std::string(kLocalScheme).c_str(),
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkBackend*>(self)->serve_page(r); }, this,
        nullptr);
    webkit_web_context_register_uri_scheme(
        ctx, std::string(kBridgeScheme).c_str(),
        +[](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkBackend*>(self)->serve_call(r); }, this,
        nullptr);
  }

  void activate() {
    if (ready_) {
      // Launched again: bring the running application forward.
      present_main();
      return;
    }
    // Set before core_.ready(), so an activation that arrives during start-up presents a window
    // instead of starting twice.
    ready_ = true;
    if (!icon_.empty()) {
      // The stream borrows icon_'s bytes without copying them, which works because icon_ outlives
      // it. An image that does not decode leaves the default icon unset. This comes before
      // ready(), so windows created there get the icon.
      gobject<GInputStream> in(
          g_memory_input_stream_new_from_data(icon_.data(), static_cast<gssize>(icon_.size()), nullptr));
      if (gobject<GdkPixbuf> pb(gdk_pixbuf_new_from_stream(in.get(), nullptr, nullptr)); pb)
        gtk_window_set_default_icon(pb.get());
    }
    core_.ready();
  }

  void opened(GFile** files, gint n) {
    // Remembered before activate() sets ready_; GApplication sends "open" in place of "activate"
    // when URLs are given.
    bool first = !ready_;
    activate();
    if (first) return;  // a cold start with a URL only launches the app
    nlohmann::json urls = nlohmann::json::array();
    for (gint i = 0; i < n; ++i) {
      gchars uri(g_file_get_uri(files[i]));
      std::string u = uri ? uri.get() : "";
      // The colon is part of the match, so scheme "my" accepts "my:1" but not "myx:1". URLs with
      // other schemes are dropped, and the main window is still presented.
      for (auto& scheme : core_.manifest.deep_link_schemes)
        if (u.starts_with(scheme + ":")) urls.push_back(u);
    }
    if (!urls.empty()) (void)App(core_.shared_from_this()).emit("deep-link://new-url", urls);
    present_main();
  }

  // The main window, shown again if it was hidden (Linux has no dock to bring back a window
  // that "Hide" took away, so launching again does it); but while a window stands in for it
  // (an update is running), that window.
  void present_main() {
    for (auto& [label, v] : views_)
      if (v.stands_in_for_main && gtk_widget_get_visible(GTK_WIDGET(v.window))) {
        gtk_window_present(v.window);
        return;
      }
    const std::string main = core_.manifest.windows.empty() ? "" : core_.manifest.windows.front().label;
    if (auto it = views_.find(main); it != views_.end()) {
      gtk_widget_show(GTK_WIDGET(it->second.window));
      gtk_window_present(it->second.window);
      return;
    }
    // With the main window closed, the first visible window in label order is used; if there is
    // none, nothing happens.
    for (auto& [label, v] : views_)
      if (gtk_widget_get_visible(GTK_WIDGET(v.window))) {
        gtk_window_present(v.window);
        return;
      }
  }

  // The core is told before the loop is asked to end, so its handlers still run with the windows
  // in place.
  void exit_request() {
    core_.run_event(RunEvent::ExitRequested);  // never vetoed
    quit(0);
  }

  void event_of(GtkWidget* w, WindowEvent ev) {
    auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(w), "kv-label"));
    if (label) core_.window_event(*label, ev);
  }

  void destroyed(GtkWidget* w) {
    auto* lp = static_cast<std::string*>(g_object_get_data(G_OBJECT(w), "kv-label"));
    if (!lp) return;
    // Copied, because the original belongs to the window that is being destroyed.
    std::string label = *lp;
    if (auto it = views_.find(label); it != views_.end()) {
      // The view pointer is read from the entry, so labels_ is cleaned before views_. Both are
      // done before the core hears of it, so a handler finds the label free and may open a window
      // under it again.
      labels_.erase(it->second.view);
      views_.erase(it);
    }
    core_.window_event(label, WindowEvent::Destroyed);
  }

  static void finish(WebKitURISchemeRequest* r, int status, const char* mime, std::string body,
                     const char* allow_origin) {
    // The bytes own the body's text; the stream keeps them until the engine has read it.
    auto* heap = new std::string(std::move(body));
    // Taken now, because the string belongs to the GBytes from the next statement on.
    const auto size = heap->size();
    gbytes bytes(g_bytes_new_with_free_func(
        heap->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
    gobject<GInputStream> in(g_memory_input_stream_new_from_bytes(bytes.get()));
    gobject<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(in.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(resp.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp.get(), mime);
    soup_headers h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    // serve_page() passes null and sends no such header; serve_call() needs it so that the calling
    // page may read the answer.
    if (allow_origin) soup_message_headers_append(h.get(), "Access-Control-Allow-Origin", allow_origin);
    soup_message_headers_append(h.get(), "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp.get(), h.release());  // takes ownership
    webkit_uri_scheme_request_finish_with_response(r, resp.get());
  }

  // Paths are looked up exactly in the core's table and no file is opened. "/" and an empty path
  // mean "/index.html"; an unknown path gets a 404.
  void serve_page(WebKitURISchemeRequest* r) {
    const char* path = webkit_uri_scheme_request_get_path(r);
    std::string p = path && *path ? path : "/";
    if (p == "/") p = "/index.html";
    auto it = core_.pages.find(p);
    if (it == core_.pages.end()) {
      finish(r, 404, "text/plain", "not found", nullptr);
      return;
    }
    finish(r, 200, it->second.mime.c_str(), std::string(it->second.body), nullptr);
  }

  // The label comes from the view that sent the request, not from anything the page wrote. A view
  // that is not in labels_ gives an empty label, which is passed on to handle_call().
  void serve_call(WebKitURISchemeRequest* r) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(r);
    auto lit = labels_.find(view);
    std::string label = lit == labels_.end() ? std::string() : lit->second;
    std::optional<std::string> origin;
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(r)) {
      if (const char* o = soup_message_headers_get_one(h, "Origin")) origin = o;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(r);
    std::string allow = origin.value_or("*");
    // The status is 200 so that the page's script can read the error from the JSON body.
    if (!method || std::string_view(method) != "POST") {
      finish(r, 200, "application/json", R"({"ok":false,"error":"calls must be POST"})", allow.c_str());
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(r);
    // "/save%20all" becomes "save all". An invalid escape makes GLib return null, which turns into
    // an empty command.
    gchars cmd(g_uri_unescape_string(path && *path == '/' ? path + 1 : (path ? path : ""), nullptr));
    std::string command = cmd ? cmd.get() : "";
    // The body stream is ours to release (transfer full); dropping it leaked one per call.
    gobject<GInputStream> body_in(webkit_uri_scheme_request_get_http_body(r));
    std::string body = read_stream(body_in.get());
    std::optional<std::string_view> ov;
    // This view points into origin, which therefore has to stay alive and unchanged until
    // handle_call() returns.
    if (origin) ov = *origin;
    // The request object must outlive a handler that restarts the process; it does.
    auto reply = handle_call(core_, label, ov, command, body);
    finish(r, reply.status, "application/json", std::move(reply.body), allow.c_str());
  }

  AppCore& core_;
  // The icon's encoded bytes, as given to backend_factory(); empty means that no default icon is
  // set.
  std::string icon_;
  gobject<GtkApplication> app_;
  std::vector<std::string> argv_;
  std::map<std::string, Views> views_;
  std::map<WebKitWebView*, std::string> labels_;
  bool ready_ = false;
  // Negative until quit() is first called.
  int quit_code_ = -1;
  // Declared last and so destroyed first, while the views_ that its callback looks into still
  // exist.
  Trays trays_{core_, [this] { return main_menu_target(); }};
};

}  // namespace

// The icon is copied into the factory, as the caller's view may be gone when the factory runs.
// gtk_init_check() reports a missing display, where gtk_init() would end the process, so the
// caller gets an error it can handle.
BackendFactory backend_factory(std::string_view icon_png) {
  return [icon = std::string(icon_png)](AppCore& core) -> Result<std::unique_ptr<Backend>> {
    if (!gtk_init_check(nullptr, nullptr)) return fail("no display is available");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(core, icon));
  };
}

}  // namespace shell::gtk
