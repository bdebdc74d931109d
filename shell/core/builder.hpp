#pragma once
// Assembles an application: components, state, handlers, then the manifest.
#include <map>
#include <memory>

#include "app_core.hpp"

namespace shell {

using BackendFactory = std::function<Result<std::unique_ptr<Backend>>(detail::AppCore&)>;

class Application {
 public:
  explicit Application(std::shared_ptr<detail::AppCore> c) : core_(std::move(c)) {}
  App handle() const { return App(core_); }
  // Runs the event loop on this thread; returns the exit code.
  int run(RunCallback on_event);

 private:
  std::shared_ptr<detail::AppCore> core_;
};

class Builder {
 public:
  Builder& component(Component c);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_[typeid(T)] = std::move(value);
    return *this;
  }
  // An event only native code sends: pages may listen to it but not emit it.
  Builder& reserve_event(std::string name);
  Builder& invoke_handler(CommandHandler h);
  Builder& setup(SetupHook h);
  Builder& on_window_event(WindowListener l);
  // The window shows this local page while its start address cannot be reached,
  // and goes back by itself once it can.
  Builder& fallback_page(std::string window, recovery::Fallback f);

  Result<Application> build(std::string_view manifest_json, std::map<std::string, LocalPage> pages,
                            const BackendFactory& make_backend);

 private:
  std::vector<Component> components_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler handler_;
  SetupHook setup_;
  std::vector<WindowListener> listeners_;
  std::map<std::string, recovery::Fallback> fallbacks_;
  std::vector<std::string> reserved_events_;
};

}  // namespace shell
