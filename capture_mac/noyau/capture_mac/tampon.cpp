#include "tampon.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "erreurs.hpp"

namespace capture_mac {
namespace {

// Chunks that a take can gather without allocating: a 100 ms block from 10 ms packets.
constexpr std::size_t PIECES_EN_LIGNE = 16;
// Chunks that an append sets aside to free once the lock is released; further ones (a rare
// burst) are freed under it.
constexpr std::size_t LACHES_EN_LIGNE = 2;

}  // namespace

Tampon::Tampon(std::size_t maximum) : maximum_(maximum) {}

// The capacity is a power of two, so that positions wrap with a mask.
void Tampon::agrandir() {
  const std::size_t capacite = capacite_ == 0 ? 16 : 2 * capacite_;
  auto anneau = std::make_unique<Bloc[]>(capacite);
  for (std::size_t i = 0; i < nombre_; ++i) {
    anneau[i] = std::move(anneau_[(premier_ + i) & (capacite_ - 1)]);
  }
  anneau_ = std::move(anneau);
  capacite_ = capacite;
  premier_ = 0;
}

void Tampon::pousser(Bloc&& x) {
  if (nombre_ == capacite_) agrandir();
  anneau_[(premier_ + nombre_) & (capacite_ - 1)] = std::move(x);
  ++nombre_;
}

Bloc Tampon::retirer_tete() {
  Bloc b = std::move(anneau_[premier_]);
  premier_ = (premier_ + 1) & (capacite_ - 1);
  --nombre_;
  return b;
}

void Tampon::ajouter(Bloc x) {
  if (x.empty()) return;
  Bloc laches[LACHES_EN_LIGNE];
  bool reveiller = false;
  {
    std::lock_guard<std::mutex> garde(verrou_);
    // Counted only once appended: an append that fails for lack of memory changes nothing.
    const std::size_t longueur = x.size();
    pousser(std::move(x));
    taille_ += longueur;
    for (std::size_t l = 0; taille_ > maximum_ && nombre_ > 1; ++l) {
      Bloc plus_ancien = retirer_tete();
      taille_ -= plus_ancien.size();
      if (l < LACHES_EN_LIGNE) laches[l] = std::move(plus_ancien);
    }
    // A take is woken only when this append meets its request: samples that still fall short
    // would only make it wait again.
    for (const Attente* a = attentes_; a; a = a->suivante) {
      if (taille_ >= a->besoin) reveiller = true;
    }
    if (reveiller)
      reveils_.store(reveils_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // Woken after the lock is released, so that the reader does not wake only to block on it.
  if (reveiller) condition_.notify_all();
}

Bloc Tampon::prendre(std::size_t n, double delai) {
  if (!(delai >= 0.0)) throw ValeurInvalide("délai d'attente invalide : " + std::to_string(delai));
  std::unique_lock<std::mutex> garde(verrou_);
  dernier_besoin_ = n;
  if (taille_ < n && delai > 0.0) {
    // One deadline for the whole wait; a limit beyond a year is as good as none.
    const double borne = std::fmin(delai, 365.0 * 24 * 3600);
    const auto echeance = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(borne));
    Attente moi{n, attentes_};
    attentes_ = &moi;
    ++nombre_attentes_;
    condition_.wait_until(garde, echeance, [&] { return taille_ >= n; });
    Attente** a = &attentes_;
    while (*a != &moi) a = &(*a)->suivante;
    *a = moi.suivante;
    --nombre_attentes_;
  }
  ++prises_;
  if (n == 0 || nombre_ == 0) return Bloc();
  // The usual take: the head chunk alone covers it, whole or in part.
  Bloc& morceau = tete();
  if (morceau.size() >= n || nombre_ == 1) {
    if (morceau.size() <= n) {
      taille_ -= morceau.size();
      return retirer_tete();
    }
    Bloc debut = morceau.vue(0, n);
    morceau = morceau.vue(n, morceau.size() - n);
    taille_ -= n;
    return debut;
  }
  return joindre(garde, n);
}

Bloc Tampon::joindre(std::unique_lock<std::mutex>& garde, std::size_t n) {
  Bloc locales[PIECES_EN_LIGNE];
  std::vector<Bloc> autres;
  std::size_t pieces = 0;
  std::size_t total = 0;
  // Room for every piece before the first is taken, so that a lack of memory leaves the queue
  // as it was.
  std::size_t necessaires = 0;
  for (std::size_t reste = n, i = 0; reste > 0 && i < nombre_; ++i) {
    const std::size_t longueur = anneau_[(premier_ + i) & (capacite_ - 1)].size();
    reste -= longueur < reste ? longueur : reste;
    ++necessaires;
  }
  if (necessaires > PIECES_EN_LIGNE) autres.reserve(necessaires - PIECES_EN_LIGNE);
  const auto garder = [&](Bloc&& b) {
    total += b.size();
    if (pieces < PIECES_EN_LIGNE) {
      locales[pieces] = std::move(b);
    } else {
      autres.push_back(std::move(b));
    }
    ++pieces;
  };
  std::size_t reste = n;
  while (reste > 0 && nombre_ > 0) {
    Bloc& morceau = tete();
    if (morceau.size() <= reste) {
      reste -= morceau.size();
      garder(retirer_tete());
    } else {
      garder(morceau.vue(0, reste));
      morceau = morceau.vue(reste, morceau.size() - reste);
      reste = 0;
    }
  }
  taille_ -= n - reste;
  garde.unlock();
  // Joined outside the lock: reception never waits for this copy.
  return reserve_.remplir(total, [&](float* cible) {
    for (std::size_t i = 0; i < pieces; ++i) {
      const Bloc& p = i < PIECES_EN_LIGNE ? locales[i] : autres[i - PIECES_EN_LIGNE];
      std::memcpy(cible, p.data(), p.size() * sizeof(float));
      cible += p.size();
    }
    return total;
  });
}

void Tampon::vider() {
  std::unique_ptr<Bloc[]> lache;
  std::lock_guard<std::mutex> garde(verrou_);
  lache = std::move(anneau_);
  capacite_ = premier_ = nombre_ = taille_ = 0;
}

std::size_t Tampon::taille() const {
  std::lock_guard<std::mutex> garde(verrou_);
  return taille_;
}

Tampon::Manque Tampon::manque() const {
  std::lock_guard<std::mutex> garde(verrou_);
  std::size_t besoin = dernier_besoin_;
  for (const Attente* a = attentes_; a; a = a->suivante) {
    if (a == attentes_ || a->besoin < besoin) besoin = a->besoin;
  }
  std::uint64_t prise = prises_;
  std::size_t reste = taille_;
  // A waiting take whose request is met, not woken yet: what lacks is the next one's.
  if (attentes_ && taille_ >= besoin) {
    reste -= besoin;
    besoin = dernier_besoin_;
    ++prise;
  }
  return {besoin > reste ? besoin - reste : 0, prise};
}

std::size_t Tampon::nombre_morceaux() const {
  std::lock_guard<std::mutex> garde(verrou_);
  return nombre_;
}

std::size_t Tampon::en_attente() const {
  std::lock_guard<std::mutex> garde(verrou_);
  return nombre_attentes_;
}

}  // namespace capture_mac
