/*
 * Gives tests a shell::App without real windows: app_thu puts a recording backend under a core and
 * announces "main", and the test then drives the core and reads the backend's Log. The Log is
 * shared, so it stays readable after the backend has moved into the core. Most other fields choose
 * what the backend answers; app_thu hands out only the Log, so a test that needs those fields
 * builds its own backend.
 */
#pragma once
// A window system stand-in for unit tests: records what the core asks of it.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/app_core.hpp"

namespace kv_test {

struct GiaLapBackend : shell::Backend {
  struct Log {
    std::mutex mu;
    std::vector<std::string> evals;  // "label: script"
    std::vector<std::string> ops;    // "hide main", "create cap-nhat", ...
    // Stays -1 until quit is called, which tells "not ended" from an exit with code 0.
    int quit_code = -1;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // The attempt is logged even when creation is refused, so a "create" entry does not prove
  // success.
  bool fail_create = false;
  std::map<std::string, shell::WindowInfo> infos;  // what window_info answers
  std::vector<shell::MonitorInfo> screens;
  std::string tray_error;  // what tray_update answers; "" shows the icon
  std::string bar_refused;  // the window whose set_window_menu fails

  // Runs the work at once on the calling thread, so no event loop is needed. It holds no lock,
  // because f may call methods that take mu, and std::mutex can't be locked twice by one thread.
  void dispatch(std::function<void()> f) override { f(); }
  bool create_window(const shell::WindowSettings& s) override {
    std::lock_guard lk(log->mu);
    log->ops.push_back("create " + s.label);
    return !fail_create;
  }
  void window_op(const std::string& label, shell::WindowOp op) override {
    // Indexed by the enum's value, so the order must match shell::WindowOp.
    static const char* names[] = {"hide", "show", "focus", "close"};
    std::lock_guard lk(log->mu);
    log->ops.push_back(std::string(names[static_cast<int>(op)]) + " " + label);
  }
  void eval(const std::string& label, const std::string& script) override {
    std::lock_guard lk(log->mu);
    log->evals.push_back(label + ": " + script);
  }
  std::optional<shell::WindowInfo> window_info(const std::string& label, bool frame) override {
    if (!infos.contains(label)) return std::nullopt;
    // A copy, so blanking the fields below leaves the stored answer whole for a later call with
    // frame set.
    shell::WindowInfo i = infos.at(label);
    if (!frame) {
      // As the real backend: what costs round trips is left out unless asked for.
      i.inner_position = i.outer_position = {};
      i.outer_size = {};
      i.monitor.reset();
    }
    return i;
  }
  std::vector<shell::MonitorInfo> monitors() override { return screens; }
  shell::Status page_action(const std::string& label, shell::PageAction a) override {
    // The order must match shell::PageAction.
    static const char* names[] = {"toggle-maximize", "start-dragging", "toggle-devtools"};
    std::lock_guard lk(log->mu);
    log->ops.push_back(std::string(names[static_cast<int>(a)]) + " " + label);
    return {};
  }
  shell::Status tray_update(std::shared_ptr<shell::TrayIcon> t) override {
    std::lock_guard lk(log->mu);
    log->ops.push_back("tray-update " + t->id);
    if (!tray_error.empty()) return shell::fail(tray_error);
    return {};
  }
  void tray_remove(const std::string& id) override {
    std::lock_guard lk(log->mu);
    log->ops.push_back("tray-remove " + id);
  }
  shell::Status popup_menu(const std::string& label, std::shared_ptr<shell::MenuNode> m,
                           std::optional<shell::Point> at) override {
    std::lock_guard lk(log->mu);
    log->ops.push_back("popup " + label + " " + std::to_string(m->rid) +
                       (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) : ""));
    return {};
  }
  shell::Status set_window_menu(const std::string& label, std::shared_ptr<shell::MenuNode> m) override {
    std::lock_guard lk(log->mu);
    // A refused bar leaves no entry in ops, unlike a refused tray update, which is logged first.
    if (label == bar_refused) return shell::fail("the bar cannot be drawn");
    log->ops.push_back("bar " + label + " " + (m ? std::to_string(m->rid) : "none"));
    return {};
  }
  void menus_changed() override {
    std::lock_guard lk(log->mu);
    log->ops.push_back("menus-changed");
  }
  int run() override { return 0; }
  void quit(int code) override { log->quit_code = code; }
};

// A minimal manifest good enough for app-level logic.
inline shell::Manifest manifest_thu() {
  shell::Manifest m;
  m.product_name = "Kestrova";
  m.version = "0.1.26";
  m.identifier = "vn.norvale.pms";
  m.windows.push_back({.label = "main", .url = "http://127.0.0.1:1/", .title = "Kestrova"});
  return m;
}

// An app whose executable path is exe (so "node" is looked up beside it).
inline shell::App app_thu(std::filesystem::path exe, std::shared_ptr<GiaLapBackend::Log>* log = nullptr,
                          shell::Manifest m = manifest_thu()) {
  // The Log pointer has to be taken before the backend is moved into the core.
  auto be = std::make_unique<GiaLapBackend>();
  if (log) *log = be->log;
  auto core = shell::make_core(std::move(m), std::move(be), std::move(exe));
  // The fake create_window only logs and announces nothing, so the core is told here that "main"
  // exists.
  core->window_created("main");
  return shell::App(core);
}

template <class T>
void dang_ky(shell::App& app, std::shared_ptr<T> v) {
  // Keyed by the static type T: a second object of the same type replaces the first.
  app.core()->states[typeid(T)] = std::move(v);
}

}  // namespace kv_test
