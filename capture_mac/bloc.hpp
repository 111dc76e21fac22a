#pragma once
// Sample block: mono 32-bit float samples, immutable once made, shared rather than copied.
// Appending to the chunk queue and passing a block through unchanged keep the same samples;
// a partial take is a view into them.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace capture_mac {

class Bloc {
 public:
  Bloc() = default;
  // Takes the samples over without copying them.
  explicit Bloc(std::vector<float>&& echantillons)
      : stockage_(echantillons.empty()
                      ? nullptr
                      : std::make_shared<const std::vector<float>>(std::move(echantillons))),
        taille_(stockage_ ? stockage_->size() : 0) {}
  // Copied straight into the shared storage: one allocation, and no moved-from temporary,
  // whose inlined destruction g++ 12 at -O3 wrongly reports as freeing a non-heap pointer.
  static Bloc copie(std::span<const float> echantillons) {
    Bloc b;
    if (echantillons.empty()) return b;
    auto stockage = std::make_shared<const std::vector<float>>(echantillons.begin(),
                                                               echantillons.end());
    b.taille_ = stockage->size();
    b.stockage_ = std::move(stockage);
    return b;
  }

  std::size_t size() const { return taille_; }
  bool empty() const { return taille_ == 0; }
  const float* data() const { return stockage_ ? stockage_->data() + debut_ : nullptr; }
  float operator[](std::size_t i) const { return data()[i]; }
  std::span<const float> echantillons() const { return {data(), taille_}; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + taille_; }

  // The samples [debut, debut + longueur) as a view of the same storage (clamped to the block).
  Bloc vue(std::size_t debut, std::size_t longueur) const {
    Bloc b;
    if (debut >= taille_ || longueur == 0) return b;
    b.stockage_ = stockage_;
    b.debut_ = debut_ + debut;
    b.taille_ = longueur < taille_ - debut ? longueur : taille_ - debut;
    return b;
  }
  // Whether both blocks look at the very same samples (no copy was made).
  bool partage_avec(const Bloc& autre) const {
    return stockage_ == autre.stockage_ && debut_ == autre.debut_ && taille_ == autre.taille_;
  }

 private:
  std::shared_ptr<const std::vector<float>> stockage_;
  std::size_t debut_ = 0;
  std::size_t taille_ = 0;
};

// What record gives: `trames` frames by one channel.
struct Trames {
  Bloc donnees;
  std::size_t trames() const { return donnees.size(); }
  static constexpr std::size_t canaux() { return 1; }
  float operator()(std::size_t trame, std::size_t canal = 0) const {
    return donnees[trame * canaux() + canal];
  }
};

}  // namespace capture_mac
