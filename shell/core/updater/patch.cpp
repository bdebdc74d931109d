/*
 * Turns the difference between two bundles into a manifest plus compressed objects, and builds the
 * new bundle from the installed one with them. make_patch_set compares the trees and stores each
 * object under the SHA-256 of its compressed bytes; write_patch_manifest and parse_patch_manifest
 * carry the manifest through JSON. apply_patch_set gives it to Builder, which links, copies or
 * decodes every file into a new directory and compares the result with the manifest's hashes.
 * Builder relies on what the parser enforces: clean relative paths, directories listed before
 * their contents, and object names that are plain hashes. ObjectReader and decode work in bounded
 * steps, so file size does not decide how much memory an install needs.
 */
#include "shell/core/updater/patch.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
// The block-by-block decoder and raw-content dictionaries: libzstd's advanced functions, which
// its shared library exports as well.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "shell/core/fd.hpp"
#include "shell/core/updater/beneath.hpp"
#include "shell/core/updater/install.hpp"

namespace shell::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 1 MiB: the most copy_fd asks of the kernel in one call, and the size of its buffer when it has
// to copy by hand.
constexpr std::size_t kReadBlock = 1 << 20;

// Reads errno when called, so it belongs directly after the call that failed.
std::string errno_text() {
  return std::strerror(errno);
}

using shell::Fd;

// A whole file mapped read-only (or, for writing, a file of a fixed size mapped shared).
struct Map {
  // Stays null for an empty file and after a failed open; the destructor, bytes() and release() go
  // by it, not by n.
  void* p = nullptr;
  std::size_t n = 0;
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (p) ::munmap(p, n);
  }
  Status open(int fd, std::size_t size, bool write) {
    n = size;
    // mmap refuses a length of zero, so an empty file succeeds without a mapping.
    if (size == 0) return {};
    // MAP_SHARED is what makes release() possible on a written file: in a private mapping on
    // Linux, MADV_DONTNEED would throw the written bytes away. The mapping also outlives the
    // descriptor, which may be closed first.
    void* m = ::mmap(nullptr, size, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return fail(std::string("cannot map a file: ") + errno_text());
    p = m;
    return {};
  }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(p), p ? n : 0}; }
  // The pages touched so far go back to the page cache; the next touch maps them in again.
  // Safe for these file mappings on Linux and macOS alike: written pages stay in the file.
  void release() const {
    if (p) ::madvise(p, n, MADV_DONTNEED);
  }
};

// High half of each byte first, so 0xAF becomes "af". The digits are lower case because hashes are
// compared as plain strings and is_hash accepts no capitals.
std::string to_hex(const unsigned char* d, std::size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// Read through the descriptor, not mapped, so the file's pages stay out of this process; a
// quarter of a MiB at a time hashes as fast as more.
Result<std::string> sha256_fd(int fd, const std::string& name) {
  Sha256 h;
  std::vector<std::uint8_t> buf(256u << 10);
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's file position alone. The offset moves
    // only after a successful read, so an interrupted call is simply repeated at the same place.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + name + ": " + errno_text());
    }
    h.add({buf.data(), std::size_t(n)});
    at += n;
  }
  return h.hex();
}

