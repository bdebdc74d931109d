#include "app.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app_core.hpp"
#include "builder.hpp"
#include "modules/menu.hpp"
#include "process.hpp"

namespace shell {

using detail::AppCore;

namespace {

// Replaces the process image, so no destructors run and the pid stays the same. The Exit event is
// therefore sent first. The new process gets only the executable path as its argument list;
// arguments of the present launch are not passed on.
void restart_now(AppCore& core) {
  core.run_event(RunEvent::Exit);
  std::string exe = core.exe_path.string();
  char* argv[] = {exe.data(), nullptr};
  ::execv(exe.c_str(), argv);
  std::_Exit(1);  // the new image could not start; nothing sane is left to run
}

}  // namespace

// ---- AppCore ----------------------------------------------------------------

namespace {

// Application events reach pages only once one has registered for them.
void app_event(AppCore& core, std::string_view name, const json& payload) {
  if (core.events.ids(name).empty()) return;
  (void)App(core.shared_from_this()).emit(name, payload);
}

}  // namespace

// The lock covers only the insert. On the main thread an emitted event is delivered at once, and
// send() takes windows_mu again, which would deadlock if it were still held here. The label goes
// in first so that the new window counts among the event's targets.
void AppCore::window_created(const std::string& label) {
  {
    std::lock_guard lk(windows_mu);
    windows.insert(label);
  }
  if (app_menu && modules::app_menu_reaches(*this, label, app_menu_origin))
    (void)backend->set_window_menu(label, app_menu);
  app_event(*this, "app://window-created", {{"label", label}});
}

void AppCore::window_event(const std::string& label, WindowEvent ev) {
  // This bookkeeping comes before the exit_sent test, so labels are dropped even during shutdown.
  // It also precedes the listeners: by the time they hear Destroyed, App::window() no longer finds
  // the label.
  if (ev == WindowEvent::Destroyed) {
    {
      std::lock_guard lk(windows_mu);
      windows.erase(label);
      window_menus.erase(label);
    }
    events.drop_page(label);
  }
  if (exit_sent) return;  // the loop is over; nothing may act on windows any more
  App app(shared_from_this());
  for (auto& l : window_listeners) l(Window(app.core(), label), ev);
  // Only these three events are passed on to pages; Unfocused, Resized and Moved end with the
  // native listeners above.
  switch (ev) {
    case WindowEvent::CloseRequested:
      app_event(*this, "app://window-close-requested", {{"label", label}});
      break;
    case WindowEvent::Destroyed:
      app_event(*this, "app://window-destroyed", {{"label", label}});
      break;
    case WindowEvent::Focused:
      app_event(*this, "app://window-focused", {{"label", label}});
      break;
    default:
      break;
  }
}

// The window stays but its document is new, so the registrations made under this label are dropped
// just as when the window is destroyed.
void AppCore::page_committed(const std::string& label) {
  events.drop_page(label);
}

void AppCore::run_event(RunEvent ev) {
  // exchange returns the previous value, so the first Exit passes and later ones stop here. Both
  // Application::run and restart_now send Exit, and the callback still sees it once.
  if (ev == RunEvent::Exit && exit_sent.exchange(true)) return;
  if (ev == RunEvent::ExitRequested) app_event(*this, "app://exit-requested", nullptr);
  if (run_callback) run_callback(App(shared_from_this()), ev);
}

void AppCore::menu_activated(const std::shared_ptr<MenuNode>& item) {
  if (exit_sent || !item) return;
  // The mark is flipped before the event goes out, so a native listener that looks at the item
  // finds its new state.
  if (item->kind == MenuKind::Check) item->checked = !item->checked;
  (void)App(shared_from_this()).emit("menu://activated", {{"id", item->id}});
}

void AppCore::tray_clicked(const std::string& id, std::string_view button, Point position) {
  if (exit_sent) return;
  (void)App(shared_from_this())
      .emit("tray://click", {{"id", id}, {"button", button}, {"position", {{"x", position.x}, {"y", position.y}}}});
}

void AppCore::ready() {
  for (std::size_t i = 0; i < manifest.windows.size(); ++i) {
    WindowSettings w = manifest.windows[i];
    if (i == 0 && hidden_launch) w.visible = false;
    if (backend->create_window(w)) window_created(w.label);
  }
  run_event(RunEvent::Ready);
  if (setup) {
    if (auto r = setup(App(shared_from_this())); !r) {
      std::fprintf(stderr, "setup failed: %s\n", r.error().c_str());
      backend->quit(1);
    }
  }
}

// The core has to be owned by a shared_ptr because its methods call shared_from_this(). The
// backend may be null at this point: Builder::build sets it later, since the factory itself needs
// the core.
std::shared_ptr<AppCore> make_core(Manifest m, std::unique_ptr<Backend> backend, std::filesystem::path exe_path) {
  auto c = std::make_shared<AppCore>();
  c->manifest = std::move(m);
  c->backend = std::move(backend);
  c->exe_path = std::move(exe_path);
  return c;
}

// ---- Window -----------------------------------------------------------------

namespace {
// Core and label are captured by value, so the operation can still run after the Window handle
// that asked for it is gone.
void window_op(const std::shared_ptr<AppCore>& core, const std::string& label, WindowOp op) {
  App(core).dispatch([core, label, op] { core->backend->window_op(label, op); });
}
}  // namespace

void Window::hide() const {
  window_op(core_, label_, WindowOp::Hide);
}
void Window::show() const {
  window_op(core_, label_, WindowOp::Show);
}
void Window::focus() const {
  window_op(core_, label_, WindowOp::Focus);
}
void Window::close() const {
  window_op(core_, label_, WindowOp::Close);
}
void Window::eval(std::string script) const {
  auto core = core_;
  auto label = label_;
  App(core).dispatch([core, label, s = std::move(script)] { core->backend->eval(label, s); });
}

// ---- App --------------------------------------------------------------------

const Manifest& App::manifest() const {
  return core_->manifest;
}

// The lookup is by exact type: state stored under a derived type is not found through its base. No
// lock is taken, so states must not change once other threads can read them.
void* App::state_ptr(std::type_index t) const {
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second.get();
}

std::optional<Window> App::window(std::string_view label) const {
  std::lock_guard lk(core_->windows_mu);
  if (!core_->windows.contains(std::string(label))) return std::nullopt;
  return Window(core_, std::string(label));
}

Result<Window> App::create_window(const WindowSettings& s) const {
  {
    // The lock must be released before make() runs, because window_created takes it again.
    std::lock_guard lk(core_->windows_mu);
    if (core_->windows.contains(s.label)) return fail("a window labelled \"" + s.label + "\" already exists");
  }
  auto make = [core = core_, s]() -> Result<Window> {
    if (!core->backend->create_window(s)) return fail("the window \"" + s.label + "\" could not be created");
    core->window_created(s.label);
    return Window(core, s.label);
  };
  // On the main thread the work must run directly; waiting for the queue would block the very
  // thread that empties it.
  if (on_main_thread()) return make();
  // std::function needs a copyable callable and a promise can only be moved, hence the shared_ptr.
  // It also keeps the promise alive if the wait below times out; a timeout does not cancel the
  // queued creation, which may still happen later.
  auto done = std::make_shared<std::promise<Result<Window>>>();
  auto fut = done->get_future();
  dispatch([make, done] { done->set_value(make()); });
  // The main loop may already be gone at exit; do not wait for ever then.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return fail("the main thread did not answer");
  return fut.get();
}

namespace {

// Name and payload are written as JSON, so quotes in them cannot end the script's string. Event
// "a" with {"id":1} gives __kvPhat("a", {"id":1}), and the leading test makes a page without that
// function ignore it. Invalid UTF-8 in the payload is replaced, where the default would throw.
std::string event_script(std::string_view event, const json& payload) {
  return "window.__kvPhat && window.__kvPhat(" + json(std::string(event)).dump() + ", " +
         payload.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

// target empty: every window. Pages first, then native listeners, all on the main thread.
void send(const std::shared_ptr<AppCore>& core, std::string event, std::string target, json payload) {
  App(core).dispatch([core, event = std::move(event), target = std::move(target), payload = std::move(payload)] {
    std::vector<std::string> labels;
    {
      // The labels are copied so that the lock is free during delivery; a native listener may call
      // App::window(), which takes the same lock.
      std::lock_guard lk(core->windows_mu);
      labels.assign(core->windows.begin(), core->windows.end());
    }
    const std::string script = event_script(event, payload);
    for (auto& l : labels)
      if (target.empty() || l == target) core->backend->eval(l, script);
    for (auto& fn : core->events.native_hearers(event, target)) fn(payload);
  });
}

}  // namespace

// Success means only that the event was handed over. From another thread it may not have been
// delivered yet.
Status App::emit(std::string_view event, const json& payload) const {
  send(core_, std::string(event), {}, payload);
  return {};
}

Status App::emit_to(std::string_view window, std::string_view event, const json& payload) const {
  // An empty target means every window to send(), so it is refused here rather than turning into a
  // broadcast.
  if (window.empty()) return fail("the target window is empty");
  send(core_, std::string(event), std::string(window), payload);
  return {};
}

std::uint64_t App::listen(std::string event, std::function<void(const json&)> fn, std::string target) const {
  return core_->events.listen(std::move(event), std::move(target), std::move(fn));
}

void App::unlisten(std::uint64_t id) const {
  core_->events.unlisten(id);
}

Result<std::filesystem::path> App::data_dir() const {
  namespace fs = std::filesystem;
#ifdef __APPLE__
  const char* mac_home = std::getenv("HOME");
  if (mac_home && *mac_home) return fs::path(mac_home) / "Library/Application Support" / manifest().identifier;
  return fail("no home directory is known");
#endif
  // A relative XDG_DATA_HOME is ignored: with "data" there and HOME=/home/u the result is
  // /home/u/.local/share/ plus the identifier. The path is only put together; no directory is
  // created.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / manifest().identifier;
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".local/share" / manifest().identifier;
  return fail("no home directory is known");
}

Result<std::filesystem::path> App::resource_dir() const {
  if (core_->exe_path.empty()) return fail("the executable's path is unknown");
  auto dir = core_->exe_path.parent_path();
  if (dir.empty()) return fail("the executable's path has no directory");
  // The path is worked out as text, without looking at the disk: /opt/K/Contents/MacOS/app gives
  // /opt/K/Contents/Resources, whether or not it exists.
  return (dir / ".." / "Resources").lexically_normal();
}

Result<std::filesystem::path> App::executable_path() const {
  if (core_->exe_path.empty())
    return fail(core_->exe_path_error.empty() ? "the executable's path is unknown" : core_->exe_path_error);
  return core_->exe_path;
}

// A call from the main thread finishes before dispatch returns and runs ahead of anything still
// queued. Callers must therefore not hold a lock that f needs.
void App::dispatch(std::function<void()> f) const {
  if (on_main_thread()) {
    f();
    return;
  }
  core_->backend->dispatch(std::move(f));
}

bool App::on_main_thread() const {
  return std::this_thread::get_id() == core_->main_thread;
}

void App::exit(int code) const {
  auto core = core_;
  dispatch([core, code] { core->backend->quit(code); });
}

void App::restart() const {
  // The flag is set first so that, if the loop ends before the queued restart runs,
  // Application::run still carries it out. A caller on another thread then sleeps until the
  // process is replaced, as this function may not return.
  core_->restart_requested = true;
  if (on_main_thread()) restart_now(*core_);
  auto core = core_;
  core_->backend->dispatch([core] { restart_now(*core); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// ---- Builder / Application --------------------------------------------------

Builder& Builder::component(Component c) {
  components_.push_back(c);
  return *this;
}
Builder& Builder::reserve_event(std::string name) {
  reserved_events_.push_back(std::move(name));
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler h) {
  handler_ = std::move(h);
  return *this;
}
Builder& Builder::setup(SetupHook h) {
  setup_ = std::move(h);
  return *this;
}
Builder& Builder::on_window_event(WindowListener l) {
  listeners_.push_back(std::move(l));
  return *this;
}
Builder& Builder::fallback_page(std::string window, recovery::Fallback f) {
  // A second call for the same window replaces its earlier fallback.
  fallbacks_[std::move(window)] = std::move(f);
  return *this;
}

Result<Application> Builder::build(std::string_view manifest_json, std::map<std::string, LocalPage> pages,
                                   const BackendFactory& make_backend) {
  auto m = parse_manifest(manifest_json);
  if (!m) return std::unexpected(m.error());
  auto exe = running_executable();
  auto core = make_core(std::move(*m), nullptr, exe ? *exe : std::filesystem::path());
  // An unknown executable path does not fail the build; the reason is kept and given out later by
  // executable_path().
  if (!exe) core->exe_path_error = exe.error();
  core->components = components_;
  core->states = states_;
  core->command_handler = handler_;
  core->setup = setup_;
  core->window_listeners = listeners_;
  core->pages = std::move(pages);
  core->fallbacks = fallbacks_;
  core->reserved_events = reserved_events_;
  // The factory runs last because it is handed the core, which by now holds everything but the
  // backend.
  auto be = make_backend(*core);
  if (!be) return std::unexpected(be.error());
  core->backend = std::move(*be);
  return Application(core);
}

int Application::run(RunCallback on_event) {
  // The callback must be in place before the loop starts, since events such as Ready are sent
  // while it runs.
  core_->run_callback = std::move(on_event);
  int code = core_->backend->run();
  core_->run_event(RunEvent::Exit);
  if (core_->restart_requested) restart_now(*core_);
  return code;
}

}  // namespace shell
