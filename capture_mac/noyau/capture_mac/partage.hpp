#pragma once
// A value written whole on one thread and read whole on another, for types that no atomic
// holds (an optional record, a shared pointer). The lock is held only to copy the value.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "annotations.hpp"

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
    // The old value, swapped into `valeur`, is destroyed after the lock is released.
    std::lock_guard<std::mutex> garde(verrou_);
    std::swap(valeur_, valeur);
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Brings a reader's own copy up to date, `vue` being the write it was made from (0 before
  // any): a value that rarely changes is then read without the lock, packet after packet.
  // Returns whether the copy changed.
  bool rafraichir(T& copie, std::uint64_t& vue) const {
    if (generation_.load(std::memory_order_acquire) == vue) return false;
    // The value replaced is destroyed after the lock is released.
    [[maybe_unused]] T ancienne = std::move(copie);
    std::lock_guard<std::mutex> garde(verrou_);
    copie = valeur_;
    vue = generation_.load(std::memory_order_relaxed);
    return true;
  }

 private:
  mutable std::mutex verrou_;
  T valeur_ CAPTURE_GARDE_PAR(verrou_){};
  // Bumped under the lock at each write; 1 for the value it was made with.
  std::atomic<std::uint64_t> generation_{1};
};

}  // namespace capture_mac