// 32 bytes in hex are 64 characters. A string that passes can hold no slash or dot, so an object's
// hash can be joined to the objects directory as a plain file name.
bool is_hash(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Clean relative '/'-separated path: no empty, "." or ".." element, no NUL.
bool clean_path(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.back() == '/' || p.find('\0') != std::string::npos) return false;
  // Walks the elements one by one: "a/b" gives "a" with pos going to 2, then "b" with pos going to
  // 4, past the size of 3, which ends the loop. "a//b" gives an empty element at 2 and is refused.
  for (std::size_t pos = 0; pos <= p.size();) {
    auto slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    auto part = std::string_view(p).substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

// "a/b/c" gives "a/b"; "a" gives the empty string, which the callers take as the bundle's own
// directory.
std::string parent_of(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// These words go into the manifest and must stay the ones parse_patch_manifest compares with.
const char* how_name(PatchEntry::How h) {
  return h == PatchEntry::How::Same ? "same" : h == PatchEntry::How::Patch ? "patch" : "whole";
}

// ---------------------------------------------------------------- zstd

struct CCtx {
  // May be null when memory runs out, so compress checks it before use; freeing null is allowed.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ~CCtx() { ZSTD_freeCCtx(c); }
};
struct DCtx {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ~DCtx() { ZSTD_freeDCtx(d); }
};

// The smallest power of two that covers the bytes, as far as the cap allows: 1024 bytes give 10,
// 1500 bytes give 11 (2048). At the cap the window can be smaller than the input.
int window_log_for(std::uint64_t bytes) {
  int log = 10;  // zstd's smallest window
  while (log < kMaxPatchWindowLog && (std::uint64_t(1) << log) < bytes) ++log;
  return log;
}

// One zstd frame of data; with a prefix, a patch against it (zstd's --patch-from).
Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
  CCtx c;
  if (!c.c) return fail("out of memory");
  // Past a few MiB the strongest levels cost minutes for a percent or two.
  const int level = data.size() + prefix.size() <= (16u << 20) ? 19 : 12;
  // The level goes by both sizes together: a 10 MiB file alone gets 19, but with a 10 MiB prefix
  // it passes 16 MiB and gets 12.
  ZSTD_CCtx_setParameter(c.c, ZSTD_c_compressionLevel, level);
  // The frame needs no checksum of its own, because unpack compares the object and its output with
  // SHA-256 hashes from the manifest.
  ZSTD_CCtx_setParameter(c.c, ZSTD_c_checksumFlag, 0);
  if (!prefix.empty()) {
    ZSTD_CCtx_setParameter(c.c, ZSTD_c_enableLongDistanceMatching, 1);
    // A match can reach back only as far as the window, so it must span prefix and data together;
    // otherwise the end of the file could no longer refer to the start of the old one.
    ZSTD_CCtx_setParameter(c.c, ZSTD_c_windowLog, window_log_for(prefix.size() + data.size()));
    // zstd keeps a reference, not a copy, and uses it for the next frame only, so the prefix must
    // stay alive until ZSTD_compress2 returns.
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(c.c, prefix.data(), prefix.size()))) return fail("zstd: cannot use the prefix");
  }
  // The bound is the worst case for this input, so one call is enough. Since zstd is given the
  // whole input at once, it also records the content size in the frame header, which decode
  // insists on.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(c.c, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Null while there is no base. When built by reference it points into the base's mapping, which
// must live longer than it.
struct DDict {
  ZSTD_DDict* d = nullptr;
  ~DDict() { ZSTD_freeDDict(d); }
};

// An object read from its file in order, in the pieces the decoder asks for, hashed as it
// goes; it holds one block or so at a time, whatever the object's size.
class ObjectReader {
 public:
  // Must succeed before peek or take, as the buffer has no room until then. The file must be a
  // regular one, not a link, of exactly the size the manifest gives; every other case is reported
  // as missing.
  Status open(const fs::path& file, std::uint64_t size) {
    fd_.reset(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd_.fd < 0 || ::fstat(fd_.fd, &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != size)
      return fail("object " + file.filename().string() + " is missing");
    left_ = size;
    buf_.resize(kBuffer);
    return {};
  }
  // Up to n bytes ahead, not consumed; fewer only where the object ends.
  Result<std::span<const std::uint8_t>> peek(std::size_t n) {
    if (n > buf_.size()) return fail("the object asks for more than a block at once");
    if (end_ - start_ < n) {
      // Moves the unread bytes to the front to make room behind them. This overwrites what earlier
      // spans point at, so a span from peek or take holds only until the next call of either.
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      while (end_ < n && left_ > 0) {
        // Fills all the free room, not just the n bytes asked for, to save system calls. left_
        // keeps it from reading past the size checked in open, even if the file has grown since.
        const auto room = std::size_t(std::min<std::uint64_t>(buf_.size() - end_, left_));
        const ssize_t r = ::read(fd_.fd, buf_.data() + end_, room);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail(std::string("cannot read an object: ") + (r < 0 ? errno_text() : "it ended early"));
        // Hashed on reading, not on consuming, so a byte that is peeked at first and taken later
        // still counts once.
        hash_.add({buf_.data() + end_, std::size_t(r)});
        end_ += std::size_t(r);
        left_ -= std::uint64_t(r);
      }
    }
    return std::span<const std::uint8_t>(buf_.data() + start_, std::min(n, end_ - start_));
  }
  // Exactly n bytes, consumed.
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    auto b = peek(n);
    if (!b) return b;
    // peek may answer with less at the end of the object; here that is an error, because the
    // decoder needs exactly what it asked for.
    if (b->size() != n) return fail("the object is cut short");
    start_ += n;
    return b;
  }
  // Both halves are needed: reading runs ahead of the decoder, so the file can be used up while
  // unread bytes still wait in the buffer.
  bool at_end() const { return left_ == 0 && start_ == end_; }
  // Of every byte of the file; valid once at_end().
  Result<std::string> hash() { return hash_.hex(); }

 private:
  // Twice zstd's 128 KiB block plus 64 is 262208 bytes: room for a full block with its headers and
  // for reading ahead.
  static constexpr std::size_t kBuffer = 2 * ZSTD_BLOCKSIZE_MAX + 64;
  Fd fd_;
  std::uint64_t left_ = 0;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;
  Sha256 hash_;
};

// Exactly one frame, holding exactly out_size bytes, decoded block by block into out (a mapping of
// that size) with base as its prefix (zstd's --patch-from); the decoder gets no more room than
// that. Every kPatchStepBytes of output, what is written is hashed and both mappings are released,
// so only one step of either file is ever mapped in. Returns the output's SHA-256.
Result<std::string> decode(ObjectReader& in, const Map& base, const Map& out, std::uint64_t out_size) {
  // Only a look: the decoder wants the same header bytes again as its first input. An object
  // shorter than this gives what it has, and the header parser decides whether that is enough.
  auto head = in.peek(ZSTD_FRAMEHEADERSIZE_MAX);
  if (!head) return fail(head.error());
  ZSTD_frameHeader h{};
  // Anything but 0 means an invalid header or one that needs more bytes. Skippable frames, which
  // carry no content, are refused as well.
  if (ZSTD_getFrameHeader(&h, head->data(), head->size()) != 0 || h.frameType != ZSTD_frame)
    return fail("the object is not one zstd frame");
  // Checked before any block is decoded. A frame that leaves out its content size is refused here
  // too.
  if (h.frameContentSize != out_size) return fail("the object does not announce the expected size");
  if (h.windowSize > (std::uint64_t(1) << kMaxPatchWindowLog)) return fail("the object's window is too large");

  DCtx d;
  DDict prefix;
  if (!d.d) return fail("out of memory");
  // No base for a whole object, and none for an empty installed file; both start the decoder
  // without a prefix.
  if (base.n > 0) {
    // By reference and as raw content: the old file is neither copied nor read as a dictionary.
    prefix.d = ZSTD_createDDict_advanced(base.p, base.n, ZSTD_dlm_byRef, ZSTD_dct_rawContent, ZSTD_defaultCMem);
    if (!prefix.d || ZSTD_isError(ZSTD_decompressBegin_usingDDict(d.d, prefix.d)))
      return fail("zstd: cannot use the installed file as the patch's base");
  } else if (ZSTD_isError(ZSTD_decompressBegin(d.d))) {
    return fail("zstd: cannot start");
  }

  // An empty output has no mapping. This byte gives the decoder and the hash a valid pointer;
  // nothing is written to it, since the room passed on is out_size - pos = 0.
  std::uint8_t none = 0;
  auto* dst = out.p ? static_cast<std::uint8_t*>(out.p) : &none;
  std::uint64_t pos = 0, hashed = 0;
  Sha256 result;
  // Hashing comes before the release because it reads the pages just written. Later blocks may
  // still refer back to released parts of either file: the addresses stay valid and the pages come
  // back from the page cache.
  auto step = [&] {
    result.add({dst + hashed, std::size_t(pos - hashed)});
    hashed = pos;
    out.release();
    base.release();
  };
  // The decoder names the exact number of bytes it wants next, header or block, and accepts no
  // other amount; 0 means the frame is complete.
  for (std::size_t want; (want = ZSTD_nextSrcSizeToDecompress(d.d)) != 0;) {
    auto src = in.take(want);
    if (!src) return fail(src.error());
    // The output must follow directly on what came before, since matches are copied from earlier
    // output at dst. Headers yield 0 bytes and leave pos where it is.
    const std::size_t n = ZSTD_decompressContinue(d.d, dst + pos, std::size_t(out_size - pos), src->data(), want);
    if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
    pos += n;
    // Tested between blocks, so a step can run over kPatchStepBytes by up to one block.
    if (pos - hashed >= kPatchStepBytes) step();
  }
  // The frame is finished here, so leftover bytes mean something follows it. Reaching the end also
  // makes the reader's hash complete for unpack.
  if (!in.at_end()) return fail("the object is not one zstd frame");
  if (pos != out_size) return fail("the object unpacks to another size");
  // Hashes the rest, which was too short for a step of its own; without it the digest would miss
  // the end of most files.
  step();
  return result.hex();
}

// ---------------------------------------------------------------- files

Result<std::vector<std::uint8_t>> read_all(const fs::path& p) {
  // Opened at the end, so tellg gives the size; the seek back to 0 must come before the read. An
  // empty file gives an empty vector.
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return fail("cannot read " + p.string());
  std::vector<std::uint8_t> data(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size())))
    return fail("cannot read " + p.string());
  return data;
}

