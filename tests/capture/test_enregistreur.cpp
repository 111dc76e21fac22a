#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>

#include "capture_mac/enregistreur.hpp"
#include "outils_test.hpp"

namespace capture_mac {
namespace {

using test::ErreurStandard;
using test::HorlogeManuelle;
using test::Issue;
using test::PlateformeScriptee;
using test::SommeilManuel;

const std::string LIGNE_PANNE =
    "Capture du son du Mac impossible pour le moment : "
    "ErreurExecution(\"aucun \xc3\xa9"
    "cran \xc3\xa0 suivre\")\n";

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { test::remettre_etat(); }
  void TearDown() override { test::remettre_etat(); }

  HorlogeManuelle horloge{1000.0};
  std::shared_ptr<PlateformeScriptee> plateforme = std::make_shared<PlateformeScriptee>();
};

TEST(Constants, MessagesAreTheExactBytes) {
  EXPECT_EQ(NOM, "son du Mac");
  EXPECT_EQ(REESSAI, 30.0);
  EXPECT_EQ(REESSAIS_MAC.essai, 30.0);
  EXPECT_EQ(REESSAIS_MAC.apres_refus, 30.0);
  EXPECT_EQ(REESSAIS_MAC.apres_arret, 5.0);
  // Spelled here with the characters themselves, independently of the header's escapes.
  EXPECT_EQ(MESSAGE_AUTORISATION,
            "Je n'entends pas ton interlocuteur : macOS ne laisse pas encore Quorvel capter le son "
            "des autres applis. Ouvre Réglages Système › Confidentialité et sécurité › "
            "Enregistrement de l'écran et audio système (« Enregistrement de l'écran » avant "
            "macOS 15), active Quorvel, puis quitte et relance Quorvel.");
  EXPECT_EQ(MESSAGE_PANNE,
            "Je n'arrive pas à capter le son du Mac pour le moment. Si ça dure, quitte et "
            "relance Quorvel.");
  for (std::string_view m : {MESSAGE_AUTORISATION, MESSAGE_PANNE}) {
    EXPECT_EQ(m.find("\xc2\xa0"), std::string_view::npos) << "no-break space";
    EXPECT_EQ(m.find("\xe2\x80\x99"), std::string_view::npos) << "typographic apostrophe";
  }
  EXPECT_NE(MESSAGE_AUTORISATION.find("\xe2\x80\xba"), std::string_view::npos);  // U+203A
  EXPECT_NE(MESSAGE_AUTORISATION.find("\xc2\xab "), std::string_view::npos);     // U+00AB
  EXPECT_NE(MESSAGE_AUTORISATION.find(" \xc2\xbb"), std::string_view::npos);     // U+00BB
}

TEST(Construction, RejectsRatesThatAreNotPositiveFiniteNumbers) {
  for (double taux : {0.0, -16000.0, std::nan(""), HUGE_VAL, 1e300}) {
    SCOPED_TRACE(taux);
    EXPECT_THROW(Enregistreur{taux}, ValeurInvalide);
  }
}

TEST_F(RecorderTest, ConstructionSetsTheFieldsAndStartsNothing) {
  Enregistreur e(48000, plateforme);
  Noyau& n = e.noyau();
  EXPECT_EQ(n.taux, 48000.0);
  EXPECT_EQ(n.tampon.maximum(), 144000u);
  EXPECT_EQ(n.seance(), nullptr);
  EXPECT_FALSE(n.vivant.load());
  EXPECT_EQ(n.dernier_paquet.load(), 0.0);
  EXPECT_EQ(n.prochain_essai.load(), 0.0);
  EXPECT_FALSE(n.format.lire().has_value());
  EXPECT_FALSE(n.reechantillonneur.lire());
  EXPECT_FALSE(n.erreur_notee.load());
  EXPECT_TRUE(std::isnan(n.paquets_en_echec_depuis.load()));
  EXPECT_EQ(n.paquets(), 0u);
  EXPECT_EQ(plateforme->demarrages.load(), 0);
  EXPECT_EQ(Enregistreur(22050.5, plateforme).noyau().tampon.maximum(), 66151u);
}

// One start attempt per step, made by record(0) at the step's time, with what must hold after.
struct Etape {
  double t;
  Issue issue;
  double duree;  // how long the attempt takes
  std::optional<std::string_view> alerte;
  std::optional<double> echecs_depuis;
  bool ligne;  // a line on standard error
};

void jouer(const std::vector<Etape>& etapes, PlateformeScriptee& plateforme, Noyau& n) {
  for (std::size_t i = 0; i < etapes.size(); ++i) {
    const Etape& e = etapes[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at t=" + std::to_string(e.t));
    HorlogeManuelle::regler(e.t);
    plateforme.prevoir(e.issue, e.duree);
    ErreurStandard err;
    const int avant = plateforme.demarrages.load();
    EXPECT_EQ(n.record(0).trames(), 0u);
    EXPECT_EQ(plateforme.demarrages.load(), avant + 1) << "no attempt was made";
    EXPECT_EQ(n.prochain_essai.load(), e.t + REESSAI) << "retry counts from the attempt's start";
    EXPECT_EQ(alerte(), e.alerte);
    EXPECT_EQ(_etat.echecs_depuis.lire(), e.echecs_depuis);
    EXPECT_EQ(err.texte(), e.ligne ? LIGNE_PANNE : "");
    if (e.issue == Issue::succes) n._arreter();  // back to waiting for the next step
  }
}

TEST_F(RecorderTest, FailuresRaiseTheAlertOnlyAfterMoreThanSixtySeconds) {
  Enregistreur e(16000, plateforme);
  // The run begins when the first failure ends (t = 105), not when its attempt began.
  jouer({{100, Issue::panne, 5, std::nullopt, 105, true},
         {130, Issue::panne, 0, std::nullopt, 105, true},
         {165, Issue::panne, 0, std::nullopt, 105, true},   // exactly 60 s: nothing yet
         {195, Issue::panne, 0, MESSAGE_PANNE, 105, true},  // past 60 s
         {225, Issue::succes, 0, std::nullopt, std::nullopt, false},
         {255, Issue::panne, 0, std::nullopt, 255, true}},  // a new run
        *plateforme, e.noyau());
}

TEST_F(RecorderTest, RefusalsNeitherStartNorEndARun) {
  Enregistreur e(16000, plateforme);
  jouer({{0, Issue::refus, 0, MESSAGE_AUTORISATION, std::nullopt, false},
         {30, Issue::panne, 0, MESSAGE_AUTORISATION, 30, true},
         {60, Issue::refus, 0, MESSAGE_AUTORISATION, 30, false},
         {90, Issue::refus, 0, MESSAGE_AUTORISATION, 30, false},
         {120, Issue::refus, 0, MESSAGE_AUTORISATION, 30, false},
         {150, Issue::panne, 0, MESSAGE_PANNE, 30, true},
         {180, Issue::refus, 0, MESSAGE_AUTORISATION, 30, false},
         {210, Issue::succes, 0, std::nullopt, std::nullopt, false}},
        *plateforme, e.noyau());
}

TEST_F(RecorderTest, RecordAttemptsOnlyWhenNotLiveAndTheRetryTimeHasCome) {
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  plateforme->prevoir(Issue::panne);
  ErreurStandard err;
  n.record(0);  // a new recorder attempts at once
  EXPECT_EQ(plateforme->demarrages.load(), 1);
  HorlogeManuelle::avancer(29.999);
  n.record(0);
  EXPECT_EQ(plateforme->demarrages.load(), 1);
  HorlogeManuelle::avancer(0.001);
  n.record(0);  // at prochain_essai exactly
  EXPECT_EQ(plateforme->demarrages.load(), 2);
  EXPECT_TRUE(n.vivant.load());
  // While live, no attempt is made however long no packet comes.
  HorlogeManuelle::avancer(3600);
  EXPECT_EQ(n.record(16).trames(), 16u);
  EXPECT_EQ(plateforme->demarrages.load(), 2);
}

TEST_F(RecorderTest, TwoRecordersShareTheStatusRecord) {
  Enregistreur a(16000, plateforme), b(16000, plateforme);
  ErreurStandard err;
  plateforme->prevoir(Issue::refus);
  a.record(0);
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION);
  plateforme->prevoir(Issue::succes);
  b.record(0);
  EXPECT_EQ(alerte(), std::nullopt);
  EXPECT_EQ(err.texte(), "");
}

struct CasArret {
  CauseArret cause;
  double delai;
  bool alerte_autorisation;
};

TEST_F(RecorderTest, StopReportsSetTheRetryDelayAndTheAlert) {
  const std::vector<CasArret> cas = {{CauseArret::refus, 30, true},
                                     {CauseArret::utilisateur, 30, false},
                                     {CauseArret::autre, 5, false}};
  for (const auto& c : cas) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    test::remettre_etat();
    Enregistreur e(16000, plateforme);
    Noyau& n = e.noyau();
    HorlogeManuelle::regler(500);
    n.record(0);
    ASSERT_TRUE(n.vivant.load());
    HorlogeManuelle::regler(510);
    ErreurStandard err;
    n._arret(c.cause, "arrêt signalé par le système");
    EXPECT_FALSE(n.vivant.load());
    EXPECT_EQ(n.prochain_essai.load(), 510 + c.delai);
    EXPECT_EQ(alerte(), c.alerte_autorisation ? std::optional(MESSAGE_AUTORISATION) : std::nullopt);
    EXPECT_EQ(err.texte(), "Capture du son du Mac arrêtée : arrêt signalé par le système\n");
    EXPECT_EQ(_etat.echecs_depuis.lire(), std::nullopt);
  }
}

