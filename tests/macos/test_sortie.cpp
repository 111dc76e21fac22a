// The output class, its callbacks' forwarding rule, and the stop that the system reports.

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/objc.hpp"
#include "capture_mac/macos/seance.hpp"
#include "capture_mac/macos/sortie.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::Cadre;
using macos::Class;
using macos::id;
using ::testing::HasSubstr;

class OutputClass : public AvecDoublure {};

// In a process of its own, where the class does not exist yet: every thread gets the one class
// that the runtime knows under its name.
TEST_F(OutputClass, ConcurrentFirstUsesRegisterOneClass) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const Cadre& c = macos::charger();
        if (c.objc_lookUpClass("QuorvelSortieAudio")) std::_Exit(3);
        quorvel_test::Porte depart;
        std::vector<Class> obtenues(8, nullptr);
        std::vector<std::thread> fils;
        for (std::size_t i = 0; i < obtenues.size(); ++i) {
          fils.emplace_back([&, i] {
            depart.attendre();
            try {
              obtenues[i] = macos::_classe_sortie();
            } catch (...) {
            }
          });
        }
        depart.ouvrir();
        for (auto& f : fils) f.join();
        const Class inscrite = c.objc_lookUpClass("QuorvelSortieAudio");
        for (Class k : obtenues) {
          if (!k || k != inscrite) std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(OutputClass, TheClassAdoptsTheProtocolsWithTheirEncodings) {
  const Cadre& c = macos::charger();
  const Class k = macos::_classe_sortie();
  EXPECT_EQ(macos::_classe_sortie(), k);
  EXPECT_EQ(c.objc_lookUpClass("QuorvelSortieAudio"), k);

  using Adopte = macos::BOOL (*)(Class, macos::Protocol*);
  const auto adopte = reinterpret_cast<Adopte>(D().symbole("class_conformsToProtocol"));
  ASSERT_TRUE(adopte);

  struct Attendu {
    const char* protocole;
    macos::SEL selecteur;
  };
  for (const Attendu& a : {Attendu{"SCStreamOutput", c.sel.stream_didOutputSampleBuffer_ofType},
                           Attendu{"SCStreamDelegate", c.sel.stream_didStopWithError}}) {
    macos::Protocol* p = c.objc_getProtocol(a.protocole);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(adopte(k, p)) << a.protocole;
    const macos::objc_method_description d =
        c.protocol_getMethodDescription(p, a.selecteur, macos::NO, macos::YES);
    ASSERT_NE(d.types, nullptr);
    const macos::Method m = c.class_getInstanceMethod(k, a.selecteur);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(c.method_getTypeEncoding(m), d.types) << a.protocole;
  }
}

TEST_F(OutputClass, TheLinkIsSetReadAndCleared) {
  auto n = std::make_shared<Noyau>(16000.0, plateforme_par_defaut());
  {
    const std::shared_ptr<void> sortie = macos::nouvelle_sortie();
    const id objet = static_cast<id>(sortie.get());
    EXPECT_EQ(macos::noyau_lie(objet), nullptr);
    macos::lier(objet, n);
    EXPECT_EQ(macos::noyau_lie(objet), n);
    EXPECT_EQ(n.use_count(), 2);
    macos::delier(objet);
    EXPECT_EQ(macos::noyau_lie(objet), nullptr);
    EXPECT_EQ(n.use_count(), 1);
    // Let go while linked: the handle clears the link, so the recorder is not held for ever.
    macos::lier(objet, n);
  }
  EXPECT_EQ(n.use_count(), 1);
  EXPECT_EQ(vivants_en_plus(), 0);
}

// A recorder live through the stand-in, in its scope for the life of the object.
struct EnDirect {
  explicit EnDirect(double taux = 16000.0) : enregistreur(taux), noyau(enregistreur.partage()) {
    portee.emplace(enregistreur.entrer());
  }
  Enregistreur enregistreur;
  std::shared_ptr<Noyau> noyau;
  std::optional<Enregistreur::Portee> portee;
};

long appels_lecture() {
  return D().doublure_coremedia_appels("CMSampleBufferGetNumSamples");
}

TEST_F(OutputClass, OnlyAudioPacketsGoToReception) {
  std::shared_ptr<Noyau> n;
  {
    EnDirect direct;
    n = direct.noyau;
    ASSERT_TRUE(n->vivant.load());
    ASSERT_TRUE(attendre_que(
        [&] { return n->paquets() >= 3 && D().doublure_sck_compte(DOUBLURE_SCK_IMAGES) >= 1; }));
    // The system stops the stream: nothing more comes, and the link stays set.
    EXPECT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", -3821, "fin"), 1);
  }
  // The recorder has let its queue go: once its thread ends, every delivery has been handled.
  ASSERT_EQ(D().doublure_files_attendre_fin(5.0), 1);
  const long audio = D().doublure_sck_compte(DOUBLURE_SCK_PAQUETS_AUDIO);
  EXPECT_GE(D().doublure_sck_compte(DOUBLURE_SCK_IMAGES), 1);
  EXPECT_EQ(appels_lecture(), audio) << "une image a atteint la réception";
  EXPECT_EQ(static_cast<long>(n->paquets()), audio);
}

TEST_F(OutputClass, APacketAfterTheLinkIsClearedDoesNothing) {
  std::shared_ptr<Noyau> n;
  {
    EnDirect direct;
    n = direct.noyau;
    ASSERT_TRUE(attendre_que([&] { return n->paquets() >= 2; }));
    // At the stop, one more packet comes while the stop is still being answered.
    D().doublure_sck_paquet_tardif(0.02);
    D().doublure_sck_delai(DOUBLURE_SCK_ARRET, 0.3);
  }
  ASSERT_EQ(D().doublure_files_attendre_fin(5.0), 1);
  const long audio = D().doublure_sck_compte(DOUBLURE_SCK_PAQUETS_AUDIO);
  EXPECT_EQ(static_cast<long>(n->paquets()), appels_lecture());
  EXPECT_GE(audio, appels_lecture() + 1) << "le paquet tardif a atteint la réception";
}

struct Arret {
  const char* cas;
  const char* domaine;  // null: the stop comes without an error
  long code;
  double delai;              // the next attempt comes this long after the report
  bool alerte_autorisation;  // MESSAGE_AUTORISATION is set
  const char* texte;         // what follows "Capture du son du Mac arrêtée : "
};

class ReportedStop : public AvecDoublure, public ::testing::WithParamInterface<Arret> {};

TEST_P(ReportedStop, SetsTheNextAttemptTheAlertAndTheLine) {
  const Arret& a = GetParam();
  EnDirect direct;
  Noyau& n = *direct.noyau;
  ASSERT_TRUE(n.vivant.load());
  const void* flux = macos::flux_de(n).get();
  HorlogeManuelle::avancer(7.0);  // the report comes 7 s after the start
  {
    ErreurStandard erreurs;
    ASSERT_EQ(D().doublure_sck_arreter_flux(a.domaine, a.code, "arrêt signalé"), 1);
    D().doublure_sck_reinitialiser();  // its threads end: the notification has been handled
    EXPECT_EQ(erreurs.texte(), std::string("Capture du son du Mac arrêtée : ") + a.texte + "\n");
  }
  EXPECT_FALSE(n.vivant.load());
  EXPECT_DOUBLE_EQ(n.prochain_essai.load(), 1007.0 + a.delai);
  if (a.alerte_autorisation) {
    EXPECT_EQ(alerte(), MESSAGE_AUTORISATION);
  } else {
    EXPECT_EQ(alerte(), std::nullopt);
  }
  // The stopped stream stays held and linked until the next attempt.
  EXPECT_EQ(macos::flux_de(n).get(), flux);
  EXPECT_EQ(macos::noyau_lie(static_cast<id>(macos::sortie_de(n).get())), direct.noyau);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ReportedStop,
    ::testing::Values(Arret{"refusal", "SCStreamErrorDomain", REFUS, 30.0, true,
                            "SCStreamErrorDomain -3801 : arrêt signalé"},
                      Arret{"user", "SCStreamErrorDomain", ARRET_UTILISATEUR, 30.0, false,
                            "SCStreamErrorDomain -3817 : arrêt signalé"},
                      Arret{"other", "SCStreamErrorDomain", -3821, 5.0, false,
                            "SCStreamErrorDomain -3821 : arrêt signalé"},
                      Arret{"without_error", nullptr, 0, 5.0, false, "(aucune erreur)"}),
    [](const auto& info) { return std::string(info.param.cas); });

// The frameworks can no longer be loaded when the report comes (the next use must load them
// again and fails): the stop still stands, as a stop without a code.
TEST_F(OutputClass, AStopWithAnUnreadableErrorStillStops) {
  EnDirect direct;
  Noyau& n = *direct.noyau;
  ASSERT_TRUE(n.vivant.load());
  macos::essais::deplacer(macos::Bibliotheque::Foundation, "/nulle/part/Foundation");
  {
    ErreurStandard erreurs;
    ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", -3821, "arrêt signalé"), 1);
    D().doublure_sck_reinitialiser();
    EXPECT_EQ(erreurs.texte(), "Capture du son du Mac arrêtée : (erreur illisible)\n");
  }
  EXPECT_FALSE(n.vivant.load());
  EXPECT_DOUBLE_EQ(n.prochain_essai.load(), HorlogeManuelle::lire() + 5.0);
  EXPECT_EQ(alerte(), std::nullopt);
}

TEST_F(OutputClass, AStopOnAnObjectWithoutALinkDoesNothing) {
  EnDirect direct;
  Noyau& n = *direct.noyau;
  ASSERT_TRUE(n.vivant.load());
  const double prochain = n.prochain_essai.load();
  macos::delier(static_cast<id>(macos::sortie_de(n).get()));
  {
    ErreurStandard erreurs;
    ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", REFUS, "refus"), 1);
    ASSERT_TRUE(
        attendre_que([] { return D().doublure_sck_compte(DOUBLURE_SCK_NOTIFICATIONS) == 1; }));
    D().doublure_sck_reinitialiser();
    EXPECT_EQ(erreurs.texte(), "");
  }
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(n.prochain_essai.load(), prochain);
  EXPECT_EQ(alerte(), std::nullopt);
}

// What a start left once the stop that the system reported for its stream was handled.
struct Bilan {
  bool vivant;
  double prochain_essai;
  std::optional<std::string_view> alerte;
  bool avant;  // the report came while the start's answer was still awaited
};

// One start at 1000 s whose stream reports its stop at 1007 s, once packets flow, while the
// start still waits for its answer. With `d_abord` the stop is reported straight to the output
// object and the answer comes 25 packets later; otherwise the stand-in stops the stream and
// answers the start at the stop, and the answer and the report race. An alert is left from
// before: the stop decides the alert.
Bilan demarrage_arrete(long code, bool d_abord) {
  D().doublure_sck_reinitialiser();
  remettre_etat();
  _etat.alerte.store(MESSAGE_PANNE.data());
  HorlogeManuelle::regler(1000.0);
  doublure_sck_reponse_apres_paquets(d_abord ? 25L : 1000000000L);
  Enregistreur e;
  Noyau& n = e.noyau();
  std::atomic<bool> paquets_vus{false};
  std::atomic<bool> avant{false};
  ErreurStandard erreurs;
  std::optional<Enregistreur::Portee> portee;
  {
    std::thread systeme([&] {
      paquets_vus.store(attendre_que([&] { return n.paquets() >= 1; }));
      HorlogeManuelle::avancer(7.0);
      if (!d_abord) {
        D().doublure_sck_arreter_flux("SCStreamErrorDomain", code, "arrêt signalé");
      } else if (paquets_vus.load()) {
        const long reponses = D().doublure_sck_compte(DOUBLURE_SCK_REPONSES);
        const Cadre& c = macos::charger();
        const macos::Objet erreur = erreur_ns("SCStreamErrorDomain", code);
        macos::envoyer<void(id, id)>(c, static_cast<id>(macos::sortie_de(n).get()),
                                     c.sel.stream_didStopWithError,
                                     static_cast<id>(macos::flux_de(n).get()), erreur.get());
        avant.store(D().doublure_sck_compte(DOUBLURE_SCK_REPONSES) == reponses);
      }
    });
    portee.emplace(e.entrer());
    systeme.join();
  }
  D().doublure_sck_reinitialiser();  // its threads end: the stop's report has been handled
  EXPECT_TRUE(paquets_vus.load()) << "aucun paquet avant l'arrêt";
  return {n.vivant.load(), n.prochain_essai.load(), alerte(), avant.load()};
}

struct ArretAvantReponse {
  const char* cas;
  long code;
  double delai;              // the next attempt comes this long after the report
  bool alerte_autorisation;  // MESSAGE_AUTORISATION is set, else no alert
};

class StopBeforeTheAnswer : public AvecDoublure,
                            public ::testing::WithParamInterface<ArretAvantReponse> {
 protected:
  std::optional<std::string_view> alerte_attendue() const {
    if (GetParam().alerte_autorisation) return MESSAGE_AUTORISATION;
    return std::nullopt;
  }
};

TEST_P(StopBeforeTheAnswer, TheStopWinsOverItsStreamsStart) {
  const ArretAvantReponse& a = GetParam();
  const Bilan b = demarrage_arrete(a.code, true);
  ASSERT_TRUE(b.avant) << "la réponse du démarrage est venue avant l'arrêt";
  EXPECT_FALSE(b.vivant) << "vivant sur un flux arrêté";
  EXPECT_DOUBLE_EQ(b.prochain_essai, 1007.0 + a.delai);
  EXPECT_EQ(b.alerte, alerte_attendue());
}

// Whichever of the answer and the report comes first, the recorder ends as the stop left it.
TEST_P(StopBeforeTheAnswer, NeverLiveOnAStoppedStreamWhateverTheOrder) {
  const ArretAvantReponse& a = GetParam();
  constexpr int ESSAIS = 40;
  int vivants = 0;
  int mauvais_essais = 0;
  int mauvaises_alertes = 0;
  for (int i = 0; i < ESSAIS; ++i) {
    SCOPED_TRACE(i);
    const Bilan b = demarrage_arrete(a.code, false);
    vivants += b.vivant ? 1 : 0;
    mauvais_essais += b.prochain_essai != 1007.0 + a.delai ? 1 : 0;
    mauvaises_alertes += b.alerte != alerte_attendue() ? 1 : 0;
  }
  EXPECT_EQ(vivants, 0) << "sur " << ESSAIS << " démarrages";
  EXPECT_EQ(mauvais_essais, 0) << "sur " << ESSAIS << " démarrages";
  EXPECT_EQ(mauvaises_alertes, 0) << "sur " << ESSAIS << " démarrages";
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StopBeforeTheAnswer,
    ::testing::Values(ArretAvantReponse{"refusal", REFUS, REESSAI, true},
                      ArretAvantReponse{"user", ARRET_UTILISATEUR, REESSAI, false},
                      ArretAvantReponse{"other", -3821, REESSAI_APRES_ARRET, false}),
    [](const auto& info) { return std::string(info.param.cas); });

}  // namespace
}  // namespace capture_mac::test
