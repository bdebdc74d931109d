// kv-dia-quen: a file system for tests that forgets what was never flushed,
// as a disk does at a power cut. It passes through to a backing directory
// and keeps, in memory, what a cut would undo:
//   - a file's data (writes, truncations) is durable once the file is
//     fsync'd or fdatasync'd; until then the file's content and times as of
//     its last flush are kept aside;
//   - a name (create, mkdir, rename, link, symlink, unlink, rmdir) is durable
//     once its directory is fsync'd; a rename changes two directories, each
//     durable on its own. A file's fsync does not make its name durable;
//   - permissions, owners and times are passed through and never undone
//     (except a file's times, which go back with its data).
// SIGUSR1 is the cut: the file system unmounts, puts every file and directory
// back as it was at its last flush, and exits. With -o hat=N the cut keeps a
// seeded part of what was pending instead of nothing: each 4 KiB block of each
// unflushed write (and each unflushed truncation) survives with even odds, so
// writes come out torn at block boundaries and applied out of order. A clean
// unmount (fusermount3 -u, SIGTERM) is a clean shutdown: everything stays.
//
//   kv-dia-quen BACKING MOUNTPOINT [-o hat=N]
// prints "san-sang" once mounted, "da-cat" after a cut.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* KIN = ".kv-dia-quen";  // our own entries in the backing root, hidden
constexpr off_t KHOI = 4096;

struct Viec {          // one unflushed change of a file's data
  bool cat_ngan;       // a truncation to co, else a write of du_lieu at tu
  off_t tu;
  off_t co;
  std::string du_lieu;
};

struct TepCho {        // a file with unflushed data
  bool goc_rong;       // created since: nothing durable of its data
  std::string goc;     // else a copy of its durable content, under KIN
  struct timespec thoi_gian[2];
  std::vector<Viec> viec;
};

struct Muc {
  ino_t ino;
  bool thu_muc;
};

std::string g_nen;                           // the backing directory
std::string g_kin;                           // g_nen/KIN
std::map<ino_t, TepCho> g_tep;               // by backing inode
std::map<ino_t, std::map<std::string, Muc>> g_ten;  // directory inode -> its durable entries, while they differ
std::optional<uint64_t> g_hat;
uint64_t g_dem = 0;                          // names under KIN
volatile sig_atomic_t g_cat = 0;
struct fuse* g_fuse = nullptr;

std::string nen(const char* p) { return g_nen + p; }

bool la_kin(const char* p) {
  size_t n = std::strlen(KIN);
  return p[0] == '/' && std::strncmp(p + 1, KIN, n) == 0 && (p[n + 1] == 0 || p[n + 1] == '/');
}

std::string cha(const std::string& p) {
  auto i = p.rfind('/');
  return i == 0 ? "/" : p.substr(0, i);
}

