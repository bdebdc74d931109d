/*
 * Holds one list of listeners, native and page alike, guarded by one mutex and numbered from one
 * counter. A native listener carries a function; a page's registration carries its window label
 * instead and no function. Sending is left to the caller, who asks native_hearers for the
 * functions to run.
 */
#include "events.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

Status check_event_name(std::string_view name) {
  if (name.empty()) return fail("the event name is empty");
  if (name.size() > 200) return fail("the event name is longer than 200 characters");
  // isalnum needs a value in unsigned char range, so the parameter type matters for bytes above
  // 127.
  auto ok = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; };
  if (!std::ranges::all_of(name, ok)) return fail("the event name may hold only letters, digits and - / : _");
  return {};
}

// The shell's schemes match as prefixes, the application's own names only in full.
bool reserved_event(std::string_view name, const std::vector<std::string>& reserved) {
  for (std::string_view scheme : {"app://", "menu://", "tray://", "deep-link://"})
    if (name.starts_with(scheme)) return true;
  return std::ranges::find(reserved, name) != reserved.end();
}

std::uint64_t EventBus::listen(std::string event, std::string target, EventFn fn) {
  std::lock_guard lk(mu_);
  listeners_.push_back({next_, std::move(event), std::move(target), {}, std::move(fn)});
  // The id is stored and the counter advanced under the same lock, so ids are unique; they start
  // at 1.
  return next_++;
}

std::uint64_t EventBus::listen_page(std::string event, std::string window) {
  std::lock_guard lk(mu_);
  // With an empty target, hears() matches this entry for every target.
  listeners_.push_back({next_, std::move(event), {}, std::move(window), {}});
  return next_++;
}

bool EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lk(mu_);
  return std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; }) > 0;
}

EventBus::Removal EventBus::unlisten_page(std::uint64_t id, std::string_view window) {
  std::lock_guard lk(mu_);
  auto it = std::ranges::find_if(listeners_, [id](const Listener& l) { return l.id == id; });
  if (it == listeners_.end()) return Removal::Missing;
  // Native listeners have an empty page, so no window can remove them, not even with an empty
  // label.
  if (it->page.empty() || it->page != window) return Removal::NotOwn;
  listeners_.erase(it);
  return Removal::Removed;
}

void EventBus::drop_page(std::string_view window) {
  std::lock_guard lk(mu_);
  std::erase_if(listeners_, [window](const Listener& l) { return !l.page.empty() && l.page == window; });
}

bool EventBus::hears(const Listener& l, std::string_view event, std::string_view target) {
  if (l.event != event) return false;
  // A listener for "main" hears targets "main" and "", but not "about".
  return l.target.empty() || target.empty() || l.target == target;
}

std::vector<EventFn> EventBus::native_hearers(std::string_view event, std::string_view target) const {
  std::lock_guard lk(mu_);
  // Functions are copied out so that the caller runs them without the lock; a listener may then
  // call listen or unlisten without deadlock.
  std::vector<EventFn> out;
  for (const auto& l : listeners_)
    if (l.fn && hears(l, event, target)) out.push_back(l.fn);
  return out;
}

std::vector<std::uint64_t> EventBus::ids(std::string_view event) const {
  std::lock_guard lk(mu_);
  std::vector<std::uint64_t> out;
  for (const auto& l : listeners_)
    if (l.event == event) out.push_back(l.id);
  return out;
}

}  // namespace shell
