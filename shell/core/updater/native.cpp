/*
 * Decides from the first bytes of a file whether it is a program the running machine can execute.
 * check_native_file tests the file's type and mode, reads its header and passes it to
 * check_native_header, which picks the ELF or the Mach-O check by the magic bytes. Both compare
 * the header with an ExeTarget, which running_target takes from the running program: on macOS from
 * the processor it was compiled for, otherwise from its own ELF header.
 */
#include "shell/core/updater/native.hpp"

#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace shell::updater {
namespace {

// The longest universal header accepted below, 32 records of 32 bytes, ends at 8 + 32 * 32 = 1032
// and so fits.
constexpr std::size_t kHeaderBytes = 4096;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
std::uint16_t u16(const std::uint8_t* p, bool big) {
  return big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}

// Mach-O magic numbers and the 64-bit ABI flag of CPU types.
constexpr std::uint32_t kMachO32 = 0xfeedface, kMachO64 = 0xfeedfacf;
// Universal headers are stored big-endian, so these are compared with the be32 reading, while the
// two thin magics are compared with the le32 one.
constexpr std::uint32_t kFat32 = 0xcafebabe, kFat64 = 0xcafebabf;
constexpr std::int32_t kCpuArm64 = 0x0100000c, kCpuX86_64 = 0x01000007;
// Java class files share the universal magic; their next word is a version far above any
// real architecture count.
constexpr std::uint32_t kMaxFatArchs = 32;

std::vector<std::uint8_t> read_header(const std::filesystem::path& file) {
  std::vector<std::uint8_t> buf(kHeaderBytes);
  std::ifstream in(file, std::ios::binary);
  in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size()));
  // A file shorter than the buffer puts the stream in a failed state, and gcount then tells how
  // much did arrive. A file that cannot be opened gives an empty buffer, which the callers' size
  // tests refuse.
  buf.resize(in ? buf.size() : std::size_t(in.gcount()));
  return buf;
}

Status check_elf(std::span<const std::uint8_t> h, const ExeTarget& t, const std::string& what) {
  if (t.format != ExeTarget::Format::Elf) return fail(what + " is an ELF file, not a program for this machine");
  // The last field read is the machine, in bytes 18 and 19, so 20 bytes cover all the accesses
  // below.
  if (h.size() < 20) return fail(what + " is a truncated ELF file");
  if (h[4] != t.elf_class)
    return fail(what + " is a " +
                (h[4] == 1   ? "32"
                 : h[4] == 2 ? "64"
                             : "?") +
                "-bit program; this machine runs " + (t.elf_class == 1 ? "32" : "64") + "-bit ones");
  if (h[5] != t.elf_data) return fail(what + " has the wrong byte order for this machine");
  const bool big = h[5] == 2;
  const auto type = u16(h.data() + 16, big);
  // Type 2 is a fixed-address executable and 3 a shared object. Position-independent executables
  // are also type 3, so a shared library passes this test too.
  if (type != 2 && type != 3) return fail(what + " is an ELF file but not a program");
  const auto machine = u16(h.data() + 18, big);
  if (machine != t.elf_machine)
    return fail(what + " is built for another processor (ELF machine " + std::to_string(machine) + ", this one is " +
                std::to_string(t.elf_machine) + ")");
  return {};
}

// Expects at least 4 bytes, which check_native_header has tested before it calls this.
Status check_macho(std::span<const std::uint8_t> h, const ExeTarget& t, const std::string& what) {
  if (t.format != ExeTarget::Format::MachO) return fail(what + " is a Mach-O file, not a program for this machine");
  const std::uint32_t magic_le = le32(h.data()), magic_be = be32(h.data());
  if (magic_le == kMachO32 || magic_le == kMachO64) {
    if (h.size() < 8) return fail(what + " is a truncated Mach-O file");
    if (std::int32_t(le32(h.data() + 4)) != t.cpu_type) return fail(what + " is built for another processor");
    return {};
  }
  // Universal: big-endian header, then one record per architecture.
  if (h.size() < 8) return fail(what + " is a truncated universal file");
  const std::uint32_t n = be32(h.data() + 4);
  // The two universal formats differ in record length, but both start a record with the CPU type.
  // In the 20-byte format the third record starts at 8 + 2 * 20 = 48.
  const std::size_t record = magic_be == kFat64 ? 32 : 20;
  if (n == 0 || n > kMaxFatArchs) return fail(what + " is not a program");
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t at = 8 + i * record;
    // Only the four bytes of the CPU type have to be present, not the whole record.
    if (at + 4 > h.size()) return fail(what + " is a truncated universal file");
    if (std::int32_t(be32(h.data() + at)) == t.cpu_type) return {};
  }
  return fail(what + " holds no build for this processor");
}

}  // namespace

Result<ExeTarget> running_target() {
  ExeTarget t;
#if defined(__APPLE__)
  t.format = ExeTarget::Format::MachO;
#if defined(__aarch64__)
  t.cpu_type = kCpuArm64;
#elif defined(__x86_64__)
  t.cpu_type = kCpuX86_64;
#else
#error "unsupported macOS processor"
#endif
  return t;
#else
  (void)kCpuArm64;
  (void)kCpuX86_64;
  // The program now running evidently runs on this machine, so its header supplies the values an
  // update has to match.
  auto h = read_header("/proc/self/exe");
  if (h.size() < 20 || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F')
    return fail("cannot read this program's own header");
  t.format = ExeTarget::Format::Elf;
  t.elf_class = h[4];
  t.elf_data = h[5];
  t.elf_machine = u16(h.data() + 18, h[5] == 2);
  return t;
#endif
}

Status check_native_header(std::span<const std::uint8_t> h, const ExeTarget& t, const std::string& what) {
  if (h.size() >= 4 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') return check_elf(h, t, what);
  if (h.size() >= 4) {
    const std::uint32_t le = le32(h.data()), be = be32(h.data());
    // A thin Mach-O file in big-endian order matches neither comparison and ends in the general
    // refusal below.
    if (le == kMachO32 || le == kMachO64 || be == kFat32 || be == kFat64) return check_macho(h, t, what);
  }
  if (h.size() >= 2 && h[0] == '#' && h[1] == '!') return fail(what + " is a script, not a program");
  return fail(what + " is not a program for this machine");
}

Status check_native_file(const std::filesystem::path& file, const ExeTarget& t, const std::string& what) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused as not regular even when it leads
  // to a good program.
  if (::lstat(file.c_str(), &st) != 0) return fail("the update holds no " + what);
  if (!S_ISREG(st.st_mode)) return fail(what + " in the update is not a regular file");
  if ((st.st_mode & S_IXUSR) == 0) return fail(what + " in the update is not executable");
  auto h = read_header(file);
  return check_native_header(h, t, what);
}

}  // namespace shell::updater
