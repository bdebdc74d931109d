/*
 * Runs a helper program and collects its standard output, and finds the path of the running
 * executable. run_capture prepares the descriptor actions and signal attributes, spawns the child,
 * closes its own write end, reads to end of file and then reaps the child. The order matters: each
 * step relies on the one before it.
 */
#include "shell/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "shell/core/fd.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace shell {
namespace {

std::string os_error(int err) {
  return std::generic_category().message(err);
}

// Ties the actions object to a scope, so that every return from run_capture destroys it.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

// Close-on-exec from the start, so a tool started by another thread at the same
// moment cannot inherit our pipe and keep it open.
int make_pipe(int fds[2]) {
#ifdef __APPLE__
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

}  // namespace

void inherit_only_std(posix_spawn_file_actions_t* actions, short* flags) {
#ifdef __APPLE__
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addinherit_np(actions, fd);
#else
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}

Result<std::filesystem::path> running_executable() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  // With no buffer this call only stores the needed size, terminator included. The second call
  // fills the buffer, and the resize drops what follows the text.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("cannot find the running executable");
  buf.resize(std::strlen(buf.c_str()));
  return std::filesystem::path(buf).lexically_normal();
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the running executable: " + ec.message());
  return p;
#endif
}

Result<std::string> run_capture(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("no program to run");

  int fds[2];
  if (int err = make_pipe(fds)) return fail("cannot create a pipe: " + os_error(err));
  Fd rd{fds[0]}, wr{fds[1]};

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy on descriptor 1 does not carry close-on-exec, so it survives into the tool while both
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa.fa, wr.fd, 1);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // File actions run in the order they were added. This one must follow the dup2, or the pipe's
  // write end could be closed before it is copied. It also has to precede setflags, which takes
  // the final flags.
  inherit_only_std(&fa.fa, &flags);

  // Signals this process ignores or blocks (SIGPIPE, say) would otherwise stay
  // ignored or blocked in the tool.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set to
  // reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setflags(&attr.a, flags);

  // The pointers borrow from argv's strings, and the array must end with a null pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, args[0], &fa.fa, &attr.a, args.data(), environ))
    return fail("cannot start " + argv[0] + ": " + os_error(err));
  wr.reset();  // the tool holds the only write end now: EOF comes when it is done

  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  rd.reset();

  int status = 0;
  // Waiting comes after reading: a tool that fills the pipe would block on its write and never
  // exit if nobody read. The loop repeats when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace shell