// The sound server's delays through the same policy: an attempt a second while no server
// answers, the alert only once they have lasted more than 60 s, a second after a stop of the
// server's; a refusal, at the start or of a live stream, waits the Mac's 30 s.
TEST_F(RecorderTest, TheSoundServersDelaysFollowTheSamePolicy) {
  plateforme->textes_ = TEXTES_SERVEUR_SON;
  plateforme->reessais_ = REESSAIS_SERVEUR_SON;
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  ErreurStandard err;
  // The run begins at 1000; the attempt at 1060 is exactly 60 s into it, the next one past.
  for (int i = 0; i <= 61; ++i) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    HorlogeManuelle::regler(1000.0 + i);
    plateforme->prevoir(Issue::panne);
    n.record(0);
    ASSERT_EQ(plateforme->demarrages.load(), i + 1);
    ASSERT_EQ(n.prochain_essai.load(), 1000.0 + i + 1.0);
    ASSERT_EQ(alerte(), i > 60 ? std::optional(MESSAGE_PANNE_SERVEUR_SON) : std::nullopt);
  }
  HorlogeManuelle::regler(1061.999);
  n.record(0);
  EXPECT_EQ(plateforme->demarrages.load(), 62) << "an attempt before its time";

  // A start refused: the permission's own text, and the next attempt 30 s after its beginning.
  HorlogeManuelle::regler(1062.0);
  plateforme->prevoir(Issue::refus, 2.0);
  n.record(0);
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION_SERVEUR_SON);
  EXPECT_EQ(n.prochain_essai.load(), 1092.0);
  HorlogeManuelle::regler(1091.9);
  n.record(0);
  EXPECT_EQ(plateforme->demarrages.load(), 63);

  const std::vector<CasArret> cas = {{CauseArret::autre, 1, false},
                                     {CauseArret::refus, 30, true},
                                     {CauseArret::utilisateur, 30, false}};
  double t = 1092.0;
  for (const auto& c : cas) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    HorlogeManuelle::regler(t);
    n.record(0);
    ASSERT_TRUE(n.vivant.load());
    EXPECT_EQ(alerte(), std::nullopt);
    HorlogeManuelle::regler(t + 10.0);
    n._arret(c.cause, "arrêt");
    EXPECT_EQ(n.prochain_essai.load(), t + 10.0 + c.delai);
    EXPECT_EQ(alerte(), c.alerte_autorisation ? std::optional(MESSAGE_AUTORISATION_SERVEUR_SON)
                                              : std::nullopt);
    t += 10.0 + c.delai;
  }
  EXPECT_EQ(plateforme->demarrages.load(), 66);
}

