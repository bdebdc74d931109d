#pragma once
// plugin:window: queries on any window by label; a page changes only its own
// window, and only by the title-bar maximize toggle and by dragging it.
#include <optional>

#include "operation.hpp"

namespace shell::modules {

json to_json(const Point& p);
json to_json(const Size& s);
json to_json(const MonitorInfo& m);
// The monitor that holds the point, if any.
std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& all, Point p);
// The window a call names ("label", else the caller's), or why not.
Result<std::string> window_of(detail::AppCore& core, const Invocation& c);
// A change may name only the calling window.
Status own_window(const Invocation& c);

void add_window(std::vector<Operation>& t);

}  // namespace shell::modules
