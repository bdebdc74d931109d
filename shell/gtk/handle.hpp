#pragma once
// Owning handles for what the toolkit and the engine hand us with "transfer full":
// each one is released exactly once, on every path, without a line to forget.
#include <gio/gio.h>
#include <glib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace shell::gtk {

template <class T, auto Release>
class handle {
 public:
  handle() = default;
  explicit handle(T* p) : p_(p) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  handle(handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  handle& operator=(handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~handle() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Release(old);
  }
  // For out-parameters (GError**): drops what is held, then lets the callee fill it.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
using gobject = handle<T, g_object_unref>;
using gerror = handle<GError, g_error_free>;
using gbytes = handle<GBytes, g_bytes_unref>;
using gchars = handle<char, g_free>;
using soup_headers = handle<SoupMessageHeaders, soup_message_headers_unref>;
using user_script = handle<WebKitUserScript, webkit_user_script_unref>;

}  // namespace shell::gtk