// The first failed packet's trace, written once: at once, or, for a platform whose packets
// come under a lock, by the listener's next call and not before.
TEST_F(RecorderTest, TheFirstFailedPacketsTraceIsWrittenOnceWhereThePlatformAllows) {
  for (const bool differee : {false, true}) {
    SCOPED_TRACE(differee);
    auto p = std::make_shared<PlateformeScriptee>();
    p->traces_differees_ = differee;
    Enregistreur e(16000, p);
    Noyau& n = e.noyau();
    n.record(0);
    ASSERT_TRUE(n.vivant.load());
    ErreurStandard err;
    const float echantillons[4] = {};
    // A rate that no resampler takes: every packet fails.
    const FormatSon illisible{std::nan(""), 1, 32, true, true};
    for (int i = 0; i < 3; ++i) {
      n.recevoir(std::as_bytes(std::span(echantillons)), 4, illisible);
    }
    EXPECT_TRUE(n.erreur_notee.load());
    EXPECT_EQ(err.texte().find("Trace") != std::string::npos, !differee) << err.texte();
    n.record(0);
    n.record(0);
    const std::string texte = err.texte();
    const std::size_t premiere = texte.find("Trace");
    ASSERT_NE(premiere, std::string::npos);
    EXPECT_EQ(texte.find("Trace", premiere + 1), std::string::npos) << texte;
  }
}

