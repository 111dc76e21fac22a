#pragma once
// Helpers for the binding's tests: the stand-in's controls, in the very library that the
// binding loads, and a fixture that puts the stand-in, the status record and the wait limits
// back between tests.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_mac/macos/attentes.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/flux.hpp"
#include "doublure_macos/include/doublure/controle.h"
#include "doublure_macos/include/doublure/controle_objc.h"
#include "doublure_macos/include/doublure/controle_systeme.h"
#include "tests/capture/outils_test.hpp"
#include "tests/echelle_attentes.hpp"
#include "tests/porte.hpp"

namespace capture_mac::test {

// ScreenCaptureKit's stop codes that the recorder treats apart.
using macos::ARRET_UTILISATEUR;
using macos::REFUS;

#define QUORVEL_CONTROLES(X)             \
  X(doublure_vivants)                    \
  X(doublure_systeme_reinitialiser)      \
  X(doublure_coremedia_appels)           \
  X(doublure_dispatch_refuser_files)     \
  X(doublure_file_principale_vider)      \
  X(doublure_file_principale_en_attente) \
  X(doublure_files_attendre_fin)         \
  X(doublure_autorisation_donner)        \
  X(doublure_autorisation_verifications) \
  X(doublure_autorisation_demandes)      \
  X(doublure_autorisation_dernier_fil)   \
  X(doublure_fil_courant)                \
  X(doublure_sck_reinitialiser)          \
  X(doublure_sck_erreur)                 \
  X(doublure_sck_delai)                  \
  X(doublure_sck_relacher)               \
  X(doublure_sck_contenu)                \
  X(doublure_sck_format)                 \
  X(doublure_sck_format_defaut)          \
  X(doublure_sck_duree_paquet)           \
  X(doublure_sck_paquet_tardif)          \
  X(doublure_son_silence)                \
  X(doublure_son_sinus)                  \
  X(doublure_son_rappel)                 \
  X(doublure_sck_arreter_flux)           \
  X(doublure_sck_compte)

struct Doublure {
#define QUORVEL_CHAMP(nom) decltype(&::nom) nom = &::nom;
  QUORVEL_CONTROLES(QUORVEL_CHAMP)
#undef QUORVEL_CHAMP
  // The stand-in as the loader holds it: the program is linked with it, so this is the copy
  // that the binding's dlopen by name finds too.
  void* poignee = ::dlopen("libdoublure_macos.so", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  // A symbol of the stand-in other than a control (objc_msgSend_stret, class_...).
  void* symbole(const char* nom) const {
    return ::dlsym(poignee, nom);
  }
};

// The stand-in's controls.
inline const Doublure& D() {
  static const Doublure d;
  if (!d.poignee) {
    std::fprintf(stderr, "libdoublure_macos.so n'est pas chargée : %s\n", ::dlerror());
    std::abort();
  }
  return d;
}

// Waits, for real, until `condition` holds or `secondes` pass; for what another thread of the
// stand-in does on its own time (a handler, a packet). Returns the condition's last value.
inline bool attendre_que(const std::function<bool()>& condition, double secondes = 5.0) {
  const auto fin = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(secondes * quorvel_test::echelle_attentes());
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= fin) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An NSError made the way the platform hands one to a handler.
inline macos::Objet erreur_ns(const char* domaine, long code) {
  const macos::Cadre& c = macos::charger();
  macos::Bassin bassin;
  const macos::id texte = macos::envoyer<macos::id(const char*)>(
      c, c.objc_lookUpClass("NSString"), c.sel_registerName("stringWithUTF8String:"), domaine);
  return macos::Objet::prendre(macos::envoyer<macos::id(macos::id, macos::NSInteger, macos::id)>(
      c, macos::allouer(c, c.cls.NSError), c.sel_registerName("initWithDomain:code:userInfo:"),
      texte, code, nullptr));
}

// The wait limits of a test run: answers that come come at once, so a second is plenty even
// under the sanitizers; tests of time-outs shorten the one they need. Each limit has its own
// value, so that a wait that took another's shows.
inline void delais_d_essai() {
  const double echelle = quorvel_test::echelle_attentes();
  macos::delais.contenu.store(2.0 * echelle);
  macos::delais.demarrage.store(2.5 * echelle);
  macos::delais.arret.store(3.0 * echelle);
}

// The stand-in as at load, the status record as the component starts it, the loader's table
// as shipped, the test clock, and the count of live objects taken at the start.
// The sound that record returns, with the zeros of short blocks left out, until `nombre`
// samples have come or too many calls have passed.
inline std::vector<float> ecouter(Enregistreur& e, std::size_t nombre) {
  std::vector<float> recu;
  for (int appels = 0; recu.size() < nombre && appels < 400; ++appels) {
    const Trames t = e.record(1600);
    std::size_t n = t.trames();
    while (n > 0 && t(n - 1) == 0.0f) --n;
    for (std::size_t i = 0; i < n; ++i) recu.push_back(t(i));
  }
  return recu;
}

class AvecDoublure : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorders made without naming their platform must meet the stand-in, not the sound server.
    ASSERT_EQ(plateforme_par_defaut(), macos::plateforme())
        << "lancer avec QUORVEL_PLATEFORME=macos";
    D().doublure_sck_reinitialiser();
    D().doublure_systeme_reinitialiser();
    D().doublure_file_principale_vider();
    // What an earlier test let go may still be ending on a queue's thread.
    D().doublure_files_attendre_fin(5.0 * quorvel_test::echelle_attentes());
    macos::essais::tout_remettre();
    remettre_etat();
    delais_d_essai();
    vivants_depart_ = D().doublure_vivants(nullptr);
  }
  void TearDown() override {
    D().doublure_sck_reinitialiser();
    D().doublure_file_principale_vider();
    macos::essais::tout_remettre();
    remettre_etat();
    delais_d_essai();
  }

  // Lets the stand-in's threads end, then tells how many objects live beyond the start's.
  long vivants_en_plus() {
    D().doublure_sck_reinitialiser();
    D().doublure_files_attendre_fin(5.0 * quorvel_test::echelle_attentes());
    return D().doublure_vivants(nullptr) - vivants_depart_;
  }

  HorlogeManuelle horloge_{1000.0};
  long vivants_depart_ = 0;
};

}  // namespace capture_mac::test
