#pragma once
// Sample block: mono 32-bit float samples, immutable once made, shared rather than copied.
// Appending to the chunk queue and passing a block through unchanged keep the same samples;
// a partial take is a view into them.
//
// The samples live in one counted storage. Packet reception makes a block per packet on the
// delivery queue, so its storages come from a Reserve: a storage that no block refers to any
// more goes back there instead of to the heap, and the next packet reuses it.

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "annotations.hpp"
#include "exclusif.hpp"

namespace capture_mac {

class Bloc;
class Reserve;

namespace detail {

struct EtatReserve;

// One counted run of samples. `liberer` undoes whatever made it, once no block refers to it.
struct Stockage {
  std::atomic<std::size_t> references{1};
  float* donnees = nullptr;
  std::size_t capacite = 0;
  void (*liberer)(Stockage*) noexcept = nullptr;
  // The reserve it goes back to, or null; and its link while it waits there.
  EtatReserve* reserve = nullptr;
  Stockage* suivant = nullptr;
};

// Header and samples in one allocation. The header's size keeps the samples 16-byte aligned.
struct alignas(16) StockageEnLigne : Stockage {};

inline float* echantillons_en_ligne(StockageEnLigne* s) {
  return reinterpret_cast<float*>(reinterpret_cast<std::byte*>(s) + sizeof(StockageEnLigne));
}

inline void liberer_en_ligne(StockageEnLigne* s) noexcept {
  s->~StockageEnLigne();
  ::operator delete(static_cast<void*>(s));
}

// Room for `capacite` samples, not initialised. Fails with std::bad_alloc.
inline StockageEnLigne* nouveau_en_ligne(std::size_t capacite) {
  if (capacite > (static_cast<std::size_t>(-1) - sizeof(StockageEnLigne)) / sizeof(float)) {
    throw std::bad_alloc();
  }
  void* brut = ::operator new(sizeof(StockageEnLigne) + capacite * sizeof(float));
  auto* s = new (brut) StockageEnLigne();
  s->donnees = echantillons_en_ligne(s);
  s->capacite = capacite;
  s->liberer = [](Stockage* x) noexcept { liberer_en_ligne(static_cast<StockageEnLigne*>(x)); };
  return s;
}

// A caller's vector taken over as it is: its samples are not copied.
struct StockageVecteur : Stockage {
  explicit StockageVecteur(std::vector<float>&& v) : vecteur(std::move(v)) {
    donnees = vecteur.data();
    capacite = vecteur.size();
    liberer = [](Stockage* x) noexcept { delete static_cast<StockageVecteur*>(x); };
  }
  std::vector<float> vecteur;
};

// What a Reserve shares with the storages it made: counted once for the Reserve itself and
// once per storage not yet freed, lent or waiting for reuse, so that it outlives both and a
// loan costs no count. Its lock is held only to push or pop one storage, never across a wait.
struct EtatReserve {
  std::atomic<std::size_t> references{1};
  // Storages given back, taken without the lock: a producer and a listener trading a few
  // blocks at a time (a record call joins about five packets) never reach the list. Once the
  // Reserve has gone they hold a mark that no storage is, so that a storage given back from
  // then on goes the way of the list.
  static constexpr std::size_t CASES = 8;
  alignas(64) std::atomic<Stockage*> cases[CASES] = {};
  // How many of them are used: no more than the bound.
  std::size_t nombre_cases = CASES;
  // Whether a single thread at a time borrows: a slot that it finds full can then be emptied
  // by a plain store, since no one else empties slots and givers only fill empty ones.
  bool un_preneur = false;
  std::mutex verrou;
  Stockage* libres CAPTURE_GARDE_PAR(verrou) = nullptr;
  std::size_t nombre_libres CAPTURE_GARDE_PAR(verrou) = 0;
  std::size_t gardes_max CAPTURE_GARDE_PAR(verrou) = 0;
  bool fermee CAPTURE_GARDE_PAR(verrou) = false;

  EtatReserve() = default;
  EtatReserve(const EtatReserve&) = delete;
  EtatReserve& operator=(const EtatReserve&) = delete;

  static Stockage* marque_fermee() noexcept {
    static Stockage marque;
    return &marque;
  }

