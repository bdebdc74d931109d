// kv-cua-devtools: one browser's DevTools address, native, so a client's
// round trip costs one short hop. Started by the runner with the browser's
// pipe as fd 3 (to the browser) and fd 4 (from it); the runner itself talks
// over stdin/stdout with the same NUL-ended JSON, unchanged both ways. The
// endpoint opens when the runner asks (Kestrova.moCong, with the secret
// path), so the runner's own set-up always comes first. Ends when either the
// runner or the browser goes, taking every client with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cua_devtools.hpp"

namespace {

using namespace kv::cua;

constexpr int VAO_MAY_CHAY = 0, RA_MAY_CHAY = 1, RA_TRINH_DUYET = 3, VAO_TRINH_DUYET = 4;
// Same bound as the runner's own reader: no usable DevTools message is bigger.
constexpr size_t TIN_TOI_DA = 512u * 1024 * 1024;
// A client's message is held whole (unmasked, then rewritten): bounded as the
// runner's own gateway bounds it.
constexpr size_t TIN_KHACH_TOI_DA = 64u * 1024 * 1024;
// A client that stops reading is dropped before it can hold this much.
constexpr size_t HANG_KHACH_TOI_DA = 1024u * 1024 * 1024;
// Connections not (yet) WebSocket: how long they may stay, and how many; past
// that the oldest goes, so no one can wear out our descriptors with them.
constexpr int64_t CHO_DAU_MS = 10000;
constexpr size_t SO_CHO_DAU_TOI_DA = 128;

// How many times to yield for the NUL that follows a message already passed on.
constexpr int SO_LAN_NHUONG = 2;

int64_t bay_gio_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void khong_chan(int fd) {
  const int f = fcntl(fd, F_GETFL);
  if (f >= 0) fcntl(fd, F_SETFL, f | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Bytes waiting to be written to one descriptor.
struct HangRa {
  std::string du;
  size_t da = 0;
  bool trong() const { return da == du.size(); }
  size_t con() const { return du.size() - da; }
  // false: the descriptor is gone.
  bool day(int fd) {
    while (da < du.size()) {
      const ssize_t n = ::write(fd, du.data() + da, du.size() - da);
      if (n > 0) {
        da += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return false;
      }
    }
    if (da == du.size()) {
      du.clear();
      da = 0;
      tha_neu_lon(du);
    } else if (da > (1u << 20) && da * 2 > du.size()) {
      du.erase(0, da);
      da = 0;
    }
    return true;
  }
};

// NUL-ended messages read from a pipe.
struct DocNul {
  std::string du;
  size_t quet = 0;
  bool bo_nul = false;  // a message went on before its NUL came
};

// The browser writes a message and its NUL in two writes, so a read often
// ends just before the NUL. A prefix of a JSON object is never a whole JSON
// object, so a small rest that is one is the whole message: it goes on now
// instead of after another wake-up, and the NUL that follows is skipped.
constexpr size_t SOM_TOI_DA = 64 * 1024;

enum class Kieu { DAU, WS, XA };

struct KetNoi {
  int fd;
  uint64_t id;
  Kieu kieu = Kieu::DAU;
  std::string dau;
  HangRa ra;
  GiaiMaWs giai_ma{TIN_KHACH_TOI_DA};
  bool dong_sau_gui = false;
  size_t bo_qua = 0;
  int64_t luc = 0;  // accepted at (bay_gio_ms)
};

class CuaDevTools : public DinhTuyen::DauRa {
 public:
  CuaDevTools() : dinh_tuyen_(*this) {}
  int chay();

  void gui_trinh_duyet(std::string tin) override {
    // A large message is moved, not copied, when nothing waits before it.
    if (ra_trinh_duyet_.du.empty()) ra_trinh_duyet_.du = std::move(tin);
    else ra_trinh_duyet_.du.append(tin);
    ra_trinh_duyet_.du.push_back('\0');
    if (!ra_trinh_duyet_.day(RA_TRINH_DUYET)) ket_thuc();
  }
  void gui_may_chay(std::string_view tin) override {
    ra_may_chay_.du.append(tin).push_back('\0');
    if (!ra_may_chay_.day(RA_MAY_CHAY)) ket_thuc();
  }
  void gui_khach(uint64_t k, std::string tin) override {
    auto it = ket_noi_.find(k);
    if (it == ket_noi_.end() || it->second->kieu != Kieu::WS || it->second->dong_sau_gui) return;
    gui_ws(*it->second, WS_CHU, tin);
  }
  void dong_khach(uint64_t k) override { can_dong_.push_back(k); }

 private:
  void gui_ws(KetNoi& kn, uint8_t op, std::string_view du) {
    kn.ra.du.append(khung_ws(op, du));
    if (!kn.ra.day(kn.fd) || kn.ra.con() > HANG_KHACH_TOI_DA) can_dong_.push_back(kn.id);
  }
  [[noreturn]] void ket_thuc();
  void doc_pipe(int fd, DocNul& d, bool tu_trinh_duyet);
  void mo_cong(const MoCong& m);
  void nhan_ket_noi();
  void doc_khach(KetNoi& kn);
  void xu_ly_ws(KetNoi& kn);
  void dong(uint64_t k);
  bool don_cho_dau(bool them_cho);

  DinhTuyen dinh_tuyen_;
  HangRa ra_trinh_duyet_, ra_may_chay_;
  DocNul vao_may_chay_, vao_trinh_duyet_;
  int nghe_ = -1;
  int64_t nghi_den_ = 0;  // the listener is left alone until then (no descriptor was free)
  std::string duong_;
  std::map<uint64_t, std::unique_ptr<KetNoi>> ket_noi_;
  std::vector<uint64_t> can_dong_;
  uint64_t id_sau_ = 1;
};

void CuaDevTools::ket_thuc() {
  // What the runner has yet to read (the browser's last answers) goes first,
  // for as long as it keeps reading.
  for (int lan = 0; lan < 100 && !ra_may_chay_.trong(); ++lan) {
    pollfd p{RA_MAY_CHAY, POLLOUT, 0};
    if (::poll(&p, 1, 10) < 0 && errno != EINTR) break;
    if (!ra_may_chay_.day(RA_MAY_CHAY)) break;
  }
  _exit(0);
}

void CuaDevTools::doc_pipe(int fd, DocNul& d, bool tu_trinh_duyet) {
  char dem[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, dem, sizeof dem);
    if (n == 0) ket_thuc();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      ket_thuc();
    }
    size_t bo = 0;
    if (d.bo_nul) {
      while (bo < static_cast<size_t>(n) && dem[bo] != '\0' && (dem[bo] == ' ' || dem[bo] == '\n' || dem[bo] == '\r' || dem[bo] == '\t')) ++bo;
      if (bo < static_cast<size_t>(n) && dem[bo] == '\0') ++bo;
      d.bo_nul = false;
    }
    d.du.append(dem + bo, static_cast<size_t>(n) - bo);
    if (static_cast<size_t>(n) < sizeof dem) break;
  }
  size_t dau = 0;
  for (;;) {
    const size_t nul = d.du.find('\0', d.quet);
    if (nul == std::string::npos) break;
    const std::string_view tin(d.du.data() + dau, nul - dau);
    if (tu_trinh_duyet) {
      dinh_tuyen_.tu_trinh_duyet(tin);
    } else if (tin.find("\"Kestrova.") != std::string_view::npos && doc_mo_cong(tin)) {
      mo_cong(*doc_mo_cong(tin));
    } else {
      ra_trinh_duyet_.du.append(tin).push_back('\0');
    }
    dau = d.quet = nul + 1;
  }
  if (tu_trinh_duyet && d.du.size() > dau && d.du.size() - dau <= SOM_TOI_DA && d.du.back() == '}' &&
      json_hop_le(std::string_view(d.du).substr(dau))) {
    dinh_tuyen_.tu_trinh_duyet(std::string_view(d.du).substr(dau));
    dau = d.du.size();
    d.bo_nul = true;
    // The NUL is right behind, but the browser's writer may be the one we
    // preempted: let it run, and take the NUL now rather than be woken for it.
    char c;
    for (int lan = 0; d.bo_nul && lan < SO_LAN_NHUONG; ++lan) {
      sched_yield();
      const ssize_t n = ::read(fd, &c, 1);
      if (n == 1 && c == '\0') d.bo_nul = false;
      else if (n == 1) d.du.push_back(c), d.bo_nul = false;  // not the NUL after all: kept as the next message's start
      else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ket_thuc();
    }
  }
  d.du.erase(0, dau);
  tha_neu_lon(d.du);
  d.quet = d.du.size();
  if (d.du.size() > TIN_TOI_DA) ket_thuc();
  if (!tu_trinh_duyet && !ra_trinh_duyet_.day(RA_TRINH_DUYET)) ket_thuc();
}

void CuaDevTools::mo_cong(const MoCong& m) {
  const auto loi = [&](const char* tb) {
    gui_may_chay("{\"id\":" + m.id + R"(,"error":{"code":-32000,"message":")" + tb + "\"}}");
  };
  if (m.bi_mat.empty()) return loi("bi mat khong hop le");
  if (nghe_ >= 0) return loi("cong da mo");
  nghe_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (nghe_ < 0) return loi("khong tao duoc socket");
  khong_chan(nghe_);
  sockaddr_in dc{};
  dc.sin_family = AF_INET;
  dc.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dc.sin_port = 0;
  socklen_t dai = sizeof dc;
  if (::bind(nghe_, reinterpret_cast<sockaddr*>(&dc), sizeof dc) != 0 || ::listen(nghe_, 64) != 0 ||
      ::getsockname(nghe_, reinterpret_cast<sockaddr*>(&dc), &dai) != 0) {
    ::close(nghe_);
    nghe_ = -1;
    return loi("khong mo duoc cong");
  }
  duong_ = "/devtools/browser/" + m.bi_mat;
  gui_may_chay("{\"id\":" + m.id + ",\"result\":{\"cong\":" + std::to_string(ntohs(dc.sin_port)) + "}}");
}

