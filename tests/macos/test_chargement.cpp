// Loading the frameworks, block literals, and the bounded waits on completion handlers.

#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/attentes.hpp"
#include "capture_mac/macos/blocs.hpp"
#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/objc.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::Bibliotheque;
using macos::Cadre;
using macos::id;
using macos::Objet;
using ::testing::AllOf;
using ::testing::HasSubstr;

class Loading : public AvecDoublure {};

TEST_F(Loading, ConcurrentFirstUsesGetTheSameFramework) {
  macos::essais::tout_remettre();  // forget the load, so that the threads below race for it
  quorvel_test::Porte depart;
  std::vector<const Cadre*> obtenus(8, nullptr);
  std::vector<std::thread> fils;
  for (std::size_t i = 0; i < obtenus.size(); ++i) {
    fils.emplace_back([&, i] {
      depart.attendre();
      obtenus[i] = &macos::charger();
    });
  }
  depart.ouvrir();
  for (auto& f : fils) f.join();
  for (const Cadre* c : obtenus) EXPECT_EQ(c, obtenus[0]);
  EXPECT_EQ(macos::cadre_charge(), obtenus[0]);
  EXPECT_NE(obtenus[0]->objc_msgSend, nullptr);
}

struct Manque {
  const char* cas;
  void (*preparer)();
  std::vector<std::string> nomme;
};

class LoadingMisses : public AvecDoublure, public ::testing::WithParamInterface<Manque> {};

TEST_P(LoadingMisses, FailsNamingWhatIsMissingAndSucceedsAfterwards) {
  GetParam().preparer();
  try {
    (void)macos::charger();
    ADD_FAILURE() << "le chargement aurait dû échouer";
  } catch (const ErreurExecution& e) {
    EXPECT_STREQ(e.genre(), "ErreurExecution");
    for (const std::string& nom : GetParam().nomme) EXPECT_THAT(e.what(), HasSubstr(nom));
  }
  macos::essais::tout_remettre();
  EXPECT_NO_THROW((void)macos::charger());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadingMisses,
    ::testing::Values(
        Manque{"library",
               [] { macos::essais::deplacer(Bibliotheque::CoreGraphics, "libabsente_cg.so"); },
               {"CoreGraphics", "libabsente_cg.so"}},
        Manque{"blocks",
               [] { macos::essais::deplacer(Bibliotheque::blocs, "libabsente_blocs.so"); },
               {"libabsente_blocs.so"}},
        Manque{"symbol",
               [] { macos::essais::cacher_symbole("CMTimeMake"); },
               {"CMTimeMake", "CoreMedia"}},
        Manque{"objc_symbol",
               [] { macos::essais::cacher_symbole("objc_msgSend"); },
               {"objc_msgSend", "libobjc"}},
        Manque{"blocks_data",
               [] { macos::essais::cacher_symbole("_NSConcreteStackBlock"); },
               {"_NSConcreteStackBlock"}}),
    [](const auto& info) { return std::string(info.param.cas); });

TEST_F(Loading, WithoutAMainQueueLoadingSucceedsWithoutPosting) {
  macos::essais::cacher_symbole("_dispatch_main_q");
  const Cadre& c = macos::charger();
  EXPECT_EQ(c.dispatch_main_q, nullptr);
  EXPECT_NE(c.dispatch_async_f, nullptr);
}

// One row per C symbol of the loader's lists: whether the load may go without it, and whether
// a cadre has it bound.
struct Symbole {
  const char* nom;
  Bibliotheque bibliotheque;
  bool facultatif;
  bool (*lie)(const Cadre&);
};

