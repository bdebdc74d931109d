#include "shell/core/updater/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "shell/core/fd.hpp"

namespace shell::updater {
namespace {

std::unexpected<std::string> refuse(std::string_view rel) {
  return fail("cannot open " + std::string(rel) + " inside the bundle: " + std::strerror(errno));
}

bool usable_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

bool usable(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  for (std::size_t pos = 0; pos <= rel.size();) {
    auto slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    if (!usable_component(rel.substr(pos, slash - pos))) return false;
    pos = slash + 1;
  }
  return true;
}

}  // namespace

// On macOS the one call is openat(root, rel, flags | O_NOFOLLOW_ANY), which refuses a link in
// any component; Linux has openat2's resolve flags, and older kernels the walk below.
Result<int> open_beneath(int root, std::string_view rel, int flags) {
  if (!usable(rel)) return fail("not a path inside the bundle: " + std::string(rel));
  const std::string path(rel);
  open_how how{};
  how.flags = std::uint64_t(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return int(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    // Kernels before 5.6, or a sandbox that filters the call.
    if (errno == ENOSYS || errno == EPERM) return open_beneath_stepwise(root, rel, flags);
    return refuse(rel);
  }
}

Result<int> open_beneath_stepwise(int root, std::string_view rel, int flags) {
  if (!usable(rel)) return fail("not a path inside the bundle: " + std::string(rel));
  Fd dir;  // empty while the walk is still at root
  for (std::size_t pos = 0;;) {
    const auto slash = rel.find('/', pos);
    const int at = dir.fd >= 0 ? dir.fd : root;
    const std::string part(rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) {
      const int fd = ::openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return refuse(rel);
      return fd;
    }
    // O_NOFOLLOW with O_DIRECTORY: a link standing for a directory ends the walk.
    const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refuse(rel);
    dir.reset(next);
    pos = slash + 1;
  }
}

}  // namespace shell::updater