TEST_F(RecorderTest, StopReportsLeaveTheFailureRunAlone) {
  Enregistreur e(16000, plateforme);
  ErreurStandard err;
  plateforme->prevoir(Issue::panne);
  e.record(0);
  e.noyau()._arret(CauseArret::autre, "x");
  EXPECT_EQ(_etat.echecs_depuis.lire(), 1000.0);
}

// Failed starts are timed awake: a sleep between two of them, however long the clock says it
// lasted (a Mac's counts it, Linux's does not), does not make the run last; and no start is
// made while the system sleeps or settles after its wake, even with the retry time long past.
TEST_F(RecorderTest, TheFailureRunIsTimedAwake) {
  for (const bool mac : {true, false}) {
    SCOPED_TRACE(mac ? "clock counting sleep" : "clock stopped in sleep");
    test::remettre_etat();
    HorlogeManuelle::regler(1000);
    Enregistreur e(16000, plateforme);
    Noyau& n = e.noyau();
    ErreurStandard err;
    for (int i = 0; i < 6; ++i) plateforme->prevoir(Issue::panne);
    const int avant = plateforme->demarrages.load();
    n.record(0);
    ASSERT_EQ(_etat.echecs_depuis.lire(), 1000.0);

    const double sommeil = mac ? 3 * 3600.0 : 0.0;
    signaler_sommeil(1010);
    HorlogeManuelle::regler(1020);
    n.record(0);
    EXPECT_EQ(plateforme->demarrages.load(), avant + 1) << "started while asleep";
    const double reveil = 1010 + sommeil;
    HorlogeManuelle::regler(reveil);
    signaler_reveil(reveil);
    EXPECT_EQ(_etat.eveille(reveil), 1010.0);
    n.record(0);
    EXPECT_EQ(plateforme->demarrages.load(), avant + 1) << "started before the system settled";

    for (int essai = 0; essai < 4; ++essai) {
      const double t = std::max(n.prochain_essai.load(), reveil + RELANCE_APRES_REVEIL);
      HorlogeManuelle::regler(t);
      n.record(0);
      ASSERT_EQ(plateforme->demarrages.load(), avant + 2 + essai);
      const double eveille = t - sommeil - 1000;
      EXPECT_EQ(alerte() == MESSAGE_PANNE, eveille > DUREE_PANNE)
          << "after " << eveille << " s awake";
    }
  }
}

// A platform that has no self-checks of its own says so rather than passing.
TEST(Platform, WithoutSelfChecksTheyFail) {
  struct Nue final : test::PlateformeDeTest {
    void demarrer(Demarrage&) override {}
  } nue;
  EXPECT_THROW(nue.verifier(), ErreurExecution);
  EXPECT_THROW(nue.essai_paquet(16000, 1, true), ErreurExecution);
}