std::vector<Symbole> symboles_des_listes() {
  std::vector<Symbole> r;
#define CAPTURE_MAC_LIGNE(mode, bib, nom, type)                             \
  r.push_back({#nom, Bibliotheque::bib, std::string(#mode) == "facultatif", \
               [](const Cadre& c) { return c.nom != nullptr; }});
  CAPTURE_MAC_FONCTIONS(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
#define CAPTURE_MAC_LIGNE(bib, nom, type)      \
  r.push_back({#nom, Bibliotheque::bib, false, \
               [](const Cadre& c) { return c.coremedia.nom != nullptr; }});
  CAPTURE_MAC_COREMEDIA(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
#define CAPTURE_MAC_LIGNE(mode, bib, nom, symbole, type)                       \
  r.push_back({symbole, Bibliotheque::bib, std::string(#mode) == "facultatif", \
               [](const Cadre& c) { return c.nom != nullptr; }});
  CAPTURE_MAC_DONNEES(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
  return r;
}

// `charger` fails for the missing symbol `nom`, naming it with its library and path.
void echoue_en_nommant(const std::function<void()>& charger, const char* nom, Bibliotheque b) {
  try {
    charger();
    ADD_FAILURE() << "le chargement aurait dû échouer";
  } catch (const ErreurExecution& e) {
    const macos::Emplacement lieu = macos::emplacement(b);
    EXPECT_EQ(std::string(e.what()), std::string("symbole ") + nom + " introuvable dans " +
                                         lieu.nom + " (" + lieu.chemin + ")");
  }
}

TEST_F(Loading, EachSymbolIsBoundAndItsAbsenceFailsNamingItUnlessOptional) {
  const std::vector<Symbole> symboles = symboles_des_listes();
  for (const Symbole& s : symboles) {
    SCOPED_TRACE(s.nom);
    macos::essais::tout_remettre();
    macos::essais::cacher_symbole(s.nom);
    if (s.facultatif) {
      EXPECT_FALSE(s.lie(macos::charger()));
      continue;
    }
    echoue_en_nommant([] { (void)macos::charger(); }, s.nom, s.bibliotheque);
  }
  macos::essais::tout_remettre();
  const Cadre& c = macos::charger();
  for (const Symbole& s : symboles) EXPECT_TRUE(s.lie(c)) << s.nom;
#define CAPTURE_MAC_LIGNE(nom, ...) EXPECT_NE(c.sel.nom, nullptr) << #nom;
  CAPTURE_MAC_SELECTEURS(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
#define CAPTURE_MAC_LIGNE(nom, ...) EXPECT_NE(c.cls.nom, nullptr) << #nom;
  CAPTURE_MAC_CLASSES(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
}

// The run loop's list, the same way; loaded without the frameworks of the capture, which a
// program serving its main queue has not needed yet.
TEST_F(Loading, TheMainLoopLoadsApartAndNamesWhatItLacks) {
  struct Ligne {
    const char* nom;
    Bibliotheque bibliotheque;
    bool (*lie)(const macos::Boucle&);
  };
  std::vector<Ligne> lignes;
#define CAPTURE_MAC_LIGNE(mode, bib, nom, type) \
  lignes.push_back(                             \
      {#nom, Bibliotheque::bib, [](const macos::Boucle& b) { return b.nom != nullptr; }});
  CAPTURE_MAC_BOUCLE_FONCTIONS(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
#define CAPTURE_MAC_LIGNE(mode, bib, nom, symbole, type) \
  lignes.push_back(                                      \
      {symbole, Bibliotheque::bib, [](const macos::Boucle& b) { return b.nom != nullptr; }});
  CAPTURE_MAC_BOUCLE_DONNEES(CAPTURE_MAC_LIGNE)
#undef CAPTURE_MAC_LIGNE
  for (const Ligne& l : lignes) {
    SCOPED_TRACE(l.nom);
    macos::essais::tout_remettre();
    macos::essais::cacher_symbole(l.nom);
    echoue_en_nommant([] { (void)macos::charger_boucle(); }, l.nom, l.bibliotheque);
  }
  macos::essais::tout_remettre();
  for (const Bibliotheque absente : {Bibliotheque::ScreenCaptureKit, Bibliotheque::CoreMedia,
                                     Bibliotheque::objc, Bibliotheque::CoreGraphics}) {
    macos::essais::deplacer(absente, "/absent/bibliotheque.so");
  }
  EXPECT_THROW((void)macos::charger(), ErreurExecution);
  const macos::Boucle& b = macos::charger_boucle();
  for (const Ligne& l : lignes) EXPECT_TRUE(l.lie(b)) << l.nom;
}

// A block's state, as a completion handler's wait state would be.
struct EtatEssai {
  static constexpr const char* SIGNATURE = "v12@?0i8";
  std::atomic<int> recu{0};
  void terminer(int valeur) noexcept { recu.store(valeur); }
};

struct RuntimeBlocs {
  void* (*copier)(const void*);
  void (*relacher)(const void*);
};

RuntimeBlocs runtime_blocs() {
  void* h = ::dlopen(macos::emplacement(Bibliotheque::blocs).chemin, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(h, nullptr);
  return {reinterpret_cast<void* (*)(const void*)>(::dlsym(h, "_Block_copy")),
          reinterpret_cast<void (*)(const void*)>(::dlsym(h, "_Block_release"))};
}

TEST_F(Loading, ABlockCopyKeepsItsStateBeyondTheStackAndReleasesItAtTheEnd) {
  const RuntimeBlocs r = runtime_blocs();
  auto etat = std::make_shared<EtatEssai>();
  void* copie = nullptr;
  {
    macos::LitteralBloc<EtatEssai, int> bloc(macos::charger(), etat);
    copie = r.copier(bloc.pointeur());
    ASSERT_NE(copie, bloc.pointeur()) << "une copie sur le tas est attendue";
    EXPECT_EQ(etat.use_count(), 3);
  }
  ASSERT_EQ(etat.use_count(), 2) << "la copie doit tenir sa propre référence";
  auto* tete = static_cast<macos::EnTeteBloc*>(copie);
  reinterpret_cast<void (*)(void*, int)>(tete->invoquer)(copie, 42);
  EXPECT_EQ(etat->recu.load(), 42);
  r.relacher(copie);
  EXPECT_EQ(etat.use_count(), 1);
}

TEST_F(Loading, CompletionWaitGivesTheErrorTheHandlerKept) {
  const RuntimeBlocs r = runtime_blocs();
  std::thread fil;
  const Objet recue = macos::_attendre_fin(
      [&](void* gestionnaire) {
        void* copie = r.copier(gestionnaire);
        fil = std::thread([copie, r] {
          {
            // The platform releases what it handed over once the handler returned.
            const Objet erreur = erreur_ns("SCStreamErrorDomain", -3805);
            reinterpret_cast<void (*)(void*, id)>(static_cast<macos::EnTeteBloc*>(copie)->invoquer)(
                copie, erreur.get());
          }
          r.relacher(copie);
        });
      },
      2.0);
  fil.join();
  ASSERT_TRUE(recue);
  EXPECT_EQ(macos::_code(recue.get()), -3805);
}

TEST_F(Loading, CompletionWaitWithoutAnswerFailsAndALateAnswerDoesNothing) {
  const RuntimeBlocs r = runtime_blocs();
  void* copie = nullptr;
  try {
    (void)macos::_attendre_fin([&](void* gestionnaire) { copie = r.copier(gestionnaire); }, 0.02);
    ADD_FAILURE() << "l'attente aurait dû échouer";
  } catch (const DelaiDepasse& e) {
    EXPECT_STREQ(e.what(), "macOS ne répond pas");
  }
  ASSERT_NE(copie, nullptr);
  {
    const Objet erreur = erreur_ns("SCStreamErrorDomain", -3808);
    reinterpret_cast<void (*)(void*, id)>(static_cast<macos::EnTeteBloc*>(copie)->invoquer)(
        copie, erreur.get());
  }
  r.relacher(copie);
  // The late handler's own reference went with the block's state.
  EXPECT_EQ(vivants_en_plus(), 0);
}

TEST_F(Loading, LateContentAfterTheLimitLeavesNothing) {
  D().doublure_sck_delai(DOUBLURE_SCK_CONTENU, DOUBLURE_RETENU);
  try {
    (void)macos::_attendre_contenu(0.02);
    ADD_FAILURE() << "l'attente aurait dû échouer";
  } catch (const DelaiDepasse& e) {
    EXPECT_STREQ(e.what(), "macOS ne donne pas la liste des écrans");
  }
  EXPECT_EQ(D().doublure_sck_relacher(), 1);
  EXPECT_TRUE(attendre_que([] { return D().doublure_sck_compte(DOUBLURE_SCK_REPONSES) == 1; }));
  EXPECT_EQ(vivants_en_plus(), 0);
}

TEST_F(Loading, ContentGivesTheDisplaysOrTheError) {
  D().doublure_sck_contenu(DOUBLURE_CONTENU_ECRANS, 3);
  {
    const macos::Contenu r = macos::_attendre_contenu(2.0);
    ASSERT_TRUE(r.contenu);
    EXPECT_FALSE(r.erreur);
    const Cadre& c = macos::charger();
    macos::Bassin bassin;
    const id ecrans = macos::envoyer<id()>(c, r.contenu.get(), c.sel.displays);
    EXPECT_EQ(macos::envoyer<macos::NSUInteger()>(c, ecrans, c.sel.count), 3u);
  }
  D().doublure_sck_erreur(DOUBLURE_SCK_CONTENU, "SCStreamErrorDomain", -3802, "rien");
  {
    const macos::Contenu r = macos::_attendre_contenu(2.0);
    EXPECT_FALSE(r.contenu);
    ASSERT_TRUE(r.erreur);
    EXPECT_EQ(macos::_texte(r.erreur.get()), "SCStreamErrorDomain -3802 : rien");
  }
  EXPECT_EQ(vivants_en_plus(), 0);
}

}  // namespace
}  // namespace capture_mac::test
