#pragma once
#include <sys/types.h>

#include <optional>
#include <string>

#include "khoa.hpp"

namespace kv {

// The runner process as the supervisor holds it: pid and, once a wait has seen
// it end, its wait status.
struct MayChay {
  pid_t pid = -1;
  std::optional<int> trang_thai;
};

// Shared application state; each field has its own lock and no code holds both.
struct TinhHinh {
  Khoa<std::optional<MayChay>> may_chay;
  Khoa<std::string> ban_moi;
  // True once this process has marked an install of its own: the marker then names the
  // version coming after the restart and is not this process's to consume. Held while the
  // marker is written, and while it is read and removed.
  Khoa<bool> dang_cai;
};

}  // namespace kv
