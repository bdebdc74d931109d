#pragma once

#include <unistd.h>

#include <utility>

namespace shell {

// Closes the descriptor it owns.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Gives the descriptor up without closing it.
  int tha() { return std::exchange(fd, -1); }
};

}  // namespace shell
