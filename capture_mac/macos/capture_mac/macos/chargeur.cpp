#include "capture_mac/macos/chargeur.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture_mac/bibliotheque.hpp"
#include "capture_mac/erreurs.hpp"

namespace capture_mac::macos {
namespace {

constexpr std::size_t NOMBRE = static_cast<std::size_t>(Bibliotheque::nombre);

// Where each library lives. On a Mac, the system's own paths; elsewhere, our stand-in
// frameworks, found by the loader's normal search, and Debian's Blocks runtime.
#ifdef __APPLE__
constexpr std::array<Emplacement, NOMBRE> EMPLACEMENTS{{
    {"libobjc", "/usr/lib/libobjc.A.dylib"},
    {"Foundation", "/System/Library/Frameworks/Foundation.framework/Foundation"},
    {"CoreFoundation", "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation"},
    {"CoreMedia", "/System/Library/Frameworks/CoreMedia.framework/CoreMedia"},
    {"CoreGraphics", "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics"},
    {"ScreenCaptureKit", "/System/Library/Frameworks/ScreenCaptureKit.framework/ScreenCaptureKit"},
    {"libdispatch", "/usr/lib/system/libdispatch.dylib"},
    {"libsystem_blocks", "/usr/lib/system/libsystem_blocks.dylib"},
    {"libSystem", "/usr/lib/libSystem.B.dylib"},
}};
#else
constexpr const char* DOUBLURE = "libdoublure_macos.so";
constexpr std::array<Emplacement, NOMBRE> EMPLACEMENTS{{
    {"libobjc", DOUBLURE},
    {"Foundation", DOUBLURE},
    {"CoreFoundation", DOUBLURE},
    {"CoreMedia", DOUBLURE},
    {"CoreGraphics", DOUBLURE},
    {"ScreenCaptureKit", DOUBLURE},
    {"libdispatch", DOUBLURE},
    {"libBlocksRuntime", "libBlocksRuntime.so.0"},
    {"libSystem", DOUBLURE},
}};
#endif

// Everything below is guarded by `verrou`; `courant` and `dernier` are also read without it.
std::mutex verrou;
std::array<const char*, NOMBRE> chemins_deplaces{};
std::set<std::string>* symboles_caches = nullptr;
// The cadre that charger() hands out, or null when the next use must load; the same for
// charger_boucle().
std::atomic<const Cadre*> courant{nullptr};
std::atomic<const Boucle*> courante{nullptr};
// The cadre last loaded; never cleared, since objects and recorders made with it live on.
std::atomic<const Cadre*> dernier{nullptr};

Emplacement emplacement_verrouille(Bibliotheque b) {
  const auto i = static_cast<std::size_t>(b);
  Emplacement e = EMPLACEMENTS[i];
  if (chemins_deplaces[i]) e.chemin = chemins_deplaces[i];
  return e;
}

class Chargement {
 public:
  void ouvrir(Bibliotheque b) { (void)bibliotheque(b); }

  // Binds `champ` to a symbol the load cannot do without.
  template <class T>
  void requis(T& champ, Bibliotheque b, const char* nom) {
    const BibliothequeChargee& l = bibliotheque(b);
    if (cache(nom)) l.manque(nom);
    l.lier(champ, nom);
  }
  // Binds `champ` to a symbol that may be missing: null then.
  template <class T>
  void facultatif(T& champ, Bibliotheque b, const char* nom) {
    const BibliothequeChargee& l = bibliotheque(b);
    if (cache(nom)) {
      champ = nullptr;
    } else {
      (void)l.lier_si_present(champ, nom);
    }
  }

 private:
  static bool cache(const char* nom) { return symboles_caches && symboles_caches->count(nom); }

  const BibliothequeChargee& bibliotheque(Bibliotheque b) {
    BibliothequeChargee& l = bibliotheques_[static_cast<std::size_t>(b)];
    if (l) return l;
    const Emplacement e = emplacement_verrouille(b);
#ifndef __APPLE__
    // The stand-in beside the module that holds this code, where the build puts it and where
    // the loader's search from our own run path would find it. Sanitizers intercept dlopen and
    // search from their own library instead, so a search by name alone misses it under them.
    if (e.chemin == DOUBLURE) l = BibliothequeChargee::ouvrir_a_cote(e.nom, e.chemin);
#endif
    if (!l) l = BibliothequeChargee::ouvrir(e.nom, e.chemin);
    // Never closed: the frameworks serve the process until it ends.
    l.laisser_ouverte();
    return l;
  }