// Drops the connections that stayed too long before (or after) their
// handshake, and the oldest such one when they are too many, or when a slot
// is needed (them_cho). Whether one went.
bool CuaDevTools::don_cho_dau(bool them_cho) {
  const int64_t bay_gio = bay_gio_ms();
  std::vector<uint64_t> cho;
  for (auto& [k, kn] : ket_noi_)
    if (kn->kieu != Kieu::WS) cho.push_back(k);  // in id order: oldest first
  size_t bo = 0;
  for (uint64_t k : cho) {
    KetNoi& kn = *ket_noi_.at(k);
    const bool qua_lau = bay_gio - kn.luc > CHO_DAU_MS;
    const bool qua_nhieu = cho.size() - bo > SO_CHO_DAU_TOI_DA || (them_cho && bo == 0);
    if (!qua_lau && !qua_nhieu) continue;
    dong(k);
    ++bo;
  }
  return bo > 0;
}

void CuaDevTools::nhan_ket_noi() {
  for (;;) {
    const int fd = ::accept(nghe_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors: make room, or stop listening until it frees up.
      if ((errno == EMFILE || errno == ENFILE) && don_cho_dau(true)) continue;
      if (errno == EMFILE || errno == ENFILE) nghi_den_ = bay_gio_ms() + 1000;
      return;
    }
    khong_chan(fd);
    const int mot = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &mot, sizeof mot);
#ifdef SO_NOSIGPIPE
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &mot, sizeof mot);
#endif
    auto kn = std::make_unique<KetNoi>();
    kn->fd = fd;
    kn->id = id_sau_++;
    kn->luc = bay_gio_ms();
    ket_noi_.emplace(kn->id, std::move(kn));
  }
}

