#pragma once
// plugin:tray: tray icons held in the resource table and in core.trays by their id;
// the window system shows them.
#include "operation.hpp"

namespace shell::modules {

void add_tray(std::vector<Operation>& t);
// Takes the tray icon under rid off the screen and out of core.trays; false when
// rid holds no tray icon. The resource itself stays for the caller to close.
bool drop_tray(detail::AppCore& core, std::uint64_t rid);

}  // namespace shell::modules
