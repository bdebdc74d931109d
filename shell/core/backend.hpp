#pragma once
// What a window system must perform for the core. Every call except dispatch
// is made on the main thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "login/login_item.hpp"
#include "manifest.hpp"
#include "menu.hpp"
#include "resources.hpp"
#include "result.hpp"

namespace shell {

enum class WindowOp { Hide, Show, Focus, Close };
// What a page may do to its own window and webview.
enum class PageAction { ToggleMaximize, StartDragging, ToggleDevtools };

// Physical pixels, in screen coordinates unless said otherwise.
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

struct MonitorInfo {
  std::string name;
  Point position;
  Size size;
  Point work_position;
  Size work_size;
  double scale = 1;
  bool primary = false;
};

struct WindowInfo {
  std::string title;
  double scale = 1;
  Point inner_position, outer_position;
  Size inner_size, outer_size;
  bool fullscreen = false, minimized = false, maximized = false, focused = false, decorated = true, resizable = true,
       maximizable = true, minimizable = true, closable = true, visible = true, enabled = true, always_on_top = false;
  bool dark = false;
  std::optional<MonitorInfo> monitor;  // the one the window is on
};

struct WebviewInfo {
  std::string label, window;
  Point position;  // within its window
  Size size;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void dispatch(std::function<void()> f) = 0;  // any thread
  virtual bool create_window(const WindowSettings& s) = 0;
  virtual void window_op(const std::string& label, WindowOp op) = 0;
  virtual void eval(const std::string& label, const std::string& script) = 0;
  virtual int run() = 0;
  virtual void quit(int code) = 0;

  // Queries for the page modules; a window system that cannot answer says so.
  // frame: also the positions, the outer size and the monitor, which cost the window system round trips.
  virtual std::optional<WindowInfo> window_info(const std::string&, bool /*frame*/) { return std::nullopt; }
  virtual std::vector<MonitorInfo> monitors() { return {}; }
  virtual std::optional<Point> cursor_position() { return std::nullopt; }
  virtual std::vector<WebviewInfo> webviews() { return {}; }
  // PNG or JPEG bytes to RGBA pixels.
  virtual Result<Image> decode_image(const std::string&) { return fail("this window system decodes no images"); }
  virtual Status page_action(const std::string&, PageAction) { return fail("not supported by this window system"); }

  // Menus. The window system reports activations with AppCore::menu_activated.
  // at: in the window's client coordinates; the pointer's position when absent.
  virtual Status popup_menu(const std::string& /*window*/, std::shared_ptr<MenuNode>, std::optional<Point> /*at*/) {
    return fail("this window system shows no menus");
  }
  // The window's menu bar; null removes it.
  virtual Status set_window_menu(const std::string& /*window*/, std::shared_ptr<MenuNode>) {
    return fail("this window system shows no menus");
  }
  // A menu the window system may show changed: redraw the bars and tray menus that hold it.
  virtual void menus_changed() {}

  // Tray icons: shown or updated from the whole state; removed by id. Clicks are
  // reported with AppCore::tray_clicked.
  virtual Status tray_update(std::shared_ptr<TrayIcon>) { return fail("this window system shows no tray icons"); }
  virtual void tray_remove(const std::string& /*id*/) {}

  // The system's service that starts this application at login, made afresh for each
  // call so that nothing of it is cached; null when the window system has none.
  virtual std::unique_ptr<LoginItem> login_item() { return nullptr; }
};

}  // namespace shell