void CuaDevTools::dong(uint64_t k) {
  auto it = ket_noi_.find(k);
  if (it == ket_noi_.end()) return;
  const bool ws = it->second->kieu == Kieu::WS;
  ::close(it->second->fd);
  ket_noi_.erase(it);
  if (ws) dinh_tuyen_.khach_dong(k);
}

void CuaDevTools::xu_ly_ws(KetNoi& kn) {
  TinWs tin;
  for (;;) {
    if (kn.dong_sau_gui) return;
    const auto kq = kn.giai_ma.lay(tin);
    if (kq == GiaiMaWs::CAN_THEM) return;
    if (kq == GiaiMaWs::LOI) {
      const int ma = kn.giai_ma.ma_loi();
      const char ma_ra[2] = {static_cast<char>(ma >> 8), static_cast<char>(ma & 0xff)};
      gui_ws(kn, WS_DONG, std::string_view(ma_ra, 2));
      kn.dong_sau_gui = true;
      return;
    }
    if (tin.op == WS_CHU) {
      dinh_tuyen_.tu_khach(kn.id, tin.du_lieu);
    } else if (tin.op == WS_PING) {
      gui_ws(kn, WS_PONG, tin.du_lieu);
    } else if (tin.op == WS_DONG) {
      gui_ws(kn, WS_DONG, dong_tra_loi(tin.du_lieu));
      kn.dong_sau_gui = true;
      return;
    }
  }
}