// One thread at a time is the listener: a second one calling record while the first is inside
// breaks the rules that the recorder's fields rely on, and where assertions are, ends the
// process naming the call. One after the other, two threads are fine.
TEST(RecorderThreads, TwoListenersAtOnceEndTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked only where assertions are";
#else
  struct Bloquante final : test::PlateformeDeTest {
    std::promise<void> dedans;
    std::promise<void> liberer;
    void demarrer(Demarrage&) override {
      dedans.set_value();
      liberer.get_future().wait();
      throw ErreurExecution("libérée");
    }
  };
  {
    auto p = std::make_shared<test::PlateformeScriptee>();
    Enregistreur e(16000, p);
    std::thread([&] { e.record(0); }).join();
    e.record(0);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto p = std::make_shared<Bloquante>();
        Enregistreur e(16000, p);
        std::thread premier([&] { e.record(0); });
        p->dedans.get_future().wait();
        e.record(0);
        p->liberer.set_value();
        premier.join();
      },
      "record appel.* depuis un fil pendant qu'un autre y est");
#endif
}

struct ExceptionDuListener : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(RecorderTest, ScopeAttemptsOnEntryAndStopsOnLeavingEvenThroughAnException) {
  Enregistreur e(16000, plateforme);
  e.noyau().prochain_essai.store(1e12);  // entering attempts whatever this holds
  {
    auto portee = e.entrer();
    EXPECT_EQ(&*portee, &e);
    EXPECT_EQ(plateforme->demarrages.load(), 1);
    EXPECT_TRUE(e.noyau().vivant.load());
    auto encore = e.entrer();  // entering while live restarts
    EXPECT_EQ(plateforme->demarrages.load(), 2);
  }
  EXPECT_EQ(plateforme->arrets.load(), 2);
  EXPECT_FALSE(e.noyau().vivant.load());
  try {
    auto portee = e.entrer();
    throw ExceptionDuListener("boum");
  } catch (const ExceptionDuListener& ex) {
    EXPECT_STREQ(ex.what(), "boum");
  }
  EXPECT_EQ(plateforme->arrets.load(), 3);
}

// A scope handed on by a move stops capture once, when its last holder leaves it.
TEST_F(RecorderTest, AMovedScopeStopsCaptureOnlyWhenItsNewHolderEnds) {
  Enregistreur e(16000, plateforme);
  std::optional<Enregistreur::Portee> source;
  source.emplace(e);
  ASSERT_TRUE(e.noyau().vivant.load());
  {
    Enregistreur::Portee cible(std::move(*source));
    EXPECT_EQ(&*cible, &e);
    source.reset();  // the moved-from scope ends first
    EXPECT_EQ(plateforme->arrets.load(), 0);
    EXPECT_TRUE(e.noyau().vivant.load());
  }
  EXPECT_EQ(plateforme->arrets.load(), 1);
  EXPECT_FALSE(e.noyau().vivant.load());
  EXPECT_EQ(plateforme->demarrages.load(), 1);
}

TEST_F(RecorderTest, RecordShapesZeroFillsAndRejectsBadCounts) {
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  ASSERT_TRUE(n.vivant.load());
  std::vector<float> v(1000);
  std::iota(v.begin(), v.end(), 1.0f);
  n.tampon.ajouter(Bloc(std::move(v)));
  Trames t = n.record(1600);  // waits duree = 0.1 s for more, then fills with zeros
  ASSERT_EQ(t.trames(), 1600u);
  EXPECT_EQ(Trames::canaux(), 1u);
  EXPECT_EQ(t(0), 1.0f);
  EXPECT_EQ(t(999), 1000.0f);
  for (std::size_t i = 1000; i < 1600; ++i) ASSERT_EQ(t(i), 0.0f) << i;
  EXPECT_EQ(n.record(0).trames(), 0u);
  EXPECT_THROW(n.record(-1), ValeurInvalide);
  EXPECT_THROW(n.record(std::int64_t{1} << 60), ValeurInvalide);
}

