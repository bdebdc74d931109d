#pragma once
// Opening a path inside a directory tree without following a link anywhere on the way.
#include <string_view>

#include "shell/core/result.hpp"

namespace shell::updater {

// Opens rel (a '/'-separated relative path) beneath the directory open at root, with flags
// (O_NOFOLLOW and O_CLOEXEC are added). Every component is taken as it stands: a link, "." or
// ".." anywhere in rel is refused, so what is opened lies inside the tree and is not shared with
// anything outside it through a linked directory. Returns the new descriptor, which the caller owns.
Result<int> open_beneath(int root, std::string_view rel, int flags);

// The same, one component at a time with openat (for kernels without openat2); open_beneath
// falls back to it.
Result<int> open_beneath_stepwise(int root, std::string_view rel, int flags);

}  // namespace shell::updater