  std::array<BibliothequeChargee, NOMBRE> bibliotheques_{};
};

// A line of a list of functions, or of data, bound into `c` by the loading `l`.
#define CAPTURE_MAC_LIER_FONCTION(mode, bibliotheque, nom, type) \
  l.mode(c.nom, Bibliotheque::bibliotheque, #nom);
#define CAPTURE_MAC_LIER_DONNEE(mode, bibliotheque, nom, symbole, type) \
  l.mode(c.nom, Bibliotheque::bibliotheque, symbole);

void remplir_boucle(Boucle& c) {
  Chargement l;
  CAPTURE_MAC_BOUCLE_FONCTIONS(CAPTURE_MAC_LIER_FONCTION)
  CAPTURE_MAC_BOUCLE_DONNEES(CAPTURE_MAC_LIER_DONNEE)
}

void remplir(Cadre& c) {
  Chargement l;

  CAPTURE_MAC_FONCTIONS(CAPTURE_MAC_LIER_FONCTION)
#define CAPTURE_MAC_LIER(bibliotheque, nom, type) \
  l.requis(c.coremedia.nom, Bibliotheque::bibliotheque, #nom);
  CAPTURE_MAC_COREMEDIA(CAPTURE_MAC_LIER)
#undef CAPTURE_MAC_LIER
  CAPTURE_MAC_DONNEES(CAPTURE_MAC_LIER_DONNEE)

  const auto selecteur = [&](const char* nom) {
    SEL r = c.sel_registerName(nom);
    if (!r) throw ErreurExecution(std::string("sélecteur ") + nom + " refusé par le runtime");
    return r;
  };
#define CAPTURE_MAC_LIER(nom, texte) c.sel.nom = selecteur(texte);
  CAPTURE_MAC_SELECTEURS(CAPTURE_MAC_LIER)
#undef CAPTURE_MAC_LIER

  // Foundation and ScreenCaptureKit register their classes and protocols with the runtime when
  // they load; nothing of theirs is called by symbol, so a class is where each gets opened.
  const auto classe = [&](const char* nom, Bibliotheque b) {
    l.ouvrir(b);
    Class r = c.objc_lookUpClass(nom);
    if (!r) {
      const Emplacement e = emplacement_verrouille(b);
      throw ErreurExecution(std::string("classe ") + nom + " introuvable après le chargement de " +
                            e.nom + " (" + e.chemin + ")");
    }
    return r;
  };
#define CAPTURE_MAC_LIER(nom, bibliotheque) c.cls.nom = classe(#nom, Bibliotheque::bibliotheque);
  CAPTURE_MAC_CLASSES(CAPTURE_MAC_LIER)
#undef CAPTURE_MAC_LIER
}

// The set that `publie_ici` holds, or a new one filled by `remplir` and published there (and
// in `aussi` when given). Every set ever loaded stays reachable for the life of the process.
template <class T>
const T& charger_une_fois(std::atomic<const T*>& publie_ici, void (*remplir)(T&),
                          std::atomic<const T*>* aussi) {
  if (const T* c = publie_ici.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> garde(verrou);
  if (const T* c = publie_ici.load(std::memory_order_acquire)) return *c;
  auto nouveau = std::make_unique<T>();
  remplir(*nouveau);
  static auto* tous = new std::vector<const T*>;
  tous->push_back(nouveau.get());
  const T* publie = nouveau.release();
  if (aussi) aussi->store(publie, std::memory_order_release);
  publie_ici.store(publie, std::memory_order_release);
  return *publie;
}

// The next use of each set loads it again.
void oublier_les_chargements() {
  courant.store(nullptr, std::memory_order_release);
  courante.store(nullptr, std::memory_order_release);
}

}  // namespace

Emplacement emplacement(Bibliotheque b) {
  std::lock_guard<std::mutex> garde(verrou);
  return emplacement_verrouille(b);
}

const Cadre& charger() {
  return charger_une_fois(courant, &remplir, &dernier);
}

const Cadre* cadre_charge() noexcept {
  return dernier.load(std::memory_order_acquire);
}

const Boucle& charger_boucle() {
  return charger_une_fois<Boucle>(courante, &remplir_boucle, nullptr);
}

namespace essais {

void deplacer(Bibliotheque b, const char* chemin) {
  std::lock_guard<std::mutex> garde(verrou);
  chemins_deplaces[static_cast<std::size_t>(b)] = chemin;
  oublier_les_chargements();
}

void cacher_symbole(const char* nom) {
  std::lock_guard<std::mutex> garde(verrou);
  if (!symboles_caches) symboles_caches = new std::set<std::string>;
  symboles_caches->insert(nom);
  oublier_les_chargements();
}

void tout_remettre() {
  std::lock_guard<std::mutex> garde(verrou);
  chemins_deplaces.fill(nullptr);
  if (symboles_caches) symboles_caches->clear();
  oublier_les_chargements();
}

}  // namespace essais

}  // namespace capture_mac::macos
