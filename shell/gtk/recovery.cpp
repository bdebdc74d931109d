#include "recovery.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

namespace shell::gtk {

namespace {

constexpr char kKey[] = "kv-recovery";

class Watcher {
 public:
  Watcher(WebKitWebView* view, RecoverySettings s) : view_(view), s_(std::move(s)), rng_(std::random_device{}()) {}

  ~Watcher() {
    stop_timer(retry_timer_);
    stop_timer(limit_timer_);
    stop_timer(tick_timer_);
  }

  static Watcher* of(gpointer view) { return static_cast<Watcher*>(g_object_get_data(G_OBJECT(view), kKey)); }

  void load_changed(WebKitLoadEvent e) {
    switch (e) {
      case WEBKIT_LOAD_STARTED: {
        const char* uri = webkit_web_view_get_uri(view_);
        home_load_ = recovery::same_address(uri ? uri : "", s_.home);
        stop_timer(limit_timer_);

        if (home_load_ && s_.fallback) {
          limit_timer_ =
              g_timeout_add(static_cast<guint>(s_.fallback->response_limit.count()), &Watcher::limit_hit, this);
        }
        break;
      }
      case WEBKIT_LOAD_COMMITTED: {
        stop_timer(limit_timer_);
        const char* uri = webkit_web_view_get_uri(view_);
        fallback_shown_ = !s_.fallback_url.empty() && recovery::same_address(uri ? uri : "", s_.fallback_url);
        if (home_load_) arrived();
        home_load_ = false;
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        tell_page();
        break;
      default:
        break;
    }
  }

  // true: handled here, the engine shows no error page of its own.
  bool load_failed(const GError* err) {
    stop_timer(limit_timer_);
    if (!s_.fallback) return false;
    bool home = std::exchange(home_load_, false);
    if (home && err && recovery::is_network_failure(g_quark_to_string(err->domain), err->code)) {
      unreachable();
      return true;
    }
    if (attempt_) {
      // A retry stopped for another reason: the fallback page stays.
      attempt_ = false;
      schedule_retry();
      return true;
    }
    return false;
  }

  void process_ended(WebKitWebProcessTerminationReason reason) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    stop_timer(limit_timer_);
    stop_timer(retry_timer_);
    home_load_ = attempt_ = false;
    offline_ = false;  // the view shows nothing now
    bool at_once = crashes_.record(recovery::Clock::now());
    if (s_.fallback) {
      if (at_once) {
        load(s_.home);
      } else {
        // A page that keeps ending its process waits for the back-off like an unreachable server.
        show_fallback();
        schedule_retry();
      }
      return;
    }
    if (at_once) {
      reload();
    } else {
      schedule_retry();
    }
  }

  // The fallback page's link to the start address: the same try as the timer's, which keeps
  // the fallback page on screen until the start address commits (a navigation the page makes
  // itself would drop it for a blank view when it fails). true: handled here.
  bool link_followed(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !offline_ || !fallback_shown_) return false;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = webkit_navigation_action_get_request(a);
    const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
    if (!webkit_navigation_action_is_user_gesture(a) || !uri || !recovery::same_address(uri, s_.home)) return false;
    webkit_policy_decision_ignore(d);
    try_now();
    return true;
  }

  // Focus came back, or the network did: try now rather than at the next tick.
  void try_now() {
    if (!s_.fallback || !offline_ || attempt_) return;
    stop_timer(retry_timer_);
    attempt_ = true;
    tell_page();
    // The fallback page stays on screen until the new document commits.
    webkit_web_view_load_uri(view_, s_.home.c_str());
  }

 private:
  void arrived() {
    offline_ = attempt_ = false;
    stop_timer(retry_timer_);
    // While the process keeps ending, the next fall keeps its longer wait.
    if (!crashes_.over(recovery::Clock::now())) backoff_.reset();
  }

  void unreachable() {
    attempt_ = false;
    if (!offline_) show_fallback();
    schedule_retry();
  }

  void show_fallback() {
    offline_ = true;
    load(s_.fallback_url);
    if (!tick_timer_) tick_timer_ = g_timeout_add(1000, &Watcher::tick, this);
  }

