// The DevTools relay in front of one browser's pipe: the parts that need no
// socket (JSON scanning, the WebSocket codec and handshake, and which client
// owns which session), so they can be tested on their own. main.cpp moves the
// bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kv::cua {

// --- hashing and encoding for the handshake ---
std::string sha1(std::string_view du_lieu);  // 20 raw bytes
std::string base64(std::string_view du_lieu);
// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string khoa_chap_nhan(std::string_view khoa);
// Equal strings, in time that depends only on the expected one's length.
bool bang_nhau(std::string_view a, std::string_view mong_doi);

// --- JSON ---
// Whether s is one whole JSON text (RFC 8259, UTF-8, nesting bounded).
bool json_hop_le(std::string_view s);
struct ThanhVien {
  std::string khoa;          // the key, unescaped
  std::string_view gia_tri;  // the value's raw text
};
// The members of a top-level object, in order (duplicates kept); nullopt when
// s is not a valid JSON object.
std::optional<std::vector<ThanhVien>> doc_doi_tuong(std::string_view s);
// A JSON string literal's value (nullopt when v is not a string literal).
std::optional<std::string> doc_chuoi(std::string_view v);
std::string viet_chuoi(std::string_view s);
// A JSON integer literal (no fraction, no exponent).
bool la_so_nguyen(std::string_view v);

// --- WebSocket ---
enum : uint8_t { WS_TIEP = 0, WS_CHU = 1, WS_NHI_PHAN = 2, WS_DONG = 8, WS_PING = 9, WS_PONG = 10 };

// The server's frame (unmasked, whole).
std::string khung_ws(uint8_t op, std::string_view du_lieu);

// The payload of our answer to a client's close frame: its status code
// echoed, none for none, 1002 for a frame no endpoint may send (a one-byte
// payload, a reserved or unknown code).
std::string dong_tra_loi(std::string_view du_lieu);

// A large buffer's memory is given back once it is empty.
void tha_neu_lon(std::string& s);

struct TinWs {
  uint8_t op = 0;  // WS_CHU (text or binary message), WS_DONG, WS_PING, WS_PONG
  std::string du_lieu;
};

// A client's frames, fed as they arrive; whole messages come out.
class GiaiMaWs {
 public:
  explicit GiaiMaWs(size_t toi_da) : toi_da_(toi_da) {}
  void them(std::string_view du) { dem_.append(du); }
  enum KetQua { CAN_THEM, CO_TIN, LOI };
  // One message or control frame into ra, if whole; LOI on a protocol fault
  // (then ma_loi says why: 1002 protocol, 1009 too big).
  KetQua lay(TinWs& ra);
  int ma_loi() const { return ma_loi_; }

 private:
  KetQua loi(int ma) {
    ma_loi_ = ma;
    return LOI;
  }
  std::string dem_;
  size_t dau_ = 0;
  std::string ghep_;
  bool dang_ghep_ = false;
  size_t toi_da_;
  int ma_loi_ = 0;
};

constexpr std::string_view KHONG_CO = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr size_t DAU_TOI_DA = 16 * 1024;

// The answer to a request's head (up to and including the blank line): a 101
// with the accept key when it is a proper WebSocket upgrade to exactly duong,
// else nullopt (the caller answers KHONG_CO).
std::optional<std::string> bat_tay(std::string_view dau, std::string_view duong);

// --- the runner's one command to the relay ---
struct MoCong {
  std::string id;  // raw
  std::string bi_mat;
};
// A runner message {"id":N,"method":"Kestrova.moCong","params":{"biMat":"<64 hex>"}}.
// nullopt: not that command (the message goes to the browser). bi_mat empty:
// that command with a bad secret.
std::optional<MoCong> doc_mo_cong(std::string_view tin);

// --- session routing ---
// Ids of the relay's own commands: above anything the runner's counter reaches,
// within the browser's 32-bit signed ids.
constexpr int64_t ID_RIENG_DAU = int64_t{1} << 30;
constexpr int64_t ID_RIENG_CUOI = (int64_t{1} << 31) - 1;

class DinhTuyen {
 public:
  struct DauRa {
    virtual ~DauRa() = default;
    virtual void gui_trinh_duyet(std::string tin) = 0;  // without the NUL
    virtual void gui_may_chay(std::string_view tin) = 0;
    virtual void gui_khach(uint64_t k, std::string tin) = 0;
    virtual void dong_khach(uint64_t k) = 0;  // its browser session could not be had
  };
  explicit DinhTuyen(DauRa& ra) : ra_(ra) {}

  void khach_moi(uint64_t k);
  void tu_khach(uint64_t k, std::string_view tin);
  void khach_dong(uint64_t k);
  // The browser's answers and events. An event of a session a client owns
  // goes to that client only; the runner gets its own and everything else.
  void tu_trinh_duyet(std::string_view tin);

  size_t so_cho() const { return cho_.size(); }
  bool so_huu(uint64_t k, const std::string& phien) const {
    auto it = chu_phien_.find(phien);
    return it != chu_phien_.end() && it->second == k;
  }

 private:
  struct Khach {
    std::string phien_goc;  // empty until the browser gave it
    std::set<std::string> phien;
    std::vector<std::string> hang;
  };
  enum Loai { GAN, LENH, BO };
  struct Cho {
    Loai loai;
    uint64_t khach = 0;
    std::string id_khach;       // raw
    bool lenh_target = false;   // a Target.* command: its result may name a new session
    std::string phien;          // the session it was sent in
    std::string phien_khach;    // the client's own sessionId, encoded, when it gave one
  };
  int64_t id_moi();
  void lenh(uint64_t k, Khach& kh, std::string_view tin);
  void tra_loi(const Cho& c, std::string_view tin);
  bool su_kien(std::string_view tin, const std::vector<ThanhVien>& tv);
  void nhan_phien(uint64_t k, Khach& kh, const std::string& p);
  void bo_phien(uint64_t k, Khach& kh, const std::string& p);

  DauRa& ra_;
  std::unordered_map<uint64_t, Khach> khach_;
  std::unordered_map<std::string, uint64_t> chu_phien_;
  std::unordered_map<int64_t, Cho> cho_;
  int64_t id_sau_ = ID_RIENG_DAU;
};

}  // namespace kv::cua