TEST_F(RecorderTest, ALiveRecorderBehindCatchesUpWithoutWaiting) {
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  n.tampon.ajouter(Bloc(std::vector<float>(4000, 0.25f)));
  auto debut = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    Trames t = n.record(1600);
    ASSERT_EQ(t.trames(), 1600u);
    EXPECT_EQ(t(1599), 0.25f);
  }
  // Two blocks of 0.1 s each came from the queue; a wait would have taken 0.2 s.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count(), 0.15);
  EXPECT_EQ(n.tampon.taille(), 800u);
}

TEST_F(RecorderTest, RecordWithoutCaptureSleepsOneBlockAndGivesSilence) {
  Enregistreur e(16000, plateforme);
  plateforme->prevoir(Issue::refus);
  auto debut = std::chrono::steady_clock::now();
  Trames t = e.record(800);
  double duree = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
  ASSERT_EQ(t.trames(), 800u);
  for (std::size_t i = 0; i < 800; ++i) ASSERT_EQ(t(i), 0.0f);
  EXPECT_GE(duree, 0.05);
}

// Live, empty queue, a packet 0.2 s into the call: only an active recorder (3 x 0.1 s limit)
// waits long enough to get it. Active: its last packet is less than half a second old, or its
// stream started less than half a second ago and has delivered nothing yet (a block that gave
// up on its first packets would end in zeros and hand its sound to the next).
struct CasActif {
  const char* nom;
  double depart;                  // age of the stream's start
  std::optional<double> dernier;  // age of its last packet; none: nothing delivered
  bool actif;
};

class Active : public RecorderTest, public ::testing::WithParamInterface<CasActif> {};