  void relacher() noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Frees one of its storages, with the count that storage held.
  void detruire(Stockage* s) noexcept {
    liberer_en_ligne(static_cast<StockageEnLigne*>(s));
    relacher();
  }

  // A storage of this reserve that no block refers to any more.
  void rendre(Stockage* s) noexcept {
    // Parked in a free slot, it is either taken by a later block or freed as the Reserve goes.
    for (std::size_t i = 0; i < nombre_cases; ++i) {
      Stockage* vide = nullptr;
      if (cases[i].load(std::memory_order_relaxed) == nullptr &&
          cases[i].compare_exchange_strong(vide, s, std::memory_order_acq_rel)) {
        return;
      }
    }
    bool garde = false;
    {
      std::lock_guard<std::mutex> g(verrou);
      // The slots count towards the bound.
      if (!fermee && nombre_libres + nombre_cases < gardes_max) {
        s->suivant = libres;
        libres = s;
        ++nombre_libres;
        garde = true;
      }
    }
    if (!garde) detruire(s);
  }

  // A storage with room for at least `capacite` samples.
  StockageEnLigne* emprunter(std::size_t capacite) {
    Stockage* s = nullptr;
    for (std::size_t i = 0; i < nombre_cases && !s; ++i) {
      if (un_preneur) {
        s = cases[i].load(std::memory_order_acquire);
        if (s) cases[i].store(nullptr, std::memory_order_relaxed);
      } else if (cases[i].load(std::memory_order_relaxed) != nullptr) {
        s = cases[i].exchange(nullptr, std::memory_order_acq_rel);
      }
    }
    if (!s) {
      std::lock_guard<std::mutex> g(verrou);
      if (libres) {
        s = libres;
        libres = s->suivant;
        --nombre_libres;
      }
    }
    auto* e = static_cast<StockageEnLigne*>(s);
    if (e && e->capacite < capacite) {
      // Too small for this block: one that fits replaces it.
      detruire(e);
      e = nullptr;
    }
    if (!e) {
      e = nouveau_en_ligne(capacite);
      e->reserve = this;
      e->liberer = [](Stockage* x) noexcept { x->reserve->rendre(x); };
      references.fetch_add(1, std::memory_order_relaxed);
    }
    e->suivant = nullptr;
    e->references.store(1, std::memory_order_relaxed);
    return e;
  }

  // The storages waiting in the list go back to the heap.
  void vider_libres() noexcept {
    Stockage* s = nullptr;
    {
      std::lock_guard<std::mutex> g(verrou);
      s = libres;
      libres = nullptr;
      nombre_libres = 0;
    }
    while (s) {
      Stockage* suivant = s->suivant;
      detruire(s);
      s = suivant;
    }
  }

  void fermer() noexcept {
    {
      std::lock_guard<std::mutex> g(verrou);
      fermee = true;
    }
    for (std::size_t i = 0; i < nombre_cases; ++i) {
      if (Stockage* s = cases[i].exchange(marque_fermee(), std::memory_order_acq_rel)) {
        detruire(s);
      }
    }
    vider_libres();
    relacher();
  }
};

}  // namespace detail

class Bloc {
 public:
  Bloc() = default;
  // Takes the samples over without copying them.
  explicit Bloc(std::vector<float>&& echantillons) {
    if (echantillons.empty()) return;
    stockage_ = new detail::StockageVecteur(std::move(echantillons));
    taille_ = stockage_->capacite;
  }
  // Copied straight into the shared storage: one allocation.
  static Bloc copie(std::span<const float> echantillons) {
    Bloc b;
    if (echantillons.empty()) return b;
    detail::StockageEnLigne* s = detail::nouveau_en_ligne(echantillons.size());
    std::memcpy(s->donnees, echantillons.data(), echantillons.size() * sizeof(float));
    b.stockage_ = s;
    b.taille_ = echantillons.size();
    return b;
  }

