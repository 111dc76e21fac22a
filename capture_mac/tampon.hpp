#pragma once
// Bounded first-in, first-out store of sample chunks between packet reception (one producer on
// the delivery queue) and record (one consumer on the listener's thread). A listener that falls
// behind loses the oldest whole chunks, never memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "bloc.hpp"

namespace capture_mac {

class Tampon {
 public:
  explicit Tampon(std::size_t maximum);

  // Appends `x` as one chunk, without copying it. An empty block changes nothing.
  void ajouter(Bloc x);
  // Waits until `n` samples are held or `delai` seconds have passed, then takes up to `n`
  // samples from the head. Fails with ValeurInvalide for a negative or NaN `delai`.
  Bloc prendre(std::size_t n, double delai);
  // Drops everything held; wakes nobody.
  void vider();

  std::size_t maximum() const { return maximum_; }
  std::size_t taille() const;
  std::size_t nombre_morceaux() const;

 private:
  const std::size_t maximum_;
  mutable std::mutex verrou_;
  std::condition_variable condition_;
  std::deque<Bloc> morceaux_;
  std::size_t taille_ = 0;
};

}  // namespace capture_mac
