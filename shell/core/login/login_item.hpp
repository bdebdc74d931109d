#pragma once
// Starting the application when the user logs in: what a window system's login-item
// service must answer. Every read goes to the system; nothing is kept between calls,
// so the state a page sees is the one the session will act on.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/result.hpp"

namespace shell {

struct LoginItemState {
  bool on = false;      // the session will start the application at login
  bool hidden = false;  // ... and it will start without showing its main window
  // "off", "on", "system" (an administrator's entry starts it), "disabled" (an entry marked
  // off), "malformed" (an entry the session cannot use), "requires_approval" (the user must
  // allow it in the system's settings first).
  std::string status = "off";
  bool operator==(const LoginItemState&) const = default;
};

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<LoginItemState> read() = 0;
  // Turns it on or off (hidden matters only when on), then answers what the system now says.
  virtual Result<LoginItemState> set(bool on, bool hidden) = 0;
};

// The argument a login entry adds for a start without a window. It lives only in the
// entry, so a start by hand never carries it.
inline constexpr std::string_view kHiddenLaunchArg = "--login-hidden";
// argv as the process was started (argv[0] first).
bool hidden_launch(const std::vector<std::string>& argv);

}  // namespace shell
