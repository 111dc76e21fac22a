/*
 * Opens dynamic libraries through the loader and ties each handle to one movable object that
 * closes it. Both throwing factories end in `essayer`, which reports failure as an empty object
 * plus a reason, and `ouvrir` turns that into an exception. `ouvrir_a_cote` tries the module's own
 * folder before handing over to `ouvrir`. Symbol lookups then go through the handle held, and
 * `exiger` adds the failure that `chercher` leaves to its caller.
 */
#include "capture_mac/bibliotheque.hpp"

#include <dlfcn.h>

#include <string_view>
#include <utility>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/integrite.hpp"

namespace capture_mac {
namespace {

constexpr int MODE = RTLD_NOW | RTLD_LOCAL;

// `fichier` in the folder of the module that holds this code; empty when the loader cannot
// say which module that is.
std::string a_cote(const std::string& fichier) {
  // The address of this very function identifies the module. With a module at `/opt/x/mod.so` and
  // `fichier` `liba.so`, the cut after the last slash gives `/opt/x/liba.so`. A module path
  // without a slash names no folder, so the result is empty.
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&a_cote), &info) || !info.dli_fname) return {};
  std::string chemin = info.dli_fname;
  const auto barre = chemin.rfind('/');
  if (barre == std::string::npos) return {};
  chemin.resize(barre + 1);
  return chemin + fichier;
}

[[noreturn]] void refuser(const std::string& nom, const std::string& chemin,
                          const std::string& raison) {
  throw ErreurExecution("impossible de charger " + nom + " (" + chemin +
                        ") : " + (raison.empty() ? "raison inconnue" : raison));
}

}  // namespace

BibliothequeChargee::BibliothequeChargee(void* poignee, std::string nom,
                                         std::string chemin) noexcept
    : poignee_(poignee), nom_(std::move(nom)), chemin_(std::move(chemin)) {}

BibliothequeChargee BibliothequeChargee::essayer(std::string nom, std::string chemin,
                                                 std::string& raison) {
  raison.clear();
  // A path is checked first (integrite.hpp); a missing file is the loader's to tell. A name
  // is the loader's to search for, among the system's libraries.
  if (std::string_view(chemin).find('/') != std::string_view::npos) {
    ExamenBibliotheque examen = examiner_bibliotheque(chemin);
    if (examen.etat == EtatBibliotheque::defectueuse) {
      raison = std::move(examen.raison);
      return {};
    }
  }
  ::dlerror();
  void* p = ::dlopen(chemin.c_str(), MODE);
  if (!p) {
    // Null when the loader has no message: `raison` then stays empty, and `refuser` prints "raison
    // inconnue".
    if (const char* texte = ::dlerror()) raison = texte;
    return {};
  }
  return {p, std::move(nom), std::move(chemin)};
}

BibliothequeChargee BibliothequeChargee::ouvrir(std::string nom, std::string chemin) {
  std::string raison;
  // Passed as copies, not moved, because `refuser` still needs both strings for its message.
  BibliothequeChargee b = essayer(nom, chemin, raison);
  if (!b) refuser(nom, chemin, raison);
  return b;
}

BibliothequeChargee BibliothequeChargee::ouvrir_a_cote(std::string nom, std::string fichier) {
  const std::string ici = a_cote(fichier);
  if (!ici.empty()) {
    // A damaged file beside the module is refused under its own path: the search below would
    // find that same file as a rule.
    ExamenBibliotheque examen = examiner_bibliotheque(ici);
    if (examen.etat == EtatBibliotheque::defectueuse) refuser(nom, ici, examen.raison);
    if (examen.etat == EtatBibliotheque::entiere) {
      // If the loader refuses this whole file, its reason is dropped and the search below decides
      // the outcome.
      if (void* p = ::dlopen(ici.c_str(), MODE)) return {p, std::move(nom), std::move(fichier)};
    }
  }
  return ouvrir(std::move(nom), std::move(fichier));
}

BibliothequeChargee::BibliothequeChargee(BibliothequeChargee&& autre) noexcept
    : poignee_(std::exchange(autre.poignee_, nullptr)),
      fermer_(std::exchange(autre.fermer_, true)),
      nom_(std::move(autre.nom_)),
      chemin_(std::move(autre.chemin_)) {}

BibliothequeChargee& BibliothequeChargee::operator=(BibliothequeChargee&& autre) noexcept {
  if (this != &autre) {
    // The library held so far is closed first; overwriting the handle would leak it.
    fermer();
    poignee_ = std::exchange(autre.poignee_, nullptr);
    fermer_ = std::exchange(autre.fermer_, true);
    nom_ = std::move(autre.nom_);
    chemin_ = std::move(autre.chemin_);
  }
  return *this;
}

BibliothequeChargee::~BibliothequeChargee() {
  fermer();
}

void BibliothequeChargee::fermer() noexcept {
  // After `laisser_ouverte` the handle is forgotten without being closed, so bound pointers stay
  // valid.
  if (poignee_ && fermer_) ::dlclose(poignee_);
  poignee_ = nullptr;
}

void* BibliothequeChargee::chercher(const char* symbole) const noexcept {
  // An empty object gives null too, so `exiger` throws on it as for a missing symbol.
  return poignee_ ? ::dlsym(poignee_, symbole) : nullptr;
}

void* BibliothequeChargee::exiger(const char* symbole) const {
  void* adresse = chercher(symbole);
  if (!adresse) manque(symbole);
  return adresse;
}

void BibliothequeChargee::manque(const char* symbole) const {
  throw ErreurExecution(std::string("symbole ") + symbole + " introuvable dans " + nom_ + " (" +
                        chemin_ + ")");
}

}  // namespace capture_mac