  Bloc(const Bloc& autre) noexcept
      : stockage_(autre.stockage_), debut_(autre.debut_), taille_(autre.taille_) {
    if (stockage_) stockage_->references.fetch_add(1, std::memory_order_relaxed);
  }
  Bloc(Bloc&& autre) noexcept
      : stockage_(std::exchange(autre.stockage_, nullptr)),
        debut_(std::exchange(autre.debut_, 0)),
        taille_(std::exchange(autre.taille_, 0)) {}
  Bloc& operator=(const Bloc& autre) noexcept {
    Bloc copie_(autre);
    echanger(copie_);
    return *this;
  }
  Bloc& operator=(Bloc&& autre) noexcept {
    Bloc pris(std::move(autre));
    echanger(pris);
    return *this;
  }
  ~Bloc() { relacher(); }

  std::size_t size() const { return taille_; }
  bool empty() const { return taille_ == 0; }
  const float* data() const { return stockage_ ? stockage_->donnees + debut_ : nullptr; }
  float operator[](std::size_t i) const { return data()[i]; }
  std::span<const float> echantillons() const { return {data(), taille_}; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + taille_; }

  // The samples [debut, debut + longueur) as a view of the same storage (clamped to the block).
  Bloc vue(std::size_t debut, std::size_t longueur) const {
    Bloc b;
    if (debut >= taille_ || longueur == 0) return b;
    b = *this;
    b.debut_ = debut_ + debut;
    b.taille_ = longueur < taille_ - debut ? longueur : taille_ - debut;
    return b;
  }
  // Whether both blocks look at the very same samples (no copy was made).
  bool partage_avec(const Bloc& autre) const {
    return stockage_ == autre.stockage_ && debut_ == autre.debut_ && taille_ == autre.taille_;
  }

 private:
  friend class Reserve;

  void echanger(Bloc& autre) noexcept {
    std::swap(stockage_, autre.stockage_);
    std::swap(debut_, autre.debut_);
    std::swap(taille_, autre.taille_);
  }
  void relacher() noexcept {
    // The only reference is let go without a decrement: nobody else can take one meanwhile.
    if (stockage_ && (stockage_->references.load(std::memory_order_acquire) == 1 ||
                      stockage_->references.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
      stockage_->liberer(stockage_);
    }
    stockage_ = nullptr;
  }

  detail::Stockage* stockage_ = nullptr;
  std::size_t debut_ = 0;
  std::size_t taille_ = 0;
};

// Storages lent to blocks and taken back once no block refers to them, so that a producer
// making blocks of about the same size allocates nothing once warmed up. A block may outlive
// its Reserve: its storage is then freed with it. Blocks may be made on one thread and let go
// on another.
class Reserve {
 public:
  // Whether blocks are made from it by one thread at a time (any thread may let them go);
  // checked where assertions are.
  enum class Preneurs { PLUSIEURS, UN_A_LA_FOIS };
  // Keeps at most `gardes_max` storages waiting for reuse; beyond, they go back to the heap.
  explicit Reserve(std::size_t gardes_max = 256, Preneurs preneurs = Preneurs::PLUSIEURS)
      : etat_(new detail::EtatReserve), preneur_(preneurs == Preneurs::UN_A_LA_FOIS) {
    etat_->un_preneur = preneurs == Preneurs::UN_A_LA_FOIS;
    etat_->gardes_max = gardes_max;
    if (gardes_max < etat_->nombre_cases) etat_->nombre_cases = gardes_max;
  }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  ~Reserve() { etat_->fermer(); }

  // A block of the samples that `remplir(float* cible)` writes in room for `capacite` of
  // them; it returns how many it wrote (at most `capacite`). If it throws, nothing is kept.
  template <class Remplir>
  Bloc remplir(std::size_t capacite, Remplir&& remplir) {
    const Exclusif::Entree entree(preneur_, "remplir (réserve à un seul preneur)");
    Bloc b;
    if (capacite == 0) return b;
    b.stockage_ = etat_->emprunter(capacite);
    const std::size_t ecrits = remplir(b.stockage_->donnees);
    if (ecrits == 0) return Bloc();
    b.taille_ = ecrits < capacite ? ecrits : capacite;
    return b;
  }

  // Storages waiting for reuse.
  std::size_t libres() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < etat_->nombre_cases; ++i) n += etat_->cases[i].load() ? 1 : 0;
    std::lock_guard<std::mutex> g(etat_->verrou);
    return n + etat_->nombre_libres;
  }

 private:
  detail::EtatReserve* etat_;
  [[no_unique_address]] Exclusif preneur_;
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
