#pragma once
// Running a helper tool to completion and taking what it prints; what every child inherits.
#include <spawn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/core/result.hpp"

namespace shell {

// Starts argv[0] (a path: no PATH search, no shell) with the rest of argv as its
// arguments, the caller's environment and working directory, and waits for it
// to exit. Standard input is /dev/null, standard output is captured byte for
// byte, standard error goes to /dev/null. The exit status is not looked at:
// a tool that fails but prints still yields its output. The only error is a
// program that cannot be started (missing, not executable, empty argv).
Result<std::string> run_capture(const std::vector<std::string>& argv);

// Makes a spawn pass on standard input, output and error only: every other descriptor of
// this process is closed in the child, whoever opened it and however. Adds to `flags`
// what the attributes must carry (set them after this call).
void inherit_only_std(posix_spawn_file_actions_t* actions, short* flags);

// The running executable as the operating system knows it (Linux: /proc/self/exe; macOS:
// _NSGetExecutablePath, links not resolved). Read it at start: after the bundle is
// replaced, it names the old file.
Result<std::filesystem::path> running_executable();

}  // namespace shell
