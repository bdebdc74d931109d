/*
 * Counts the images, pixel bytes and menu items an application holds, and refuses a request that
 * would pass a limit. Each grant is a Share whose deleter subtracts what was added. The deleter
 * keeps its own reference to the counters, so a Share may outlive its Allowance. One mutex guards
 * the counters.
 */
#include "resources.hpp"

namespace shell {

namespace {

std::string mib(std::size_t bytes) {
  return bytes % (1 << 20) ? std::to_string(bytes) + " bytes" : std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

namespace {

Result<Share> take_image(const std::shared_ptr<Allowance::Held>& held, const Limits& limits, std::size_t bytes,
                         std::size_t count) {
  std::lock_guard lk(held->mu);
  if (count && held->images >= limits.images)
    return fail("the application already holds " + std::to_string(limits.images) +
                " images, the most it may; close some first");
  // Subtracting from the limit avoids a sum that could wrap, and the first test keeps the
  // subtraction from going below zero. With a limit of 100 and 70 held, 40 more is refused because
  // 70 > 60.
  if (bytes > limits.image_bytes || held->image_bytes > limits.image_bytes - bytes)
    return fail("the application's images would take more than " + mib(limits.image_bytes) +
                ", the most they may; close some first");
  held->images += count;
  held->image_bytes += bytes;
  // The pointer is null, yet the deleter still runs when the last copy goes. Test the Result for
  // success, not the Share.
  return Share(static_cast<const void*>(nullptr), [held, bytes, count](const void*) {
    std::lock_guard lk(held->mu);
    held->images -= count;
    held->image_bytes -= bytes;
  });
}

}  // namespace

Result<Share> Allowance::image(std::size_t bytes) {
  return take_image(held_, limits, bytes, 1);
}

Result<Share> Allowance::pixels(std::size_t bytes) {
  return take_image(held_, limits, bytes, 0);
}

Result<Share> Allowance::menu_item() {
  std::lock_guard lk(held_->mu);
  if (held_->menu_items >= limits.menu_items)
    return fail("the application already holds " + std::to_string(limits.menu_items) +
                " menus and menu items, the most it may; close some first");
  held_->menu_items += 1;
  return Share(static_cast<const void*>(nullptr), [held = held_](const void*) {
    std::lock_guard lk(held->mu);
    held->menu_items -= 1;
  });
}

std::size_t Allowance::images_held() const {
  std::lock_guard lk(held_->mu);
  return held_->images;
}
std::size_t Allowance::image_bytes_held() const {
  std::lock_guard lk(held_->mu);
  return held_->image_bytes;
}
std::size_t Allowance::menu_items_held() const {
  std::lock_guard lk(held_->mu);
  return held_->menu_items;
}

}  // namespace shell
