#pragma once
// The application handle and everything the app's own code reaches through it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>

#include "manifest.hpp"
#include "result.hpp"

namespace shell {

using json = nlohmann::json;

enum class RunEvent { Ready, ExitRequested, Exit };
enum class WindowEvent { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

struct Invocation {
  std::string command;
  json args;           // always an object
  std::string window;  // label of the calling window
  std::string origin;  // of the calling frame
};

// nullopt: not handled (the bridge refuses it as unknown). An error text refuses
// the call; a json value answers it.
using Answer = std::expected<json, std::string>;

class Backend;
namespace detail {
struct AppCore;
}

class App;

// A window found by label. Operations hop to the main thread and never wait;
// they do nothing once the window is gone.
class Window {
 public:
  const std::string& label() const { return label_; }
  void hide() const;
  void show() const;
  void focus() const;
  void close() const;
  void eval(std::string script) const;
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  friend class App;
  friend struct detail::AppCore;
  Window(std::shared_ptr<detail::AppCore> c, std::string label) : core_(std::move(c)), label_(std::move(label)) {}
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppCore> c) : core_(std::move(c)) {}

  const Manifest& manifest() const;
  const std::string& version() const { return manifest().version; }
  const std::string& name() const { return manifest().product_name; }

  // Managed state, registered once at build time; nullptr when none of that type.
  template <class T>
  T* state() const {
    return static_cast<T*>(state_ptr(typeid(T)));
  }

  std::optional<Window> window(std::string_view label) const;
  // Safe from any thread; from another thread it waits for the main thread.
  Result<Window> create_window(const WindowSettings& settings) const;

  // Sends an event to the pages of all windows and to native listeners.
  Status emit(std::string_view event, const json& payload) const;
  // Sends an event to the pages of one window and to native listeners of that
  // target (and those of every target).
  Status emit_to(std::string_view window, std::string_view event, const json& payload) const;
  // Native listeners run on the main thread. target empty: hears every target.
  std::uint64_t listen(std::string event, std::function<void(const json&)> fn, std::string target = {}) const;
  void unlisten(std::uint64_t id) const;

  // Per-user data directory for the bundle identifier.
  Result<std::filesystem::path> data_dir() const;
  // The bundle's resource directory: "../Resources" from the executable's directory.
  Result<std::filesystem::path> resource_dir() const;
  // The executable as launched, links not resolved.
  Result<std::filesystem::path> executable_path() const;

  // Runs f on the main thread (at once when already there).
  void dispatch(std::function<void()> f) const;
  bool on_main_thread() const;

  // Ends the event loop with this code; the final exit event still runs.
  void exit(int code) const;
  // Orderly exit, then the executable starts afresh. Does not return.
  [[noreturn]] void restart() const;

  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

 private:
  void* state_ptr(std::type_index t) const;
  std::shared_ptr<detail::AppCore> core_;
};

}  // namespace shell
