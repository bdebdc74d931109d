#pragma once
// One event mechanism for native code and pages: who hears an event sent to all
// windows, or to one window.
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace shell {

using EventFn = std::function<void(const nlohmann::json& payload)>;

// Names are what a page may send: letters, digits and "-/:_", at most 200 of them.
Status check_event_name(std::string_view name);

// Events only the application sends: its shell's own (app://…, menu://…, tray://…,
// deep-link://…) and the names it reserved. A page that emitted them would speak for it.
bool reserved_event(std::string_view name, const std::vector<std::string>& reserved);

class EventBus {
 public:
  struct Listener {
    std::uint64_t id = 0;
    std::string event;
    std::string target;  // a window label; empty: hears every target
    std::string page;    // the listening page's window label; empty for native listeners
    EventFn fn;          // native listeners only
  };

  std::uint64_t listen(std::string event, std::string target, EventFn fn);
  // A page's registration: kept so that native code and the page API agree on ids.
  std::uint64_t listen_page(std::string event, std::string window);
  // False when no such listener was there.
  bool unlisten(std::uint64_t id);
  // A page's removal: only a registration its own window made.
  enum class Removal { Removed, Missing, NotOwn };
  Removal unlisten_page(std::uint64_t id, std::string_view window);
  // The window's page went away (reloaded, navigated, closed): its registrations go with it.
  void drop_page(std::string_view window);

  // Native functions that hear the event; target empty means "sent to all windows".
  std::vector<EventFn> native_hearers(std::string_view event, std::string_view target) const;
  // The ids registered for an event, in order (pages and native).
  std::vector<std::uint64_t> ids(std::string_view event) const;

  // A listener for one target hears events sent to all and to its target;
  // one without a target hears them all.
  static bool hears(const Listener& l, std::string_view event, std::string_view target);

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace shell
