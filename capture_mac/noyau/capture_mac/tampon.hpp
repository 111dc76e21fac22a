#pragma once
// Bounded first-in, first-out store of sample chunks between packet reception (on the delivery
// queue) and record (on the listener's thread). Any thread may append or take, even at once: a
// stream being let go may still deliver beside the new one, and each waiting take is met by its
// own count. A listener that falls behind loses the oldest whole chunks, never memory.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bloc.hpp"

namespace capture_mac {

class Tampon {
 public:
  explicit Tampon(std::size_t maximum);
  Tampon(const Tampon&) = delete;
  Tampon& operator=(const Tampon&) = delete;

  // Appends `x` as one chunk, without copying it. An empty block changes nothing. Wakes a
  // waiting take only when it can now be met.
  void ajouter(Bloc x);
  // Waits until `n` samples are held or `delai` seconds have passed, then takes up to `n`
  // samples from the head. Fails with ValeurInvalide for a negative or NaN `delai`.
  Bloc prendre(std::size_t n, double delai);
  // Drops everything held; wakes nobody.
  void vider();

  std::size_t maximum() const { return maximum_; }
  std::size_t taille() const;
  std::size_t nombre_morceaux() const;
  // Takes now waiting for samples.
  std::size_t en_attente() const;
  // What the listener's next take lacks: the waiting take's nearest to its request, else the
  // last take's request again (a listener asks for the same block each time); and which take
  // that is, counting the takes made so far.
  struct Manque {
    std::size_t echantillons = 0;
    std::uint64_t prise = 0;
  };
  Manque manque() const;
  // How many times an append has woken the waiting takes, since construction. Read without the
  // lock, so that watching it never makes a woken take wait.
  std::uint64_t reveils() const { return reveils_.load(std::memory_order_relaxed); }

 private:
  // A waiting take, on its own stack: what it needs, and the next one.
  struct Attente {
    std::size_t besoin;
    Attente* suivante;
  };

  // The chunks, oldest first, in a ring that grows by doubling and never shrinks: once it has
  // room for the usual number of chunks, appending and taking allocate nothing.
  Bloc& tete() { return anneau_[premier_]; }
  void pousser(Bloc&& x);
  Bloc retirer_tete();
  void agrandir();
  // Takes up to `n` samples across chunk borders under `garde`, then releases it and joins them.
  Bloc joindre(std::unique_lock<std::mutex>& garde, std::size_t n);

  const std::size_t maximum_;
  mutable std::mutex verrou_;
  std::condition_variable condition_;
  std::unique_ptr<Bloc[]> anneau_;
  std::size_t capacite_ = 0;
  std::size_t premier_ = 0;
  std::size_t nombre_ = 0;
  std::size_t taille_ = 0;
  Attente* attentes_ = nullptr;
  std::size_t nombre_attentes_ = 0;
  std::size_t dernier_besoin_ = 0;  // the last take's request
  std::uint64_t prises_ = 0;        // takes made
  // Written under the lock only.
  std::atomic<std::uint64_t> reveils_{0};
  // Storage for the blocks that a take joins from several chunks.
  Reserve reserve_;
};

}  // namespace capture_mac
