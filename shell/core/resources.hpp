#pragma once
// Objects that pages hold by number (images, menus, tray icons): one table per
// application, freed by "close"; and what one application may hold at once.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "result.hpp"

namespace shell {

// A share of the application's allowance: given back when the last copy goes.
using Share = std::shared_ptr<const void>;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  Share share;                     // what these pixels take of the allowance
};

// What a page can make the application hold, counted while the things live: a thing
// closed by its id but still shown (an icon in a menu, say) still counts.
struct Limits {
  std::size_t images = 10'000;
  std::size_t image_bytes = std::size_t{512} << 20;
  std::size_t menu_items = 10'000;  // menus, submenus and items together
  std::size_t trays = 16;
};

class Allowance {
 public:
  Limits limits;

  // One image of this many pixel bytes; the error names the limit it meets.
  Result<Share> image(std::size_t bytes);
  // Pixel bytes alone, for a copy made for showing (a scaled icon): not an image of the page's.
  Result<Share> pixels(std::size_t bytes);
  // One menu or menu item.
  Result<Share> menu_item();

  std::size_t images_held() const;
  std::size_t image_bytes_held() const;
  std::size_t menu_items_held() const;

  struct Held {
    mutable std::mutex mu;
    std::size_t images = 0, image_bytes = 0, menu_items = 0;
  };
 private:
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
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
