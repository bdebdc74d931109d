#include "shell/core/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/core/fd.hpp"

namespace shell::updater {
namespace {

namespace fs = std::filesystem;

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using DiskArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Entry names are made absolute under the staging directory before they reach the disk
// writer, so SECURE_NOABSOLUTEPATHS cannot be set there: clean_name refuses absolute names
// itself, before the prefix is added.
constexpr int kExtractFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

using shell::Fd;

std::string errno_text() {
  return std::strerror(errno);
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Read-only directories inside a tree would stop remove_all for a non-root user.
void make_writable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->symlink_status(ec).type() == fs::file_type::directory) make_writable(it->path());
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) make_writable(p);
  fs::remove_all(p, ec);
}

struct Staging {
  fs::path dir;
  ~Staging() {
    if (!dir.empty()) remove_tree(dir);
  }
};

// Archive name -> relative path without "." elements; "" for the archive's own root.
Result<std::string> clean_name(const char* raw) {
  if (!raw || !*raw) return fail("archive entry without a usable name");
  std::string_view s(raw);
  if (s.front() == '/') return fail("absolute path in archive: " + std::string(s));
  std::string out;
  for (std::size_t pos = 0; pos <= s.size();) {
    auto slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    auto part = s.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("'..' in archive path: " + std::string(s));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string first_component(const std::string& rel) {
  return rel.substr(0, rel.find('/'));
}

bool inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

class Extractor {
 public:
  explicit Extractor(fs::path root) : root_(std::move(root)) {}

  // Returns the name of the one top-level bundle directory.
  Result<std::string> run(std::span<const std::uint8_t> data) {
    ReadArchive in(archive_read_new(), archive_read_free);
    DiskArchive out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return fail("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), kExtractFlags);
    if (archive_read_open_memory(in.get(), data.data(), data.size()) != ARCHIVE_OK)
      return fail("not a gzip-compressed tar archive: " + archive_text(in.get()));

    for (;;) {
      archive_entry* e = nullptr;
      int r = archive_read_next_header(in.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail("corrupt archive: " + archive_text(in.get()));
      if (auto st = write_entry(in.get(), out.get(), e); !st) return fail(st.error());
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
      return fail("could not finish unpacking: " + archive_text(out.get()));
    if (top_.empty()) return fail("archive holds no application bundle");

    struct stat st;
    if (::lstat((root_ / top_).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail("'" + top_ + "' in the archive is not a directory");
    if (auto st2 = check_links(); !st2) return fail(st2.error());
    return top_;
  }

 private:
  Status write_entry(archive* in, archive* out, archive_entry* e) {
    auto name = clean_name(archive_entry_pathname(e));
    if (!name) return fail(name.error());
    if (name->empty()) return {};  // "./": the staging directory stands for it

    const char* hardlink = archive_entry_hardlink(e);
    auto type = archive_entry_filetype(e);
    if (!hardlink) {
      if (type == AE_IFCHR || type == AE_IFBLK) return fail("device entry in archive: " + *name);
      if (type == AE_IFIFO) return fail("FIFO entry in archive: " + *name);
      if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
        return fail("unsupported entry type in archive: " + *name);
    }
    if (archive_entry_mode(e) & (S_ISUID | S_ISGID)) return fail("setuid/setgid entry in archive: " + *name);

    if (auto st = check_top(*name, hardlink ? AE_IFREG : type); !st) return st;

    std::string link_copy;
    if (hardlink) {
      auto target = clean_name(hardlink);
      if (!target || !files_.contains(*target)) return fail("hard link in archive points outside the bundle: " + *name);
      link_copy = (root_ / *target).string();
      archive_entry_set_hardlink(e, link_copy.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !*target || target[0] == '/') return fail("link in archive points outside the bundle: " + *name);
      auto resolved = (fs::path(*name).parent_path() / target).lexically_normal();
      if (!inside(resolved, top_)) return fail("link in archive points outside the bundle: " + *name);
      links_.push_back(root_ / *name);
    }

    archive_entry_set_perm(e, installed_mode(archive_entry_perm(e)));
    std::string full = (root_ / *name).string();
    archive_entry_set_pathname(e, full.c_str());
    if (archive_write_header(out, e) < ARCHIVE_WARN)
      return fail("could not unpack " + *name + ": " + archive_text(out));
    if (type == AE_IFREG || hardlink) {
      const void* buf;
      std::size_t size;
      la_int64_t offset;
      int r;
      while ((r = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
          return fail("could not write " + *name + ": " + archive_text(out));
      if (r != ARCHIVE_EOF) return fail("corrupt archive at " + *name + ": " + archive_text(in));
      files_.insert(*name);
    } else {
      files_.erase(*name);
    }
    if (archive_write_finish_entry(out) < ARCHIVE_WARN)
      return fail("could not finish " + *name + ": " + archive_text(out));
    return {};
  }

  // Exactly one top-level entry, a directory named "*.app".
  Status check_top(const std::string& name, unsigned type) {
    auto first = first_component(name);
    if (top_.empty()) {
      if (first.size() <= 4 || !first.ends_with(".app"))
        return fail("top-level entry '" + first + "' is not an application bundle (*.app)");
      top_ = first;
    } else if (first != top_) {
      return fail("archive holds more than one top-level entry ('" + top_ + "', '" + first + "')");
    }
    if (name == top_ && type != AE_IFDIR) return fail("'" + top_ + "' in the archive is not a directory");
    return {};
  }

  // The lexical check at entry time cannot see through links to shallower directories
  // ("a -> .", "b -> a/../.."), so every link is resolved once the tree is complete.
  Status check_links() {
    std::error_code ec;
    auto bundle_root = fs::canonical(root_ / top_, ec);
    if (ec) return fail("cannot resolve the new bundle: " + ec.message());
    for (const auto& link : links_) {
      struct stat st;
      if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // replaced later
      auto resolved = fs::weakly_canonical(link, ec);
      if (ec || !inside(resolved, bundle_root))
        return fail("link in archive points outside the bundle: " + link.lexically_relative(root_).string());
    }
    return {};
  }

  fs::path root_;
  std::string top_;
  std::set<std::string> files_;  // regular files written so far: the only hard-link targets
  std::vector<fs::path> links_;
};

Status sync_fs_of(const fs::path& dir, bool whole_fs) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return fail("cannot open " + dir.string() + ": " + errno_text());
  if ((whole_fs ? ::syncfs(d.fd) : ::fsync(d.fd)) != 0)
    return fail("cannot flush " + dir.string() + " to disk: " + errno_text());
  return {};
}

void sweep_leftovers(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) remove_tree(it->path());
}

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

Status install_bundle(std::span<const std::uint8_t> tar_gz, const fs::path& bundle) {
  return install_bundle(tar_gz, bundle, nullptr);
}

Status install_bundle(std::span<const std::uint8_t> tar_gz, const fs::path& bundle, const InstallHook& hook,
                      const StagedCheck& check) {
  return install_staged(
      bundle, [&](const fs::path& staging) { return Extractor(staging).run(tar_gz); }, hook, check);
}

// SECURITY-CRITICAL order (the archive's or patch set's signature was checked before this is
// called): unpack or build only into a fresh staging directory beside the bundle, refusing unsafe entries ->
// check the tree (one *.app directory, every link resolving inside it) -> check the bundle
// itself (the caller's judgement: identity, version, native programs) -> flush -> exchange
// in one step -> commit, or exchange back -> only then remove the old bundle.
Status install_staged(const fs::path& bundle, const Populate& populate, const InstallHook& hook,
                      const StagedCheck& check) {
  auto step = [&](std::string_view name) -> Status { return hook ? hook(name) : Status{}; };
  std::error_code ec;

  // The real directory: a symlinked bundle path is followed, and the disk writer's symlink
  // check must not trip over links in the parent path.
  auto target = fs::canonical(bundle, ec);
  if (ec) return fail("cannot find the bundle " + bundle.string() + ": " + ec.message());
  if (!fs::is_directory(target, ec)) return fail("the bundle " + target.string() + " is not a directory");
  auto parent = target.parent_path();
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return fail("cannot install the update: " + parent.string() + " is not writable (" + errno_text() + ")");

  auto prefix = "." + target.filename().string() + ".staging-";
  sweep_leftovers(parent, prefix);

  if (auto st = step("staging"); !st) return st;
  std::string tmpl = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return fail("cannot create a staging directory in " + parent.string() + ": " + errno_text());
  Staging staging{tmpl};

  if (auto st = step("extract"); !st) return st;
  auto top = populate(staging.dir);
  if (!top) return fail(top.error());
  auto fresh = staging.dir / *top;
  if (auto st = step("check"); !st) return st;
  if (check)
    if (auto st = check(fresh); !st) return st;

  // The new files must be on disk before their names replace the old bundle.
  if (auto st = step("sync"); !st) return st;
  if (auto st = sync_fs_of(staging.dir, true); !st) return st;

  if (auto st = step("exchange"); !st) return st;
  if (!exchange(fresh, target))
    return fail("cannot swap in the new bundle at " + target.string() + ": " + errno_text());
  // From here `fresh` names the old bundle.

  Status committed = step("commit");
  if (committed) committed = sync_fs_of(parent, false);
  if (!committed) {
    if (!exchange(fresh, target))
      return fail(committed.error() + "; the old bundle could not be put back (" + errno_text() + ")");
    return committed;
  }

  if (step("remove-old")) remove_tree(staging.dir);
  staging.dir.clear();  // a failed removal is swept by the next install
  return {};
}

}  // namespace shell::updater
