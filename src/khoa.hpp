#pragma once
// A lock that remembers a holder which left by an exception, so later holders
// see the value as broken instead of trusting a half-done update.
#include <exception>
#include <mutex>
#include <string>

#include "shell/core/result.hpp"

namespace kv {

inline constexpr const char* LOI_KHOA_HONG = "khoa khong dung duoc: mot luong truoc da loi khi dang giu khoa";

template <class T>
class Khoa {
 public:
  class Giu {
   public:
    Giu(Khoa& k) : k_(&k), lk_(k.m_), ngoai_le_(std::uncaught_exceptions()) {}
    Giu(Giu&& o) noexcept = default;
    ~Giu() {
      if (k_ && lk_.owns_lock() && std::uncaught_exceptions() > ngoai_le_) k_->hong_ = true;
    }
    T& operator*() { return k_->v_; }
    T* operator->() { return &k_->v_; }

   private:
    Khoa* k_;
    std::unique_lock<std::mutex> lk_;
    int ngoai_le_;
  };

  Khoa() = default;
  explicit Khoa(T v) : v_(std::move(v)) {}

  // The error text of a broken lock, or a guard that holds it.
  shell::Result<Giu> giu() {
    Giu g(*this);
    if (hong_) return shell::fail(LOI_KHOA_HONG);
    return g;
  }

  // Test hook: what a holder that failed while holding leaves behind.
  void danh_dau_hong() {
    std::lock_guard lk(m_);
    hong_ = true;
  }

 private:
  std::mutex m_;
  bool hong_ = false;
  T v_{};
};

}  // namespace kv
