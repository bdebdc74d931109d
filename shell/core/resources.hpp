#pragma once
// Objects that pages hold by number (images now; menus and tray icons are meant
// to live here too): one table per application, freed by "close".
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

class ResourceTable {
 public:
  template <class T>
  std::uint64_t add(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    items_[next_] = {typeid(T).name(), std::move(v)};
    return next_++;
  }
  // nullptr when the id is unknown or holds another kind.
  template <class T>
  std::shared_ptr<T> get(std::uint64_t id) const {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    if (it == items_.end() || it->second.kind != typeid(T).name()) return nullptr;
    return std::static_pointer_cast<T>(it->second.value);
  }
  bool close(std::uint64_t id) {
    std::lock_guard lk(mu_);
    return items_.erase(id) > 0;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  struct Item {
    std::string kind;
    std::shared_ptr<void> value;
  };
  mutable std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Item> items_;
};

}  // namespace shell
