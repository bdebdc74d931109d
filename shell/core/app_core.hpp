#pragma once
// Shared insides of an application; backends and tests use it, app code does not.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <typeindex>
#include <vector>

#include "app.hpp"
#include "backend.hpp"
#include "events.hpp"
#include "recovery.hpp"
#include "resources.hpp"

namespace shell {

enum class Component { ShellCommand, Updater, DeepLink };

using CommandHandler = std::function<std::optional<Answer>(App, const Invocation&)>;
using SetupHook = std::function<Status(App)>;
using WindowListener = std::function<void(Window, WindowEvent)>;
using RunCallback = std::function<void(App, RunEvent)>;

struct LocalPage {
  std::string mime;
  std::string_view body;
};

namespace detail {

struct AppCore : std::enable_shared_from_this<AppCore> {
  Manifest manifest;
  std::vector<Component> components;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  SetupHook setup;
  std::vector<WindowListener> window_listeners;
  RunCallback run_callback;
  std::map<std::string, LocalPage> pages;               // "/index.html" -> content
  std::map<std::string, recovery::Fallback> fallbacks;  // window label -> its page when home is unreachable

  std::unique_ptr<Backend> backend;
  std::thread::id main_thread = std::this_thread::get_id();
  std::filesystem::path exe_path;
  std::string exe_path_error;  // why exe_path is empty

  EventBus events;
  std::vector<std::string> reserved_events;  // beyond the shell's own: see reserved_event
  ResourceTable resources;
  Allowance allowance;

  // Menus shown by the window system; the resource table owns them too.
  std::shared_ptr<MenuNode> app_menu;
  std::string app_menu_origin;  // of the page that set it: it reaches the windows that page may reach
  std::map<std::string, std::shared_ptr<MenuNode>> window_menus;  // label -> its own bar
  std::map<std::string, std::shared_ptr<TrayIcon>> trays;         // tray id -> icon

  std::mutex windows_mu;
  std::set<std::string> windows;  // labels of live windows

  // The session started the application at login without a window: the manifest's first
  // window opens hidden. Set by the window system before the loop is ready.
  bool hidden_launch = false;

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> exit_sent{false};

  // Window-system side calls these on the main thread.
  void window_created(const std::string& label);
  void window_event(const std::string& label, WindowEvent ev);
  // The window's page was replaced by a new document (a reload or a navigation).
  void page_committed(const std::string& label);
  void run_event(RunEvent ev);
  // A menu item was chosen: a check item flips its mark, and the pages hear "menu://activated".
  void menu_activated(const std::shared_ptr<MenuNode>& item);
  // A tray icon was clicked: button "left", "right", "middle"; position on the screen.
  void tray_clicked(const std::string& id, std::string_view button, Point position);
  // The loop is ready: open the manifest's windows, then run the setup hook.
  void ready();
};

}  // namespace detail

// Builds a core around any backend: the GTK one, or a fake in tests.
std::shared_ptr<detail::AppCore> make_core(Manifest m, std::unique_ptr<Backend> backend,
                                           std::filesystem::path exe_path);

// The page API injected at document start into every window's top frame.
std::string page_api_script();
// The shell-command component's script: target="_blank" links go to its open command.
std::string shell_command_script();

}  // namespace shell
