#include "capture_mac/macos/file.hpp"

#include "capture_mac/macos/chargeur.hpp"

namespace capture_mac::macos {

std::shared_ptr<void> _file_dispatch() noexcept {
  try {
    const Cadre& c = charger();
    dispatch_queue_t file = c.dispatch_queue_create(ETIQUETTE_FILE, nullptr);
    if (!file) return {};
    return std::shared_ptr<void>(file, [](void* f) { cadre_charge()->dispatch_release(f); });
  } catch (...) {
    return {};
  }
}

}  // namespace capture_mac::macos
