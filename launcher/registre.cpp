// The process's component registry: name -> entry, loading lib<name>.so (lib<name>.dylib on
// Apple systems) on first request.

#if !defined(__APPLE__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE
#endif

#include "launcher/registre.h"

#include <dlfcn.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>

#include <cstdint>
#else
#include <link.h>
#endif

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "capture_mac/integrite.hpp"
#include "launcher/chemins.hpp"
#include "launcher/unite.hpp"

struct QuorvelComposant {
  QuorvelComposant(std::string nom_, std::string bibliotheque_)
      : nom(std::move(nom_)), bibliotheque(std::move(bibliotheque_)) {}

  const std::string nom;
  // Empty for an entry without a library.
  const std::string bibliotheque;
  // All three guarded by the registry's lock.
  std::map<std::string, QuorvelOperation, std::less<>> operations;
  // The thread loading and starting the entry's component, while it does; no thread afterwards.
  std::thread::id chargeur;
  // What the component's start-up raised, for good.
  std::exception_ptr echec;
};

namespace quorvel {
namespace {

// Any object of the unit: the loader tells which file holds it.
const char repere = 0;

// The file that holds the launcher's unit, as the loader knows it.
struct FichierDuLanceur {
  // Whether it is the process's program rather than a library loaded into it.
  bool principal = false;
  // The loader's name for the file, which opens a library again; empty when the loader gives
  // none (the program, as a rule).
  std::string nom;
};

#ifdef __APPLE__

FichierDuLanceur trouver_fichier() {
  Dl_info info;
  if (!dladdr(&repere, &info) || !info.dli_fbase || !info.dli_fname) {
    throw std::runtime_error("le chargeur ne conna\u00eet pas l'objet du lanceur");
  }
  // The program is the loader's first image.
  const bool principal = info.dli_fbase == static_cast<const void*>(_dyld_get_image_header(0));
  return {principal, principal ? std::string() : std::string(info.dli_fname)};
}

// The path the program was started by, which may go through symbolic links.
std::filesystem::path fichier_du_programme() {
  std::string chemin(1024, '\0');
  auto taille = static_cast<std::uint32_t>(chemin.size());
  if (_NSGetExecutablePath(chemin.data(), &taille) != 0) {
    // Too short: `taille` now holds what it takes.
    chemin.assign(taille, '\0');
    if (_NSGetExecutablePath(chemin.data(), &taille) != 0) {
      throw std::runtime_error("le chemin du programme est illisible");
    }
  }
  chemin.resize(std::char_traits<char>::length(chemin.c_str()));
  return chemin;
}

#else

FichierDuLanceur trouver_fichier() {
  Dl_info info;
  link_map* carte = nullptr;
  if (!dladdr1(&repere, &info, reinterpret_cast<void**>(&carte), RTLD_DL_LINKMAP) || !carte) {
    throw std::runtime_error("le chargeur ne conna\u00eet pas l'objet du lanceur");
  }
  // The program is always the first object of the loader's list. Its own entry has no name
  // unless ld.so was run with the program's path.
  return {carte->l_prev == nullptr, carte->l_name ? carte->l_name : ""};
}

std::filesystem::path fichier_du_programme() {
  return std::filesystem::read_symlink("/proc/self/exe");
}

#endif

const FichierDuLanceur& fichier_du_lanceur() {
  static const FichierDuLanceur fichier = trouver_fichier();
  return fichier;
}

}  // namespace

bool programme_principal() {
  return fichier_du_lanceur().principal;
}

const std::filesystem::path& dossier_des_composants() {
  static const std::filesystem::path dossier = [] {
    const FichierDuLanceur& fichier = fichier_du_lanceur();
    return dossier_des_composants(
        fichier.nom.empty() ? fichier_du_programme() : std::filesystem::path(fichier.nom),
        REGLE_DU_SYSTEME);
  }();
  return dossier;
}

namespace {

void verifier_nom(const char* nom) {
  if (!nom || !*nom || std::string_view(nom).find('/') != std::string_view::npos) {
    throw std::invalid_argument(std::string("nom de composant invalide : \u00ab ") +
                                (nom ? nom : "(nul)") + " \u00bb");
  }
}

// Refuses a component's library that is missing or not whole, with a line that names it,
// before the loader maps it: a truncated file would kill the process inside the loader.
void examiner(const QuorvelComposant& entree) {
  const capture_mac::ExamenBibliotheque examen =
      capture_mac::examiner_bibliotheque(entree.bibliotheque);
  switch (examen.etat) {
    case capture_mac::EtatBibliotheque::entiere:
      return;
    case capture_mac::EtatBibliotheque::absente:
      throw std::runtime_error(
          "composant \u00ab " + entree.nom + " \u00bb introuvable : le lanceur le charge depuis " +
          entree.bibliotheque +
          " ; y placer la biblioth\u00e8que partag\u00e9e de ce composant, fournie avec "
          "l'assistant");
    case capture_mac::EtatBibliotheque::defectueuse:
      throw std::runtime_error("biblioth\u00e8que du composant \u00ab " + entree.nom +
                               " \u00bb inutilisable (" + entree.bibliotheque +
                               ") : " + examen.raison);
  }
}

// The libraries that the registry loads are local to themselves, and bind the registry's
// functions at load time. The program's exported symbols are visible to them; a liblanceur
// that its host loaded locally has to make itself visible first.
void rendre_visible() {
  static const bool fait = [] {
    if (!programme_principal() &&
        !dlopen(fichier_du_lanceur().nom.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
      const char* texte = dlerror();
      throw std::runtime_error(texte ? texte : fichier_du_lanceur().nom);
    }
    return true;
  }();
  (void)fait;
}

class Registre {
 public:
  // Never destroyed: components may still ask for entries while the process exits.
  static Registre& unique() {
    static Registre* const registre = new Registre;
    return *registre;
  }

  QuorvelComposant* composant(std::string_view nom) {
    std::unique_lock<std::mutex> garde(verrou_);
    for (;;) {
      auto trouve = entrees_.find(nom);
      if (trouve == entrees_.end()) break;
      QuorvelComposant* entree = trouve->second;
      if (entree->echec) std::rethrow_exception(entree->echec);
      // The loading thread is the component's own start-up: it gets its entry as it is.
      if (entree->chargeur == std::thread::id() || entree->chargeur == std::this_thread::get_id()) {
        return entree;
      }
      fin_de_chargement_.wait(garde);
    }
    const std::string nom_entier(nom);
    QuorvelComposant* entree = garder(std::make_unique<QuorvelComposant>(
        nom_entier,
        bibliotheque_du_composant(dossier_des_composants(), nom_entier, REGLE_DU_SYSTEME)
            .string()));
    entree->chargeur = std::this_thread::get_id();
    garde.unlock();

    // The library's loading and the component's start-up run here, without the registry's
    // lock, so that they can ask for other components, this one included.
    bool ouverte = false;
    try {
      rendre_visible();
      examiner(*entree);
      void* bibliotheque = dlopen(entree->bibliotheque.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!bibliotheque) {
        const char* texte = dlerror();
        throw std::runtime_error(texte ? texte : entree->bibliotheque);
      }
      ouverte = true;
      // Looked up by the component's name, so that a start-up of a library it depends on is
      // never taken for its own.
      const std::string symbole = "quorvel_demarrage_" + entree->nom;
      if (void* demarrage = dlsym(bibliotheque, symbole.c_str())) {
        reinterpret_cast<QuorvelDemarrage>(demarrage)(entree);
      }
    } catch (...) {
      finir(*entree, ouverte ? Fin::Echec : Fin::Absent, std::current_exception());
      throw;
    }
    finir(*entree, Fin::Prete, nullptr);
    return entree;
  }

  QuorvelComposant* trouver(std::string_view nom) {
    std::lock_guard<std::mutex> garde(verrou_);
    auto trouve = entrees_.find(nom);
    return trouve == entrees_.end() || trouve->second->echec ? nullptr : trouve->second;
  }

  QuorvelComposant* entrer_si_absent(std::unique_ptr<QuorvelComposant> nouvelle) {
    std::lock_guard<std::mutex> garde(verrou_);
    auto trouve = entrees_.find(nouvelle->nom);
    if (trouve != entrees_.end()) return trouve->second->echec ? nullptr : trouve->second;
    return garder(std::move(nouvelle));
  }

  void definir(QuorvelComposant& composant, std::string_view nom, QuorvelOperation operation) {
    std::lock_guard<std::mutex> garde(verrou_);
    composant.operations.insert_or_assign(std::string(nom), operation);
  }

  QuorvelOperation operation(const QuorvelComposant& composant, std::string_view nom) {
    std::lock_guard<std::mutex> garde(verrou_);
    auto trouve = composant.operations.find(nom);
    return trouve == composant.operations.end() ? nullptr : trouve->second;
  }

  std::size_t nombre_operations(const QuorvelComposant& composant) {
    std::lock_guard<std::mutex> garde(verrou_);
    return composant.operations.size();
  }

 private:
  enum class Fin {
    Prete,   // the component is started
    Absent,  // its library could not be loaded: the entry leaves the table, a later request
             // tries again (the entry stays alive for anyone who already holds it)
    Echec,   // its start-up failed: the entry stays, holding the failure
  };

  // Ends a load; threads waiting for it go on.
  void finir(QuorvelComposant& entree, Fin fin, std::exception_ptr echec) {
    {
      std::lock_guard<std::mutex> garde(verrou_);
      entree.chargeur = std::thread::id();
      if (fin == Fin::Echec) {
        entree.echec = std::move(echec);
      } else if (fin == Fin::Absent) {
        auto trouve = entrees_.find(entree.nom);
        if (trouve != entrees_.end() && trouve->second == &entree) entrees_.erase(trouve);
      }
    }
    fin_de_chargement_.notify_all();
  }

  // Under the lock.
  QuorvelComposant* garder(std::unique_ptr<QuorvelComposant> entree) {
    QuorvelComposant* brute = entree.get();
    toutes_.push_back(std::move(entree));
    entrees_.emplace(brute->nom, brute);
    return brute;
  }

  std::mutex verrou_;
  std::condition_variable fin_de_chargement_;
  std::map<std::string, QuorvelComposant*, std::less<>> entrees_;
  // Every entry ever made, so that pointers handed out stay valid.
  std::vector<std::unique_ptr<QuorvelComposant>> toutes_;
};

}  // namespace
}  // namespace quorvel

using quorvel::Registre;

extern "C" {

QuorvelComposant* quorvel_composant(const char* nom) {
  quorvel::verifier_nom(nom);
  return Registre::unique().composant(nom);
}

QuorvelComposant* quorvel_trouver(const char* nom) {
  quorvel::verifier_nom(nom);
  return Registre::unique().trouver(nom);
}

QuorvelComposant* quorvel_enregistrer(const char* nom) {
  quorvel::verifier_nom(nom);
  return Registre::unique().entrer_si_absent(std::make_unique<QuorvelComposant>(nom, ""));
}

void quorvel_definir(QuorvelComposant* composant, const char* nom, QuorvelOperation operation) {
  if (!nom || !*nom) throw std::invalid_argument("nom d'op\u00e9ration vide");
  Registre::unique().definir(*composant, nom, operation);
}

QuorvelOperation quorvel_operation(const QuorvelComposant* composant, const char* nom) {
  return Registre::unique().operation(*composant, nom ? nom : "");
}

int quorvel_appeler(const QuorvelComposant* composant, const char* nom) {
  const QuorvelOperation operation = quorvel_operation(composant, nom);
  if (!operation) {
    throw std::runtime_error("le composant \u00ab " + composant->nom +
                             " \u00bb n'a pas d'op\u00e9ration \u00ab " + (nom ? nom : "") +
                             " \u00bb");
  }
  return operation();
}

const char* quorvel_nom(const QuorvelComposant* composant) {
  return composant->nom.c_str();
}

size_t quorvel_nombre_operations(const QuorvelComposant* composant) {
  return Registre::unique().nombre_operations(*composant);
}

const char* quorvel_bibliotheque(const QuorvelComposant* composant) {
  return composant->bibliotheque.empty() ? nullptr : composant->bibliotheque.c_str();
}

}  // extern "C"