void CuaDevTools::doc_khach(KetNoi& kn) {
  char dem[1 << 16];
  for (;;) {
    const ssize_t n = ::read(kn.fd, dem, sizeof dem);
    if (n == 0) return can_dong_.push_back(kn.id);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) can_dong_.push_back(kn.id);
      return;
    }
    const std::string_view du(dem, static_cast<size_t>(n));
    if (kn.dong_sau_gui) continue;  // closing: nothing more is read from it
    if (kn.kieu == Kieu::XA) {
      // Read out until the client closes, so our 404 is not cut by a reset.
      kn.bo_qua += du.size();
      if (kn.bo_qua > DAU_TOI_DA * 4) return can_dong_.push_back(kn.id);
      continue;
    }
    // A short read emptied the socket: no need to ask again until poll says so.
    const bool het = du.size() < sizeof dem;
    if (kn.kieu == Kieu::WS) {
      kn.giai_ma.them(du);
      xu_ly_ws(kn);
      if (kn.dong_sau_gui || het) return;
      continue;
    }
    const size_t cu = kn.dau.size();
    kn.dau.append(du);
    const size_t tu = cu >= 3 ? cu - 3 : 0;
    const size_t het_dau = kn.dau.find("\r\n\r\n", tu);
    if (het_dau == std::string::npos && kn.dau.size() <= DAU_TOI_DA) {
      if (het) return;
      continue;
    }
    std::optional<std::string> ok;
    if (het_dau != std::string::npos) ok = bat_tay(std::string_view(kn.dau).substr(0, het_dau + 4), duong_);
    if (!ok) {
      kn.kieu = Kieu::XA;
      kn.ra.du.append(KHONG_CO);
      kn.ra.day(kn.fd);
      ::shutdown(kn.fd, SHUT_WR);
      kn.dau.clear();
      continue;
    }
    kn.kieu = Kieu::WS;
    kn.ra.du.append(*ok);
    if (!kn.ra.day(kn.fd)) return can_dong_.push_back(kn.id);
    kn.giai_ma.them(std::string_view(kn.dau).substr(het_dau + 4));
    kn.dau.clear();
    kn.dau.shrink_to_fit();
    dinh_tuyen_.khach_moi(kn.id);
    xu_ly_ws(kn);
    if (kn.dong_sau_gui || het) return;
  }
}

int CuaDevTools::chay() {
  for (int fd : {VAO_MAY_CHAY, RA_MAY_CHAY, RA_TRINH_DUYET, VAO_TRINH_DUYET}) khong_chan(fd);
  std::vector<pollfd> ds;
  std::vector<uint64_t> cua_ai;
  for (;;) {
    ds.clear();
    cua_ai.clear();
    ds.push_back({VAO_MAY_CHAY, POLLIN, 0});
    ds.push_back({VAO_TRINH_DUYET, POLLIN, 0});
    ds.push_back({RA_MAY_CHAY, static_cast<short>(ra_may_chay_.trong() ? 0 : POLLOUT), 0});
    ds.push_back({RA_TRINH_DUYET, static_cast<short>(ra_trinh_duyet_.trong() ? 0 : POLLOUT), 0});
    const bool nghi = nghi_den_ > 0 && bay_gio_ms() < nghi_den_;
    ds.push_back({nghi ? -1 : nghe_, POLLIN, 0});
    bool co_cho_dau = nghi;
    for (auto& [k, kn] : ket_noi_) {
      if (kn->kieu != Kieu::WS) co_cho_dau = true;
      short su = POLLIN;
      if (!kn->ra.trong()) su |= POLLOUT;
      ds.push_back({kn->fd, su, 0});
      cua_ai.push_back(k);
    }
    const int n = ::poll(ds.data(), ds.size(), co_cho_dau ? 1000 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ket_thuc();
    }
    if (co_cho_dau) don_cho_dau(false);
    if (n == 0) continue;
    const short het = POLLIN | POLLHUP | POLLERR;
    if (ds[0].revents & (het | POLLNVAL)) doc_pipe(VAO_MAY_CHAY, vao_may_chay_, false);
    if (ds[1].revents & (het | POLLNVAL)) doc_pipe(VAO_TRINH_DUYET, vao_trinh_duyet_, true);
    // A hang-up on either write side: that side is gone.
    if (ds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);
    if (ds[3].revents & (POLLHUP | POLLERR | POLLNVAL)) ket_thuc();
    if (ds[2].revents && !ra_may_chay_.day(RA_MAY_CHAY)) ket_thuc();
    if (ds[3].revents && !ra_trinh_duyet_.day(RA_TRINH_DUYET)) ket_thuc();
    if (nghe_ >= 0 && (ds[4].revents & POLLIN)) nhan_ket_noi();
    for (size_t i = 0; i < cua_ai.size(); ++i) {
      auto it = ket_noi_.find(cua_ai[i]);
      if (it == ket_noi_.end()) continue;
      KetNoi& kn = *it->second;
      const short r = ds[5 + i].revents;
      if (r & POLLOUT) {
        if (!kn.ra.day(kn.fd)) can_dong_.push_back(kn.id);
      }
      if (r & (het | POLLNVAL)) doc_khach(kn);
    }
    for (auto& [k, kn] : ket_noi_)
      if (kn->dong_sau_gui && kn->ra.trong()) can_dong_.push_back(k);
    while (!can_dong_.empty()) {
      const uint64_t k = can_dong_.back();
      can_dong_.pop_back();
      dong(k);
    }
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  CuaDevTools cua;
  return cua.chay();
}