TEST_P(Active, WaitsThreeBlocksForAPacket) {
  const CasActif& cas = GetParam();
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  ASSERT_TRUE(n.vivant.load());
  ASSERT_EQ(n.dernier_paquet.load(), 0.0);
  HorlogeManuelle::avancer(cas.depart);
  if (cas.dernier) n.dernier_paquet.store(HorlogeManuelle::lire() - *cas.dernier);
  std::thread paquet([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    n.tampon.ajouter(Bloc(std::vector<float>(1600, 0.5f)));
  });
  Trames t = n.record(1600);
  paquet.join();
  EXPECT_EQ(t(0), cas.actif ? 0.5f : 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, Active,
    ::testing::Values(CasActif{"packet_young", 1.0, 0.49, true},
                      CasActif{"packet_half_a_second_old", 1.0, 0.5, false},
                      CasActif{"just_started", 0.0, std::nullopt, true},
                      CasActif{"started_just_under_half_a_second_ago", 0.49, std::nullopt, true},
                      CasActif{"started_half_a_second_ago", 0.5, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST_F(RecorderTest, OneHourIsTheLongestBlock) {
  SommeilManuel sommeil;
  Enregistreur e(24.0, plateforme);
  Noyau& n = e.noyau();
  plateforme->prevoir(Issue::refus);
  EXPECT_THROW(n.record(86401), ValeurInvalide);
  EXPECT_EQ(plateforme->demarrages.load(), 0) << "a refused block makes no attempt";
  const double debut = HorlogeManuelle::lire();
  Trames t = n.record(86400);
  ASSERT_EQ(t.trames(), 86400u);
  EXPECT_EQ(t(0), 0.0f);
  EXPECT_EQ(t(86399), 0.0f);
  EXPECT_DOUBLE_EQ(HorlogeManuelle::lire() - debut, 3600.0);
}

// Blocks of silence keep to the schedule that the first one set, whatever the listener does
// between calls; only a lag of more than the queue's 3 s starts the schedule again.
class Silence : public RecorderTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(Silence, BlocksEndOnTheScheduleAndALongStallResynchronises) {
  SommeilManuel sommeil;
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  plateforme->prevoir(Issue::refus);
  const std::int64_t trames = GetParam();
  const double d = static_cast<double>(trames) / 16000.0;
  const double t0 = HorlogeManuelle::lire();

  struct Pas {
    const char* nom;
    double travail;  // seconds the listener spends before the call
    double fin;      // when the call must return, from t0
  };
  // With a duration d: on time, late by less than a block, late by more (the call returns at
  // once and the next one is back on the schedule).
  std::vector<Pas> pas = {{"first", 0.0, d},
                          {"no work", 0.0, 2 * d},
                          {"short work", 0.3 * d, 3 * d},
                          {"work of almost a block", 0.9 * d, 4 * d},
                          {"late by half a block", 1.5 * d, 5.5 * d},
                          {"back on schedule", 0.0, 6 * d},
                          {"late by 2.9 s", 2.9, std::max(6 * d + 2.9, 7 * d)}};
  // Catching up the 2.9 s: calls that return at once until the schedule is reached, then
  // one that sleeps again.
  const int rattrapage = static_cast<int>(std::ceil(2.9 / d));
  for (int k = 1; k <= rattrapage; ++k) {
    pas.push_back({"catching up", 0.0, std::max(6 * d + 2.9, (7 + k) * d)});
  }
  for (const Pas& p : pas) {
    SCOPED_TRACE(p.nom);
    HorlogeManuelle::avancer(p.travail);
    Trames t = n.record(trames);
    ASSERT_EQ(t.trames(), static_cast<std::size_t>(trames));
    EXPECT_EQ(t(static_cast<std::size_t>(trames) - 1), 0.0f);
    EXPECT_NEAR(HorlogeManuelle::lire() - t0, p.fin, 1e-9);
  }
  // Behind by more than 3 s: the schedule starts again at the call, no burst of silence.
  HorlogeManuelle::avancer(3.01);
  const double t1 = HorlogeManuelle::lire();
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("after the stall, block " + std::to_string(k));
    n.record(trames);
    EXPECT_NEAR(HorlogeManuelle::lire() - t1, k * d, 1e-9);
    HorlogeManuelle::avancer(0.25 * d);
  }
  EXPECT_EQ(plateforme->demarrages.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Silence, ::testing::Values(160, 1600, 16000),
                         [](const auto& info) { return std::to_string(info.param) + "_frames"; });

// The listener may be one thread after another if each hands the recorder on (here through a
// lock, as a pool of workers would): what only the listener touches goes with it, so the
// blocks of silence keep to the schedule that the first thread's call set, whatever work each
// thread does before its call.
TEST_F(RecorderTest, AListenerHandedFromThreadToThreadKeepsTheSilenceSchedule) {
  SommeilManuel sommeil;
  Enregistreur e(16000, plateforme);
  plateforme->prevoir(Issue::refus);
  const double t0 = HorlogeManuelle::lire();
  std::mutex auditeur;
  std::vector<double> fins;
  std::vector<std::thread> fils;
  for (int k = 0; k < 4; ++k) {
    fils.emplace_back([&] {
      const std::lock_guard<std::mutex> garde(auditeur);
      if (!fins.empty()) HorlogeManuelle::avancer(0.03);
      (void)e.record(1600);
      fins.push_back(HorlogeManuelle::lire() - t0);
    });
  }
  for (std::thread& f : fils) f.join();
  ASSERT_EQ(fins.size(), 4u);
  for (std::size_t k = 0; k < fins.size(); ++k) {
    EXPECT_NEAR(fins[k], 0.1 * static_cast<double>(k + 1), 1e-9) << k;
  }
  EXPECT_EQ(plateforme->demarrages.load(), 1);
}

TEST_F(RecorderTest, SilenceAfterLiveCaptureIsDueOneBlockAfterTheLastLiveCall) {
  SommeilManuel sommeil;
  Enregistreur e(16000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  ASSERT_TRUE(n.vivant.load());
  n.tampon.ajouter(Bloc(std::vector<float>(1600, 0.5f)));
  EXPECT_EQ(n.record(1600)(0), 0.5f);
  const double fin_vivante = HorlogeManuelle::lire();
  n._arreter();
  n.prochain_essai.store(1e12);
  HorlogeManuelle::avancer(0.04);
  n.record(1600);
  EXPECT_NEAR(HorlogeManuelle::lire() - fin_vivante, 0.1, 1e-9);
}

// Samples 1, 2, 3... as the stream delivers them.
std::vector<float> suite(std::size_t debut, std::size_t longueur) {
  std::vector<float> v(longueur);
  std::iota(v.begin(), v.end(), static_cast<float>(debut));
  return v;
}

void attendre_suite(const Trames& t, std::size_t attendus) {
  for (std::size_t i = 0; i < attendus; ++i) {
    ASSERT_EQ(t(i), static_cast<float>(i + 1)) << "sample " << i;
  }
}

// A live recorder at 1 kHz keeps 3000 samples. A producer that never lets the queue pass its
// bound feeds `trames` samples in chunks of `morceau`: a block of any length gets them all.
struct CasLong {
  const char* nom;
  std::size_t trames;
  std::size_t morceau;
};

void PrintTo(const CasLong& c, std::ostream* os) {
  *os << c.nom;
}

class LongBlock : public RecorderTest, public ::testing::WithParamInterface<CasLong> {};

TEST_P(LongBlock, ABlockLongerThanTheQueueGetsTheWholeStreamInOrder) {
  const CasLong c = GetParam();
  Enregistreur e(1000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  ASSERT_TRUE(n.vivant.load());
  ASSERT_EQ(n.tampon.maximum(), 3000u);
  n.dernier_paquet.store(HorlogeManuelle::lire());
  std::thread producteur([&] {
    std::size_t donnes = 0;
    while (donnes < c.trames) {
      const std::size_t longueur = std::min(c.morceau, c.trames - donnes);
      if (n.tampon.taille() + longueur > n.tampon.maximum()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      n.tampon.ajouter(Bloc(suite(donnes + 1, longueur)));
      donnes += longueur;
    }
  });
  Trames t = n.record(static_cast<std::int64_t>(c.trames));
  producteur.join();
  ASSERT_EQ(t.trames(), c.trames);
  attendre_suite(t, c.trames);
  EXPECT_EQ(n.tampon.taille(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AroundTheBound, LongBlock,
                         ::testing::Values(CasLong{"below_the_bound", 2999, 100},
                                           CasLong{"the_bound", 3000, 160},
                                           CasLong{"just_above", 3001, 100},
                                           CasLong{"longer", 4000, 160}, CasLong{"twice", 6000, 7},
                                           CasLong{"large_pieces", 4500, 1500},
                                           CasLong{"pieces_of_a_third", 9001, 1000}),
                         [](const auto& info) { return std::string(info.param.nom); });

// The stream at its own pace: 10 s of sound at 1 kHz in packets of 10 ms.
TEST_F(RecorderTest, ATenSecondBlockWhileLiveGetsTheStreamAtTheRealTimePace) {
  Enregistreur e(1000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  ASSERT_TRUE(n.vivant.load());
  n.dernier_paquet.store(HorlogeManuelle::lire());
  std::thread flux([&] {
    auto prochain = std::chrono::steady_clock::now();
    for (std::size_t paquet = 0; paquet < 1000; ++paquet) {
      n.tampon.ajouter(Bloc(suite(paquet * 10 + 1, 10)));
      prochain += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(prochain);
    }
  });
  Trames t = n.record(10000);
  flux.join();
  ASSERT_EQ(t.trames(), 10000u);
  attendre_suite(t, 10000);
}

// The stream stops partway: the block is what came, in order, then zeros. Not active, so the
// deadline is the block's 3.001 s.
TEST_F(RecorderTest, ALongBlockThatTheStreamLeavesShortEndsWithZeros) {
  Enregistreur e(1000, plateforme);
  Noyau& n = e.noyau();
  n.record(0);
  ASSERT_TRUE(n.vivant.load());
  n.tampon.ajouter(Bloc(suite(1, 2500)));
  Trames t = n.record(3001);
  ASSERT_EQ(t.trames(), 3001u);
  attendre_suite(t, 2500);
  for (std::size_t i = 2500; i < 3001; ++i) ASSERT_EQ(t(i), 0.0f) << i;
}

TEST_F(RecorderTest, DestroyingARecorderStopsItsCapture) {
  {
    Enregistreur e(16000, plateforme);
    e.record(0);
  }
  EXPECT_EQ(plateforme->arrets.load(), 1);
}

}  // namespace
}  // namespace capture_mac
