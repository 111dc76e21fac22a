#include "tampon.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "erreurs.hpp"

namespace capture_mac {

Tampon::Tampon(std::size_t maximum) : maximum_(maximum) {}

void Tampon::ajouter(Bloc x) {
  if (x.empty()) return;
  // Dropped chunks are freed after the lock is released; nothing is allocated until one is.
  std::vector<Bloc> lache;
  {
    std::lock_guard<std::mutex> garde(verrou_);
    // Counted only once appended: an append that fails for lack of memory changes nothing.
    morceaux_.push_back(std::move(x));
    taille_ += morceaux_.back().size();
    while (taille_ > maximum_ && morceaux_.size() > 1) {
      Bloc plus_ancien = std::move(morceaux_.front());
      morceaux_.pop_front();
      taille_ -= plus_ancien.size();
      try {
        lache.push_back(std::move(plus_ancien));
      } catch (const std::bad_alloc&) {
        // No room to set it aside: it is freed here, under the lock, and the append stands.
      }
    }
    condition_.notify_all();
  }
}

Bloc Tampon::prendre(std::size_t n, double delai) {
  if (!(delai >= 0.0)) throw ValeurInvalide("délai d'attente invalide : " + std::to_string(delai));
  std::vector<Bloc> parties;
  {
    std::unique_lock<std::mutex> garde(verrou_);
    if (taille_ < n && delai > 0.0) {
      // One deadline for the whole wait; a limit beyond a year is as good as none.
      const double borne = std::fmin(delai, 365.0 * 24 * 3600);
      const auto echeance =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(borne));
      condition_.wait_until(garde, echeance, [&] { return taille_ >= n; });
    }
    // Room for every piece before the first is taken, so that a lack of memory leaves the
    // queue as it was.
    if (n > 0) parties.reserve(morceaux_.size());
    std::size_t reste = n;
    while (reste > 0 && !morceaux_.empty()) {
      Bloc& morceau = morceaux_.front();
      if (morceau.size() <= reste) {
        reste -= morceau.size();
        parties.push_back(std::move(morceau));
        morceaux_.pop_front();
      } else {
        parties.push_back(morceau.vue(0, reste));
        morceau = morceau.vue(reste, morceau.size() - reste);
        reste = 0;
      }
    }
    taille_ -= n - reste;
  }
  if (parties.empty()) return Bloc();
  if (parties.size() == 1) return std::move(parties.front());
  std::size_t total = 0;
  for (const Bloc& p : parties) total += p.size();
  std::vector<float> joint(total);
  float* cible = joint.data();
  for (const Bloc& p : parties) {
    std::memcpy(cible, p.data(), p.size() * sizeof(float));
    cible += p.size();
  }
  return Bloc(std::move(joint));
}

void Tampon::vider() {
  std::deque<Bloc> lache;
  std::lock_guard<std::mutex> garde(verrou_);
  lache.swap(morceaux_);
  taille_ = 0;
}

std::size_t Tampon::taille() const {
  std::lock_guard<std::mutex> garde(verrou_);
  return taille_;
}

std::size_t Tampon::nombre_morceaux() const {
  std::lock_guard<std::mutex> garde(verrou_);
  return morceaux_.size();
}

}  // namespace capture_mac
