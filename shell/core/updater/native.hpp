#pragma once
// Whether an executable file can run on this machine, read from its header alone.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "shell/core/result.hpp"

namespace shell::updater {

// What this machine runs: an ELF class, byte order and machine on Linux, a Mach-O CPU type on macOS.
struct ExeTarget {
  enum class Format { Elf, MachO } format = Format::Elf;
  std::uint8_t elf_class = 0;  // 1: 32-bit, 2: 64-bit
  std::uint8_t elf_data = 0;   // 1: little-endian, 2: big-endian
  std::uint16_t elf_machine = 0;
  std::int32_t cpu_type = 0;  // Mach-O
};

// The running executable's own target (Linux: its ELF header; macOS: the CPU it was built for).
Result<ExeTarget> running_target();

// Success when `header` (the file's first bytes; 4 KiB is plenty) starts an executable for `target`:
// an ELF executable or shared object of its class, byte order and machine, or a Mach-O file
// (thin or universal) holding its CPU type. `what` names the file in the error.
Status check_native_header(std::span<const std::uint8_t> header, const ExeTarget& target, const std::string& what);
// The same for a file, which must also be a regular file its owner may execute.
Status check_native_file(const std::filesystem::path& file, const ExeTarget& target, const std::string& what);

}  // namespace shell::updater
