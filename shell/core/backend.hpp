#pragma once
// What a window system must perform for the core. Every call except dispatch
// is made on the main thread.
#include <functional>
#include <string>

#include "manifest.hpp"

namespace shell {

enum class WindowOp { Hide, Show, Focus, Close };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void dispatch(std::function<void()> f) = 0;  // any thread
  virtual bool create_window(const WindowSettings& s) = 0;
  virtual void window_op(const std::string& label, WindowOp op) = 0;
  virtual void eval(const std::string& label, const std::string& script) = 0;
  virtual int run() = 0;
  virtual void quit(int code) = 0;
};

}  // namespace shell