Status write_file(const fs::path& p, std::span<const std::uint8_t> data) {
  // Written under a second name and renamed when complete, so p itself never names a half-written
  // file. The inner block closes the stream before the rename.
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    if (!out.flush()) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) return fail("cannot write " + p.string() + ": " + ec.message());
  return {};
}

Status copy_fd(int from, int to) {
  for (;;) {
    // Null offsets make the kernel use and advance both file positions. If it gives up part way,
    // the loop below continues exactly where this one stopped.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kReadBlock, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors mean that this pair of files or this kernel cannot copy that way, so plain
    // reads and writes take over; any other error is a real failure.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return fail(std::string("cannot copy: ") + errno_text());
    break;
  }
  std::vector<char> buf(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("cannot read: ") + errno_text());
    }
    if (!shell::write_all(to, buf.data(), std::size_t(n))) return fail(std::string("cannot write: ") + errno_text());
  }
}

// Builds one bundle with one call of run(). It keeps a reference to the manifest, which must
// outlive it.
class Builder {
 public:
  Builder(const PatchManifest& m, const fs::path& installed, const fs::path& objects, const fs::path& out)
      : m_(m), installed_(installed), objects_(objects), out_(out) {}

  Status run() {
    // The bundle's own path may be a link (it is followed, as the install does); beneath it
    // nothing is.
    installed_fd_.reset(::open(installed_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (installed_fd_.fd < 0) return fail("cannot open the installed bundle: " + errno_text());
    // mkdir fails if the name exists, so the build starts from an empty directory. Mode 0700 lets
    // the owner fill it and keeps others out until the final modes are set.
    if (::mkdir(out_.c_str(), 0700) != 0) return fail("cannot create " + out_.string() + ": " + errno_text());
    std::vector<const PatchEntry*> dirs;
    // Manifest order matters: each directory comes before its contents, so every parent exists
    // when its entries are made.
    for (const auto& e : m_.entries) {
      const fs::path to = out_ / e.path;
      Status st;
      switch (e.kind) {
        case PatchEntry::Kind::Dir:
          // Made with 0700 whatever the manifest says; the real mode waits in dirs until the
          // contents are in place.
          if (::mkdir(to.c_str(), 0700) != 0) st = fail("cannot create " + e.path + ": " + errno_text());
          dirs.push_back(&e);
          break;
        case PatchEntry::Kind::Link:
          // The target need not exist yet, as it may be listed later; that is why links are
          // resolved only after the loop.
          if (::symlink(e.target.c_str(), to.c_str()) != 0) st = fail("cannot create " + e.path + ": " + errno_text());
          break;
        case PatchEntry::Kind::File:
          st = e.how == PatchEntry::How::Same ? keep(e, to) : unpack(e, to);
          break;
      }
      if (!st) return st;
    }
    // Runs while the directories are still 0700, so their final modes cannot hinder resolving. The
    // modes then go on in reverse order, children before parents, because a parent that loses its
    // search permission would block the path to its children.
    if (auto st = check_links(); !st) return st;
    // Last, so read-only directories do not stop the files going in.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
      if (::chmod((out_ / (*it)->path).c_str(), installed_mode((*it)->mode)) != 0)
        return fail("cannot set the mode of " + (*it)->path + ": " + errno_text());
    if (::chmod(out_.c_str(), installed_mode(m_.mode)) != 0)
      return fail("cannot set the bundle's mode: " + errno_text());
    return {};
  }

 private:
  // An unchanged file: a second name for the installed one when its mode is already right
  // (both bundles are on one file system; the old one goes away after the swap), else a copy.
  Status keep(const PatchEntry& e, const fs::path& to) {
    const std::uint32_t mode = installed_mode(e.mode);
    const std::string dir_path = parent_of(e.path);
    // For "a/b/c" the parent is "a/b", 3 characters, and the name starts at 4: "c". A top-level
    // path has an empty parent and is the name itself.
    const std::string name = e.path.substr(dir_path.empty() ? 0 : dir_path.size() + 1);
    Fd dir;
    if (!dir_path.empty()) {
      auto d = open_beneath(installed_fd_.fd, dir_path, O_RDONLY | O_DIRECTORY);
      if (!d) return fail("the installed bundle has no directory " + dir_path + " (" + d.error() + ")");
      dir.reset(*d);
    }
    // The file is opened and linked through this one descriptor, so both look in the same
    // directory even if a path above it changes meanwhile.
    const int at = dir.fd >= 0 ? dir.fd : installed_fd_.fd;
    Fd in(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return fail("the installed bundle has no file " + e.path);
    // Linked by its name in the directory just opened, which does not follow a last link;
    // the new name must then be the very file opened above.
    bool linked = (st.st_mode & 07777) == mode && ::linkat(at, name.c_str(), AT_FDCWD, to.c_str(), 0) == 0;
    // A link that was not made is no error: a differing mode or a refused linkat leads to the
    // copy. The mode of a linked file must not be changed, since that would change the installed
    // bundle's file too.
    if (linked) {
      struct stat made;
      if (::lstat(to.c_str(), &made) != 0 || made.st_dev != st.st_dev || made.st_ino != st.st_ino)
        return fail("the installed file " + e.path + " changed while the update was read");
    } else {
      Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (out.fd < 0) return fail("cannot create " + e.path + ": " + errno_text());
      if (auto c = copy_fd(in.fd, out.fd); !c) return fail(e.path + ": " + c.error());
      // Set explicitly because the file was created with 0600; unlike the mode given to open, this
      // one is not cut by the umask.
      if (::fchmod(out.fd, mode) != 0) return fail("cannot set the mode of " + e.path + ": " + errno_text());
    }
    // Hashes the new name rather than the source, so the same check covers a link and a copy.
    auto h = sha256_file(to);
    if (!h) return fail(h.error());
    std::error_code ec;
    if (*h != e.sha256 || fs::file_size(to, ec) != e.size || ec)
      return fail("the installed file " + e.path + " is not the one the update expects");
    return {};
  }

  // Decodes the entry's object into a new file. A patch first needs its base from the installed
  // bundle; for a whole object the base stays empty, and decode then runs without a prefix.
  Status unpack(const PatchEntry& e, const fs::path& to) {
    Map base;
    Fd base_fd(-1);
    if (e.how == PatchEntry::How::Patch) {
      auto opened = open_beneath(installed_fd_.fd, e.path, O_RDONLY);
      if (!opened) return fail("the installed bundle has no file " + e.path + " (" + opened.error() + ")");
      base_fd.fd = *opened;
      struct stat st;
      if (::fstat(base_fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail("the installed bundle has no file " + e.path);
      auto h = sha256_fd(base_fd.fd, e.path);
      if (!h) return fail(h.error());
      // Raw content carries no identity zstd could check: against another file the decoder might
      // run through and produce wrong bytes. The base is therefore compared before it is mapped.
      if (*h != e.base_sha256) return fail("the installed file " + e.path + " is not the one the patch applies to");
      if (auto m = base.open(base_fd.fd, std::size_t(st.st_size), false); !m) return m;
    }
    ObjectReader object;
    if (auto st = object.open(objects_ / e.object, e.object_size); !st) return st;

    // Read access is needed as well as write, because the shared mapping is both read and written.
    Fd out(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail("cannot create " + e.path + ": " + errno_text());
    // The file gets its full length before it is mapped; touching a mapped page beyond the end of
    // a file raises SIGBUS.
    if (::ftruncate(out.fd, off_t(e.size)) != 0) return fail("cannot size " + e.path + ": " + errno_text());
    Map dst;
    if (auto m = dst.open(out.fd, std::size_t(e.size), true); !m) return m;
    auto made = decode(object, base, dst, e.size);
    if (!made) return fail(e.path + ": " + made.error());
    // The object as it was used, not only as it was downloaded.
    auto used = object.hash();
    if (!used) return fail(used.error());
    if (*used != e.object) return fail("object " + e.object + " is not the one the manifest names");
    // The object's hash shows that the right input was used; this one shows that input and base
    // together gave the right file.
    if (*made != e.sha256) return fail(e.path + " does not come out as the update expects");
    if (::fchmod(out.fd, installed_mode(e.mode)) != 0)
      return fail("cannot set the mode of " + e.path + ": " + errno_text());
    return {};
  }

  // Each link was checked on its own; through one another they must still end inside.
  Status check_links() const {
    std::error_code ec;
    // The bundle's path may itself run through links, so the root is resolved before it is
    // compared with resolved targets.
    const auto root = fs::canonical(out_, ec);
    if (ec) return fail("cannot resolve the new bundle: " + ec.message());
    for (const auto& e : m_.entries) {
      if (e.kind != PatchEntry::Kind::Link) continue;
      // Example: "x/y/up" pointing to "../.." ends at the root, which is allowed. "l" pointing to
      // "x/y/up/.." looks like "x/y" by its text, but followed on disk it goes to the root and
      // then one above, so it is refused here.
      const auto resolved = fs::weakly_canonical(out_ / e.path, ec);
      const auto rel = resolved.lexically_relative(root);
      if (ec || (!rel.empty() && *rel.begin() == "..")) return fail("link " + e.path + " points outside the bundle");
    }
    return {};
  }

  const PatchManifest& m_;
  fs::path installed_;
  // Opened once in run(); keep and unpack look up installed files from it, so the whole build
  // reads one directory even if the bundle's path comes to name another.
  Fd installed_fd_;
  fs::path objects_;
  fs::path out_;
};

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // ok_ gathers any failure from here on: add then does nothing and hex reports it, so callers
  // need to check only the final result.
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::add(std::span<const std::uint8_t> b) {
  if (ok_ && !b.empty()) ok_ = EVP_DigestUpdate(ctx_, b.data(), b.size()) == 1;
}

Result<std::string> Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, d, &len) != 1) return fail("cannot compute a SHA-256");
  // The digest is finished and the context used up, so a second call gives an error instead of
  // another value.
  ok_ = false;
  return to_hex(d, len);
}

// An object shared by several files counts once, because the sum runs over the map by name: two
// entries naming the same 500-byte object add 500, not 1000.
std::uint64_t PatchManifest::objects_size() const {
  std::uint64_t sum = 0;
  for (const auto& [name, size] : objects()) sum += size;
  return sum;
}

std::map<std::string, std::uint64_t> PatchManifest::objects() const {
  std::map<std::string, std::uint64_t> out;
  // Files kept from the installed bundle need no object. emplace keeps the first size for a name;
  // the parser has refused manifests in which the sizes differ.
  for (const auto& e : entries)
    if (e.kind == PatchEntry::Kind::File && e.how != PatchEntry::How::Same) out.emplace(e.object, e.object_size);
  return out;
}

// libcrypto's SHA-256 uses the processor's SHA instructions: hashing every file of the bundle
// is most of a patch install's time.
std::string sha256_hex(std::span<const std::uint8_t> data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return to_hex(d, n);
}

Result<std::string> sha256_file(const fs::path& file) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return fail("cannot read " + file.string() + ": " + errno_text());
  return sha256_fd(in.fd, file.string());
}

// The keys and type words must match parse_patch_manifest. Modes are written as plain numbers, so
// 0755 appears as 493. Paths and targets must be valid UTF-8, or dump throws.
std::string write_patch_manifest(const PatchManifest& m) {
  json files = json::array();
  for (const auto& e : m.entries) {
    json f = {{"path", e.path}};
    switch (e.kind) {
      case PatchEntry::Kind::Dir:
        f["type"] = "dir";
        f["mode"] = e.mode;
        break;
      case PatchEntry::Kind::Link:
        f["type"] = "link";
        f["target"] = e.target;
        break;
      case PatchEntry::Kind::File:
        f["type"] = "file";
        f["mode"] = e.mode;
        f["size"] = e.size;
        f["sha256"] = e.sha256;
        f["how"] = how_name(e.how);
        if (e.how == PatchEntry::How::Patch) f["base"] = e.base_sha256;
        if (e.how != PatchEntry::How::Same) {
          f["object"] = e.object;
          f["object_size"] = e.object_size;
        }
        break;
    }
    files.push_back(std::move(f));
  }
  json out = {{"format", m.format}, {"version", m.version}, {"from", m.from},
              {"bundle", m.bundle}, {"mode", m.mode},       {"files", std::move(files)}};
  return out.dump(1) + "\n";
}

Result<PatchManifest> parse_patch_manifest(std::string_view text, const PatchLimits& limits) {
  // Checked first, so the size of the text limits what the JSON parser has to build.
  if (text.size() > kMaxPatchManifestBytes) return fail("the patch manifest is too large");
  // The last argument turns exceptions off: broken text gives a discarded value, which the object
  // check below refuses too.
  const json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_object()) return fail("the patch manifest is not a JSON object");
  // Answers null for a missing key and for a wrong type alike. The pointer leads into j, so it is
  // good only while j lives.
  auto str = [&](const json& o, const char* k) -> const std::string* {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  auto num = [&](const json& o, const char* k) -> std::optional<std::uint64_t> {
    auto it = o.find(k);
    // Negative numbers and fractions are refused here, even one written as 1.0.
    if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto mode_of = [&](const json& o) -> std::optional<std::uint32_t> {
    auto v = num(o, "mode");
    // 493 (0755) passes; 2541 (04755) has a bit outside the mask and is refused. Write bits for
    // group and others pass here and are dropped by installed_mode when the bundle is built.
    if (!v || (*v & ~std::uint64_t(0777))) return std::nullopt;  // no setuid, setgid or sticky bit
    return std::uint32_t(*v);
  };

  PatchManifest m;
  auto format = num(j, "format");
  if (!format || *format != std::uint64_t(kPatchFormat)) return fail("the patch manifest has an unknown format");
  const std::string *version = str(j, "version"), *from = str(j, "from"), *bundle = str(j, "bundle");
  if (!version || !from || !bundle || version->empty() || from->empty())
    return fail("the patch manifest names no versions");
  // The name must be a single path element with something before ".app", hence more than 4
  // characters.
  if (!clean_path(*bundle) || bundle->find('/') != std::string::npos || bundle->size() <= 4 ||
      !bundle->ends_with(".app"))
    return fail("the patch manifest's bundle is not an application bundle (*.app)");
  auto top_mode = mode_of(j);
  if (!top_mode) return fail("the patch manifest's bundle mode is not usable");
  m.version = *version;
  m.from = *from;
  m.bundle = *bundle;
  m.mode = *top_mode;

  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return fail("the patch manifest lists no files");
  if (files->size() > kMaxPatchEntries) return fail("the patch manifest lists too many files");

  // The division tests whether the product would overflow; if so the limit becomes the largest
  // value instead of wrapping round to a small one.
  const std::uint64_t max_bundle = limits.max_download > UINT64_MAX / kMaxBundleToDownloadRatio
                                       ? UINT64_MAX
                                       : limits.max_download * kMaxBundleToDownloadRatio;
  std::uint64_t bundle_size = 0;
  // seen holds every path, dirs only the directories, so that a file or link cannot serve as a
  // parent.
  std::set<std::string> seen, dirs;
  std::map<std::string, std::uint64_t> objects;
  for (const auto& f : *files) {
    if (!f.is_object()) return fail("the patch manifest has an entry that is not an object");
    PatchEntry e;
    const std::string* path = str(f, "path");
    const std::string* type = str(f, "type");
    if (!path || !clean_path(*path)) return fail("the patch manifest has an unusable path");
    e.path = *path;
    const std::string where = "patch manifest, " + e.path + ": ";
    if (!seen.insert(e.path).second) return fail(where + "listed twice");
    // This is the order Builder depends on. As a parent must be a listed directory, no entry is
    // ever created through a link from the same manifest.
    if (auto parent = parent_of(e.path); !parent.empty() && !dirs.contains(parent))
      return fail(where + "its directory is not listed before it");
    if (!type) return fail(where + "no type");

    if (*type == "dir") {
      e.kind = PatchEntry::Kind::Dir;
      auto mode = mode_of(f);
      if (!mode) return fail(where + "unusable mode");
      e.mode = *mode;
      dirs.insert(e.path);
    } else if (*type == "link") {
      e.kind = PatchEntry::Kind::Link;
      const std::string* target = str(f, "target");
      if (!target || target->empty() || target->front() == '/' || target->find('\0') != std::string::npos)
        return fail(where + "the link's target is not usable");
      // Judged by the text alone, relative to the bundle: for "a/l" the target "../b" gives "b"
      // and passes, while "../../b" gives "../b" and is refused. Builder::check_links later
      // follows the real links.
      auto resolved = (fs::path(parent_of(e.path)) / *target).lexically_normal();
      if (!resolved.empty() && *resolved.begin() == "..") return fail(where + "the link points outside the bundle");
      e.target = *target;
    } else if (*type == "file") {
      e.kind = PatchEntry::Kind::File;
      auto mode = mode_of(f);
      auto size = num(f, "size");
      const std::string* sha = str(f, "sha256");
      const std::string* how = str(f, "how");
      if (!mode || !size || !sha || !is_hash(*sha) || !how) return fail(where + "incomplete file entry");
      e.mode = *mode;
      e.size = *size;
      e.sha256 = *sha;
      // Compares with the room left, because adding first could overflow: with a limit of 100 and
      // 70 used, a size of 40 exceeds 30 and is refused. Unchanged files count as well.
      if (e.size > max_bundle - bundle_size) return fail("the patch manifest's files are too large in all");
      bundle_size += e.size;
      if (*how == "same") {
        e.how = PatchEntry::How::Same;
      } else if (*how == "patch" || *how == "whole") {
        e.how = *how == "patch" ? PatchEntry::How::Patch : PatchEntry::How::Whole;
        const std::string* object = str(f, "object");
        // A size of 0 is refused for the object though not for the file: even an empty file packs
        // into a frame of a few bytes.
        auto object_size = num(f, "object_size");
        if (!object || !is_hash(*object) || !object_size || *object_size == 0)
          return fail(where + "no usable object");
        if (*object_size > limits.max_download) return fail(where + "its object is larger than an update may be");
        e.object = *object;
        e.object_size = *object_size;
        // Several files may share an object, but its name is the hash of its content, so two
        // different sizes cannot both be right.
        if (auto [it, added] = objects.emplace(e.object, e.object_size); !added && it->second != e.object_size)
          return fail(where + "one object with two sizes");
        if (e.how == PatchEntry::How::Patch) {
          const std::string* base = str(f, "base");
          if (!base || !is_hash(*base)) return fail(where + "a patch without the file it applies to");
          e.base_sha256 = *base;
        }
      } else {
        return fail(where + "unknown way to get the file");
      }
    } else {
      return fail(where + "unknown type");
    }
    m.entries.push_back(std::move(e));
  }
  if (objects.size() > kMaxPatchObjects) return fail("the patch manifest names too many objects");
  std::uint64_t sum = 0;
  for (const auto& [name, size] : objects) {
    // Again compares with the room left, so sum stays within the limit and cannot wrap. Shared
    // objects count once, as in objects_size().
    if (size > limits.max_download - sum) return fail("the patch set is larger than an update may be");
    sum += size;
  }
  return m;
}

// Packs every changed file whole and, where there is a usable old file, also as a patch, and keeps
// the smaller. Files are held in memory complete, so this needs far more memory than applying the
// set.
Result<PatchManifest> make_patch_set(const fs::path& old_bundle, const fs::path& new_bundle, std::string from,
                                     std::string version, const fs::path& objects_dir) {
  std::error_code ec;
  if (!fs::is_directory(new_bundle, ec) || !fs::is_directory(old_bundle, ec))
    return fail("both bundles must be directories");
  PatchManifest m;
  m.from = std::move(from);
  m.version = std::move(version);
  m.bundle = fs::absolute(new_bundle).lexically_normal().filename().string();
  // A path with a trailing slash, such as "out/X.app/", still has an empty last element after
  // normalizing; the name is then that of its parent path, "X.app".
  if (m.bundle.empty()) m.bundle = fs::absolute(new_bundle).lexically_normal().parent_path().filename().string();
  m.mode = std::uint32_t(fs::status(new_bundle).permissions()) & 0777;
  fs::create_directories(objects_dir, ec);
  if (ec) return fail("cannot create " + objects_dir.string() + ": " + ec.message());

  // Sorted by path, a directory comes before its contents, since "a" sorts before "a/b"; the
  // parser demands that order. It also makes the manifest independent of the order the file system
  // lists names in.
  std::map<std::string, fs::directory_entry> all;
  for (fs::recursive_directory_iterator it(new_bundle, ec), end; !ec && it != end; it.increment(ec))
    all.emplace(it->path().lexically_relative(new_bundle).generic_string(), *it);
  if (ec) return fail("cannot list " + new_bundle.string() + ": " + ec.message());

  for (const auto& [rel, entry] : all) {
    PatchEntry e;
    e.path = rel;
    // Does not follow links, so a link to a directory is recorded as a link and not as a
    // directory.
    const auto st = entry.symlink_status();
    if (fs::is_symlink(st)) {
      e.kind = PatchEntry::Kind::Link;
      e.target = fs::read_symlink(entry.path()).string();
    } else if (fs::is_directory(st)) {
      e.kind = PatchEntry::Kind::Dir;
      e.mode = std::uint32_t(st.permissions()) & 0777;
    } else if (fs::is_regular_file(st)) {
      e.kind = PatchEntry::Kind::File;
      e.mode = std::uint32_t(st.permissions()) & 0777;
      auto data = read_all(entry.path());
      if (!data) return fail(data.error());
      e.size = data->size();
      e.sha256 = sha256_hex(*data);
      const fs::path old = old_bundle / rel;
      std::vector<std::uint8_t> base;
      // An old path that is missing or is not a regular file leaves base empty, and the new file
      // is then sent whole.
      if (fs::is_regular_file(fs::symlink_status(old, ec))) {
        auto b = read_all(old);
        if (!b) return fail(b.error());
        base = std::move(*b);
      }
      // An empty base also stands for "no old file", so a file that is empty in both bundles goes
      // out as a small whole object. The mode plays no part here: keep copies the file when only
      // its mode differs.
      if (!base.empty() && sha256_hex(base) == e.sha256) {
        e.how = PatchEntry::How::Same;
      } else {
        auto whole = compress(*data, {});
        if (!whole) return fail(rel + ": " + whole.error());
        std::vector<std::uint8_t> object = std::move(*whole);
        e.how = PatchEntry::How::Whole;
        // Half the largest window at most, which leaves the other half for the new file; with both
        // of about that size, the patch can still reach the whole base.
        if (!base.empty() && base.size() <= (std::uint64_t(1) << (kMaxPatchWindowLog - 1))) {
          auto patch = compress(*data, base);
          if (!patch) return fail(rel + ": " + patch.error());
          // On a tie the whole object stays, as it does not depend on the installed file.
          if (patch->size() < object.size()) {
            object = std::move(*patch);
            e.how = PatchEntry::How::Patch;
            e.base_sha256 = sha256_hex(base);
          }
        }
        // The hash is of the compressed bytes, so files that pack to the same bytes share one
        // object.
        e.object = sha256_hex(object);
        e.object_size = object.size();
        // An existing name can be skipped, because the name stands for the content and write_file
        // lets it appear only once complete.
        if (!fs::exists(objects_dir / e.object))
          if (auto w = write_file(objects_dir / e.object, object); !w) return fail(w.error());
      }
    } else {
      return fail("not a file, directory or link: " + rel);
    }
    m.entries.push_back(std::move(e));
  }
  return m;
}

// The staged bundle must not exist yet, though its parent directory must. After a failure,
// whatever was built so far is left for the caller to remove.
Status apply_patch_set(const PatchManifest& m, const fs::path& installed_bundle, const fs::path& objects_dir,
                       const fs::path& staged_bundle) {
  return Builder(m, installed_bundle, objects_dir, staged_bundle).run();
}

}  // namespace shell::updater
