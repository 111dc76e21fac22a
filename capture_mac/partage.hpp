#pragma once
// A value written whole on one thread and read whole on another, for types that no atomic
// holds (an optional record, a shared pointer). The lock is held only to copy the value.

#include <mutex>
#include <utility>

namespace capture_mac {

template <class T>
class Partage {
 public:
  Partage() = default;
  explicit Partage(T valeur) : valeur_(std::move(valeur)) {}
  Partage(const Partage&) = delete;
  Partage& operator=(const Partage&) = delete;

  T lire() const {
    std::lock_guard<std::mutex> garde(verrou_);
    return valeur_;
  }
  void ecrire(T valeur) {
    // The old value is destroyed after the lock is released.
    std::unique_lock<std::mutex> garde(verrou_);
    std::swap(valeur_, valeur);
    garde.unlock();
  }

 private:
  mutable std::mutex verrou_;
  T valeur_{};
};

}  // namespace capture_mac
