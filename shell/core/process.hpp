#pragma once
// Running a helper tool to completion and taking what it prints.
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

}  // namespace shell