std::optional<struct stat> lstat_nen(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string ten_kin(const char* loai) { return g_kin + "/" + loai + "-" + std::to_string(++g_dem); }

// Entries of a backing directory, ours hidden.
std::map<std::string, Muc> liet_ke(const std::string& thu_muc, bool goc) {
  std::map<std::string, Muc> ra;
  DIR* d = ::opendir(thu_muc.c_str());
  if (!d) return ra;
  while (auto* e = ::readdir(d)) {
    std::string t = e->d_name;
    if (t == "." || t == ".." || (goc && t == KIN)) continue;
    auto st = lstat_nen(thu_muc + "/" + t);
    if (st) ra[t] = {st->st_ino, S_ISDIR(st->st_mode)};
  }
  ::closedir(d);
  return ra;
}

// Before the first change of a directory's names since its last flush: what
// it holds durably is what it holds now.
void truoc_doi_ten(const std::string& p) {
  auto st = lstat_nen(nen(p.c_str()));
  if (!st || g_ten.count(st->st_ino)) return;
  g_ten[st->st_ino] = liet_ke(nen(p.c_str()), p == "/");
}

// A name about to go: the file stays reachable under KIN (its inode is not
// freed, so it cannot be reused), a durable name may still point to it.
int giu_lai(const std::string& p_nen) {
  auto st = lstat_nen(p_nen);
  if (!st) return -errno;
  if (S_ISDIR(st->st_mode)) return 0;
  return ::link(p_nen.c_str(), ten_kin("tep").c_str()) == 0 ? 0 : -errno;
}

// Before the first change of a file's data since its last flush.
int truoc_ghi(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -errno;
  if (g_tep.count(st.st_ino)) return 0;
  TepCho t{};
  t.thoi_gian[0] = st.st_atim;
  t.thoi_gian[1] = st.st_mtim;
  t.goc = ten_kin("goc");
  // Read through a descriptor of its own: the caller's may be write-only.
  int vao = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
  if (vao < 0) return -errno;
  int ra = ::open(t.goc.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (ra < 0) {
    int e = errno;
    ::close(vao);
    return -e;
  }
  char buf[65536];
  int loi = 0;
  for (;;) {
    ssize_t n = ::read(vao, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0) loi = -errno;
      break;
    }
    if (::write(ra, buf, n) != n) {
      loi = -EIO;
      break;
    }
  }
  ::close(vao);
  ::close(ra);
  if (loi) return loi;
  g_tep[st.st_ino] = std::move(t);
  return 0;
}

void tep_moi(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  TepCho t{};
  t.goc_rong = true;
  t.thoi_gian[0] = st.st_atim;
  t.thoi_gian[1] = st.st_mtim;
  g_tep[st.st_ino] = std::move(t);
}

void tep_ben(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  auto it = g_tep.find(st.st_ino);
  if (it == g_tep.end()) return;
  if (!it->second.goc_rong) ::unlink(it->second.goc.c_str());
  g_tep.erase(it);
}

// -- operations

int op_getattr(const char* p, struct stat* st, struct fuse_file_info* fi) {
  if (la_kin(p)) return -ENOENT;
  int r = fi ? ::fstat(fi->fh, st) : ::lstat(nen(p).c_str(), st);
  return r == 0 ? 0 : -errno;
}

int op_readlink(const char* p, char* buf, size_t n) {
  ssize_t r = ::readlink(nen(p).c_str(), buf, n - 1);
  if (r < 0) return -errno;
  buf[r] = 0;
  return 0;
}

int op_readdir(const char* p, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  DIR* d = ::opendir(nen(p).c_str());
  if (!d) return -errno;
  bool goc = std::strcmp(p, "/") == 0;
  while (auto* e = ::readdir(d)) {
    if (goc && std::strcmp(e->d_name, KIN) == 0) continue;
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = DTTOIF(e->d_type);
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int op_mkdir(const char* p, mode_t m) {
  if (la_kin(p)) return -EPERM;
  truoc_doi_ten(cha(p));
  return ::mkdir(nen(p).c_str(), m) == 0 ? 0 : -errno;
}

int op_symlink(const char* dich, const char* p) {
  if (la_kin(p)) return -EPERM;
  truoc_doi_ten(cha(p));
  return ::symlink(dich, nen(p).c_str()) == 0 ? 0 : -errno;
}

int op_unlink(const char* p) {
  if (la_kin(p)) return -ENOENT;
  truoc_doi_ten(cha(p));
  if (int r = giu_lai(nen(p))) return r;
  return ::unlink(nen(p).c_str()) == 0 ? 0 : -errno;
}

// A directory removed goes under KIN instead (it is empty), so a durable
// name can still point to it.
int bo_thu_muc(const std::string& p_nen) {
  auto ds = liet_ke(p_nen, false);
  if (!ds.empty()) return -ENOTEMPTY;
  auto st = lstat_nen(p_nen);
  if (!st) return -errno;
  if (!g_ten.count(st->st_ino)) g_ten[st->st_ino] = {};
  return ::rename(p_nen.c_str(), ten_kin("thu-muc").c_str()) == 0 ? 0 : -errno;
}

int op_rmdir(const char* p) {
  if (la_kin(p)) return -ENOENT;
  truoc_doi_ten(cha(p));
  auto st = lstat_nen(nen(p));
  if (!st) return -errno;
  if (!S_ISDIR(st->st_mode)) return -ENOTDIR;
  return bo_thu_muc(nen(p));
}

int op_rename(const char* tu, const char* den, unsigned int co) {
  if (la_kin(tu) || la_kin(den)) return -EPERM;
  if (co & ~RENAME_NOREPLACE) return -EINVAL;
  auto nguon = lstat_nen(nen(tu));
  if (!nguon) return -errno;
  auto dich = lstat_nen(nen(den));
  if (dich && (co & RENAME_NOREPLACE)) return -EEXIST;
  truoc_doi_ten(cha(tu));
  truoc_doi_ten(cha(den));
  if (dich && dich->st_ino == nguon->st_ino) return 0;
  if (dich) {
    if (S_ISDIR(dich->st_mode) != S_ISDIR(nguon->st_mode)) return S_ISDIR(dich->st_mode) ? -EISDIR : -ENOTDIR;
    int r = S_ISDIR(dich->st_mode) ? bo_thu_muc(nen(den)) : giu_lai(nen(den));
    if (r) return r;
  }
  return ::rename(nen(tu).c_str(), nen(den).c_str()) == 0 ? 0 : -errno;
}

int op_link(const char* tu, const char* den) {
  if (la_kin(tu) || la_kin(den)) return -EPERM;
  truoc_doi_ten(cha(den));
  return ::link(nen(tu).c_str(), nen(den).c_str()) == 0 ? 0 : -errno;
}

int op_chmod(const char* p, mode_t m, struct fuse_file_info* fi) {
  int r = fi ? ::fchmod(fi->fh, m) : ::chmod(nen(p).c_str(), m);
  return r == 0 ? 0 : -errno;
}

int op_chown(const char* p, uid_t u, gid_t g, struct fuse_file_info* fi) {
  int r = fi ? ::fchown(fi->fh, u, g) : ::lchown(nen(p).c_str(), u, g);
  return r == 0 ? 0 : -errno;
}

int cat_ngan(int fd, off_t co) {
  if (int r = truoc_ghi(fd)) return r;
  struct stat st;
  ::fstat(fd, &st);
  g_tep[st.st_ino].viec.push_back({true, 0, co, {}});
  return ::ftruncate(fd, co) == 0 ? 0 : -errno;
}

int op_truncate(const char* p, off_t co, struct fuse_file_info* fi) {
  if (fi) return cat_ngan(fi->fh, co);
  int fd = ::open(nen(p).c_str(), O_WRONLY);
  if (fd < 0) return -errno;
  int r = cat_ngan(fd, co);
  ::close(fd);
  return r;
}

int op_utimens(const char* p, const struct timespec tv[2], struct fuse_file_info* fi) {
  int r = fi ? ::futimens(fi->fh, tv) : ::utimensat(AT_FDCWD, nen(p).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : -errno;
}

int op_open(const char* p, struct fuse_file_info* fi) {
  if (la_kin(p)) return -ENOENT;
  int fd = ::open(nen(p).c_str(), fi->flags & ~(O_TRUNC | O_APPEND));
  if (fd < 0) return -errno;
  if (fi->flags & O_TRUNC) {
    if (int r = cat_ngan(fd, 0)) {
      ::close(fd);
      return r;
    }
  }
  fi->fh = fd;
  return 0;
}

int op_create(const char* p, mode_t m, struct fuse_file_info* fi) {
  if (la_kin(p)) return -EPERM;
  truoc_doi_ten(cha(p));
  bool co_san = lstat_nen(nen(p)).has_value();
  int fd = ::open(nen(p).c_str(), (fi->flags & ~(O_TRUNC | O_APPEND)) | O_CREAT, m);
  if (fd < 0) return -errno;
  if (!co_san) {
    tep_moi(fd);
  } else if (fi->flags & O_TRUNC) {
    if (int r = cat_ngan(fd, 0)) {
      ::close(fd);
      return r;
    }
  }
  fi->fh = fd;
  return 0;
}

int op_read(const char*, char* buf, size_t n, off_t tu, struct fuse_file_info* fi) {
  ssize_t r = ::pread(fi->fh, buf, n, tu);
  return r < 0 ? -errno : static_cast<int>(r);
}

int op_write(const char*, const char* buf, size_t n, off_t tu, struct fuse_file_info* fi) {
  if (int r = truoc_ghi(fi->fh)) return r;
  ssize_t r = ::pwrite(fi->fh, buf, n, tu);
  if (r < 0) return -errno;
  struct stat st;
  ::fstat(fi->fh, &st);
  g_tep[st.st_ino].viec.push_back({false, tu, 0, std::string(buf, r)});
  return static_cast<int>(r);
}

int op_statfs(const char*, struct statvfs* st) { return ::statvfs(g_nen.c_str(), st) == 0 ? 0 : -errno; }

int op_release(const char*, struct fuse_file_info* fi) {
  ::close(fi->fh);
  return 0;
}

int op_fsync(const char*, int, struct fuse_file_info* fi) {
  tep_ben(fi->fh);
  return 0;
}

int op_opendir(const char* p, struct fuse_file_info*) {
  if (la_kin(p)) return -ENOENT;
  auto st = lstat_nen(nen(p));
  if (!st) return -errno;
  return S_ISDIR(st->st_mode) ? 0 : -ENOTDIR;
}

int op_fsyncdir(const char* p, int, struct fuse_file_info*) {
  auto st = lstat_nen(nen(p));
  if (st) g_ten.erase(st->st_ino);
  return 0;
}

int op_access(const char* p, int m) { return ::access(nen(p).c_str(), m) == 0 ? 0 : -errno; }

void* op_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Backing inode numbers show through (a snapshot's stat cache keys on them),
  // and the kernel asks for every change (nothing cached that a cut undoes).
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

// -- the cut

// Every inode reachable in the backing directory, ours included: one path each.
void quet(const std::string& p, std::map<ino_t, std::string>& ra) {
  DIR* d = ::opendir(p.c_str());
  if (!d) return;
  std::vector<std::string> con;
  while (auto* e = ::readdir(d)) {
    std::string t = e->d_name;
    if (t == "." || t == "..") continue;
    con.push_back(t);
  }
  ::closedir(d);
  for (auto& t : con) {
    std::string q = p + "/" + t;
    auto st = lstat_nen(q);
    if (!st) continue;
    ra.emplace(st->st_ino, q);
    if (S_ISDIR(st->st_mode)) quet(q, ra);
  }
}

// A file's data as of its last flush, and a seeded part of what came after.
void tra_du_lieu(const std::string& p, const TepCho& t, std::mt19937_64* hat) {
  int fd = ::open(p.c_str(), O_WRONLY);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) != 0) std::perror("kv-dia-quen: ftruncate");
  if (!t.goc_rong) {
    int g = ::open(t.goc.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    off_t tu = 0;
    while (g >= 0 && (n = ::read(g, buf, sizeof buf)) > 0) {
      if (::pwrite(fd, buf, n, tu) != n) std::perror("kv-dia-quen: pwrite");
      tu += n;
    }
    if (g >= 0) ::close(g);
  }
  if (hat) {
    for (auto& v : t.viec) {
      if (v.cat_ngan) {
        if ((*hat)() & 1) {
          if (::ftruncate(fd, v.co) != 0) std::perror("kv-dia-quen: ftruncate");
        }
        continue;
      }
      // Block by block, each kept or lost on its own: torn at block boundaries.
      off_t het = v.tu + static_cast<off_t>(v.du_lieu.size());
      for (off_t a = v.tu; a < het;) {
        off_t b = std::min(het, (a / KHOI + 1) * KHOI);
        if ((*hat)() & 1) {
          if (::pwrite(fd, v.du_lieu.data() + (a - v.tu), b - a, a) != b - a) std::perror("kv-dia-quen: pwrite");
        }
        a = b;
      }
    }
  }
  ::futimens(fd, t.thoi_gian);
  ::close(fd);
}

// The durable tree, rebuilt under moi from the durable entries of every
// directory (the live ones where nothing changed); files are linked, so they
// keep their inodes and data.
void dung_lai(ino_t thu_muc, const std::string& moi, const std::map<ino_t, std::string>& cho, bool goc,
              std::set<ino_t>& da_co) {
  std::map<std::string, Muc> ds;
  auto it = g_ten.find(thu_muc);
  if (it != g_ten.end()) {
    ds = it->second;
  } else {
    auto o = goc ? std::optional<std::string>(g_nen) : std::nullopt;
    if (!o) {
      auto c = cho.find(thu_muc);
      if (c == cho.end()) return;
      o = c->second;
    }
    ds = liet_ke(*o, goc);
  }
  for (auto& [ten, m] : ds) {
    auto c = cho.find(m.ino);
    if (c == cho.end()) {
      std::fprintf(stderr, "kv-dia-quen: %s: inode %ju gone\n", ten.c_str(), static_cast<uintmax_t>(m.ino));
      continue;
    }
    std::string q = moi + "/" + ten;
    if (m.thu_muc) {
      // A directory is in one place: the first durable name that has it.
      if (!da_co.insert(m.ino).second) continue;
      auto st = lstat_nen(c->second);
      ::mkdir(q.c_str(), st ? (st->st_mode & 07777) : 0700);
      dung_lai(m.ino, q, cho, false, da_co);
      if (st) {
        struct timespec tg[2] = {st->st_atim, st->st_mtim};
        ::utimensat(AT_FDCWD, q.c_str(), tg, 0);
      }
    } else if (::link(c->second.c_str(), q.c_str()) != 0) {
      std::fprintf(stderr, "kv-dia-quen: link %s: %s\n", q.c_str(), std::strerror(errno));
    }
  }
}

void xoa_het(const std::string& p) {
  auto st = lstat_nen(p);
  if (!st) return;
  if (S_ISDIR(st->st_mode)) {
    for (auto& [t, m] : liet_ke(p, false)) xoa_het(p + "/" + t);
    ::rmdir(p.c_str());
  } else {
    ::unlink(p.c_str());
  }
}

void cat_dien() {
  std::map<ino_t, std::string> cho;
  quet(g_nen, cho);
  std::mt19937_64 may(g_hat.value_or(0));
  for (auto& [ino, t] : g_tep) {
    auto c = cho.find(ino);
    if (c != cho.end()) tra_du_lieu(c->second, t, g_hat ? &may : nullptr);
  }
  std::string moi = g_kin + "/moi";
  ::mkdir(moi.c_str(), 0700);
  std::set<ino_t> da_co;
  auto goc = lstat_nen(g_nen);
  dung_lai(goc->st_ino, moi, cho, true, da_co);
  // The live tree goes, the durable one comes in its place.
  std::string cu = g_kin + "/cu";
  ::mkdir(cu.c_str(), 0700);
  for (auto& [t, m] : liet_ke(g_nen, true)) ::rename((g_nen + "/" + t).c_str(), (cu + "/" + t).c_str());
  for (auto& [t, m] : liet_ke(moi, false)) ::rename((moi + "/" + t).c_str(), (g_nen + "/" + t).c_str());
  xoa_het(g_kin);
}

void khi_dung(int) {
  if (g_fuse) fuse_exit(g_fuse);
}

void khi_cat(int) {
  g_cat = 1;
  if (g_fuse) fuse_exit(g_fuse);
}

struct TuyChon {
  char* hat;
};
const struct fuse_opt TUY_CHON[] = {{"hat=%s", offsetof(TuyChon, hat), 0}, FUSE_OPT_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "dung: kv-dia-quen BACKING MOUNTPOINT [-o hat=N]\n");
    return 2;
  }
  char thuc[PATH_MAX];
  if (!::realpath(argv[1], thuc)) {
    std::perror(argv[1]);
    return 2;
  }
  g_nen = thuc;
  g_kin = g_nen + "/" + KIN;
  // Left by a file system that was itself killed: nothing is pending now.
  xoa_het(g_kin);
  if (::mkdir(g_kin.c_str(), 0700) != 0) {
    std::perror(g_kin.c_str());
    return 1;
  }
  std::vector<char*> thamSo = {argv[0]};
  for (int i = 3; i < argc; i++) thamSo.push_back(argv[i]);
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(thamSo.size()), thamSo.data());
  TuyChon tc{};
  if (fuse_opt_parse(&args, &tc, TUY_CHON, nullptr) != 0) return 2;
  if (tc.hat) g_hat = std::strtoull(tc.hat, nullptr, 10);
  fuse_opt_add_arg(&args, "-odefault_permissions");

  static struct fuse_operations op {};
  op.getattr = op_getattr;
  op.readlink = op_readlink;
  op.mkdir = op_mkdir;
  op.unlink = op_unlink;
  op.rmdir = op_rmdir;
  op.symlink = op_symlink;
  op.rename = op_rename;
  op.link = op_link;
  op.chmod = op_chmod;
  op.chown = op_chown;
  op.truncate = op_truncate;
  op.open = op_open;
  op.read = op_read;
  op.write = op_write;
  op.statfs = op_statfs;
  op.release = op_release;
  op.fsync = op_fsync;
  op.opendir = op_opendir;
  op.readdir = op_readdir;
  op.fsyncdir = op_fsyncdir;
  op.init = op_init;
  op.access = op_access;
  op.create = op_create;
  op.utimens = op_utimens;

  g_fuse = fuse_new(&args, &op, sizeof op, nullptr);
  if (!g_fuse) return 1;
  if (fuse_mount(g_fuse, argv[2]) != 0) return 1;
  // SIGTERM and SIGINT end it cleanly; only SIGUSR1 is a cut. No SA_RESTART:
  // the loop's read of the device returns, and the loop sees it must end.
  struct sigaction sa {};
  sa.sa_handler = khi_dung;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = khi_cat;
  ::sigaction(SIGUSR1, &sa, nullptr);
  std::printf("san-sang\n");
  std::fflush(stdout);
  // One thread: the pending state needs no lock, and a cut sees it whole.
  int rc = fuse_loop(g_fuse);
  fuse_unmount(g_fuse);
  if (g_cat) {
    cat_dien();
    std::printf("da-cat\n");
    std::fflush(stdout);
  } else {
    xoa_het(g_kin);
  }
  fuse_destroy(g_fuse);
  return rc < 0 ? 1 : 0;
}