  // The fallback page's count of seconds to the next try, and its link to try now. Only
  // into the fallback page's own document: never into a page of the start address.
  void tell_page() {
    if (!offline_ || !fallback_shown_) return;
    std::optional<std::chrono::milliseconds> left;
    if (!attempt_ && retry_timer_) {
      left = std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - recovery::Clock::now()));
    }
    auto js = recovery::retry_status_script(left, s_.home);
    webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  static gboolean tick(gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    if (!w->offline_) {
      w->tick_timer_ = 0;
      return G_SOURCE_REMOVE;
    }
    w->tell_page();
    return G_SOURCE_CONTINUE;
  }

  void load(const std::string& url) {
    if (s_.hold_scripts) s_.hold_scripts();
    webkit_web_view_load_uri(view_, url.c_str());
  }

  // The window's own page again; scripts sent to it meanwhile wait for it.
  void reload() { load(s_.home); }

  void schedule_retry() {
    stop_timer(retry_timer_);
    auto d = backoff_.next(std::uniform_real_distribution<double>(0.0, 1.0)(rng_));
    retry_timer_ = g_timeout_add(static_cast<guint>(d.count()), &Watcher::retry_due, this);
    retry_at_ = recovery::Clock::now() + d;
    tell_page();
  }

  static gboolean retry_due(gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    w->retry_timer_ = 0;
    if (w->s_.fallback) {
      w->try_now();
    } else {
      w->reload();
    }
    return G_SOURCE_REMOVE;
  }

  // No answer in time: as unreachable as a refused connection.
  static gboolean limit_hit(gpointer self) {
    auto* w = static_cast<Watcher*>(self);
    w->limit_timer_ = 0;
    if (!std::exchange(w->home_load_, false)) return G_SOURCE_REMOVE;
    // The stop reports a cancelled load, which is no longer a load of home.
    webkit_web_view_stop_loading(w->view_);
    w->unreachable();
    return G_SOURCE_REMOVE;
  }

  static void stop_timer(guint& id) {
    if (id) g_source_remove(id);
    id = 0;
  }

  WebKitWebView* view_;
  RecoverySettings s_;
  std::mt19937 rng_;
  recovery::Backoff backoff_;
  recovery::CrashWindow crashes_;
  guint retry_timer_ = 0;
  guint limit_timer_ = 0;
  guint tick_timer_ = 0;
  recovery::Clock::time_point retry_at_{};  // when retry_timer_ fires
  bool home_load_ = false;                  // a top-level load of the start address is under way
  bool attempt_ = false;                    // that load is a retry from the fallback page
  bool offline_ = false;                    // the fallback page is shown, or on its way
  bool fallback_shown_ = false;             // the committed document is the fallback page
};

}  // namespace

void watch_recovery(GtkWindow* window, WebKitWebView* view, RecoverySettings settings) {
  auto* w = new Watcher(view, std::move(settings));
  g_object_set_data_full(G_OBJECT(view), kKey, w, [](gpointer p) { delete static_cast<Watcher*>(p); });

  // Every handler finds the watcher through the view and is dropped with it.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (auto* w = Watcher::of(v)) w->load_changed(e);
                   }),
                   nullptr);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent, gchar*, GError* err, gpointer) -> gboolean {
                     auto* w = Watcher::of(v);
                     return w && w->load_failed(err);
                   }),
                   nullptr);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) -> gboolean {
        auto* w = Watcher::of(v);
        return w && w->link_followed(d, t);
      }),
      nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer) {
                     if (auto* w = Watcher::of(v)) w->process_ended(r);
                   }),
                   nullptr);
  g_signal_connect_object(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer v) -> gboolean {
                            if (auto* w = Watcher::of(v)) w->try_now();
                            return FALSE;
                          }),
                          view, G_CONNECT_DEFAULT);
  g_signal_connect_object(g_network_monitor_get_default(), "network-changed",
                          G_CALLBACK(+[](GNetworkMonitor*, gboolean available, gpointer v) {
                            if (!available) return;
                            if (auto* w = Watcher::of(v)) w->try_now();
                          }),
                          view, G_CONNECT_DEFAULT);
}

}  // namespace shell::gtk
