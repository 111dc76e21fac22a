// Streams that freeze without a word, through the stand-in: the recorder notices that nothing at
// all comes (neither sound nor screen frame), lets the stream go and starts afresh, giving a
// stream that stalls again longer each time; and after the system's wake it starts afresh a
// stream held across the sleep.

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/seance.hpp"
#include "capture_mac/macos/sortie.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

void source_constante(void*, float* trames, long nombre, int canaux, double, long long) {
  for (long i = 0; i < nombre * canaux; ++i) trames[i] = 0.25f;
}

long compte(doublure_sck_compteur c) {
  return D().doublure_sck_compte(c);
}

class Watchdog : public AvecDoublure {
 protected:
  void SetUp() override {
    AvecDoublure::SetUp();
    D().doublure_son_rappel(&source_constante, nullptr);
  }

  // Every sample handed to the recorder's delivery queue before now has been through the output
  // object once this returns: a marker posted behind them has run.
  static void vider_file(Noyau& n) {
    ASSERT_TRUE(macos::file_de(n)) << "pas de file de livraison";
    std::atomic<bool> passe{false};
    macos::charger().dispatch_async_f(
        static_cast<macos::dispatch_queue_t>(macos::file_de(n).get()), &passe,
        [](void* p) { static_cast<std::atomic<bool>*>(p)->store(true); });
    ASSERT_TRUE(attendre_que([&] { return passe.load(); }));
  }

  // Freezes the kinds given, and lets what the streams had already handed over arrive.
  static void geler(Noyau& n, int genres) {
    doublure_sck_geler(genres);
    vider_file(n);
  }

  static bool contient_du_son(const Trames& t) {
    for (std::size_t i = 0; i < t.trames(); ++i) {
      if (t(i) != 0.0f) return true;
    }
    return false;
  }
};

// Frozen for sound and screen: let go once the stall limit has passed, started again 5 s later,
// and the new stream's sound comes through.
TEST_F(Watchdog, AFrozenStreamIsDroppedAfterTheLimitAndSoundReturns) {
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  ASSERT_TRUE(attendre_que([&] { return contient_du_son(e.record(160)); }));
  geler(n, DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);

  ErreurStandard erreurs;
  struct Etape {
    const char* quoi;
    double avancer;
    bool degeler;  // before this step's record call
    bool vivant;
    long flux_crees;
    long arrets;
  };
  const Etape etapes[] = {
      {"à la limite, rien encore", 15.0, false, true, 1, 0},
      {"passé la limite : lâché", 0.25, false, false, 1, 1},
      {"avant les 5 s : rien", 4.9, true, false, 1, 1},
      {"5 s après : nouveau flux", 0.1, false, true, 2, 1},
  };
  for (const Etape& p : etapes) {
    SCOPED_TRACE(p.quoi);
    HorlogeManuelle::avancer(p.avancer);
    if (p.degeler) doublure_sck_geler(0);
    (void)e.record(16);
    EXPECT_EQ(n.vivant.load(), p.vivant);
    EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), p.flux_crees);
    EXPECT_EQ(compte(DOUBLURE_SCK_ARRETS), p.arrets);
  }
  EXPECT_THAT(erreurs.texte(),
              ::testing::HasSubstr(
                  "Capture du son du Mac arrêtée : le flux ne livre plus rien depuis 15 s\n"));
  EXPECT_EQ(alerte(), std::nullopt);
  EXPECT_TRUE(attendre_que([&] { return contient_du_son(e.record(160)); }));
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_VIVANTS), 1);
}

struct CasBattement {
  const char* nom;
  int gel;                          // what stops coming
  doublure_sck_compteur battement;  // what still comes
  bool son_attendu;
};

class Heartbeat : public Watchdog, public ::testing::WithParamInterface<CasBattement> {};

// While either kind still comes, the stream is alive: minutes of simulated time, 10 s between
// record calls (under the 15 s limit), each once something more has come, restart nothing.
TEST_P(Heartbeat, WhatStillArrivesKeepsTheStream) {
  const CasBattement& c = GetParam();
  doublure_sck_cadence_images(0.005);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  geler(n, c.gel);

  ErreurStandard erreurs;
  bool son = false;
  for (int pas = 0; pas < 30; ++pas) {
    SCOPED_TRACE("pas " + std::to_string(pas));
    const long avant = compte(c.battement);
    ASSERT_TRUE(attendre_que([&] { return compte(c.battement) > avant; }));
    // Counted when sent: the clock moves only once the output object has noted a delivery at
    // the present time, or the step would measure from the step before.
    const double present = HorlogeManuelle::lire();
    ASSERT_TRUE(attendre_que([&] {
      const auto sortie = static_cast<macos::id>(macos::sortie_de(n).get());
      return macos::derniere_livraison(sortie) >= present;
    }));
    HorlogeManuelle::avancer(10.0);
    son = contient_du_son(e.record(160)) || son;
    ASSERT_TRUE(n.vivant.load()) << erreurs.texte();
  }
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 1);
  EXPECT_EQ(compte(DOUBLURE_SCK_ARRETS), 0);
  EXPECT_EQ(son, c.son_attendu);
  EXPECT_EQ(erreurs.texte(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Freezes, Heartbeat,
    ::testing::Values(CasBattement{"sound_frozen_frames_arrive", DOUBLURE_GEL_SON,
                                   DOUBLURE_SCK_IMAGES, false},
                      CasBattement{"frames_frozen_sound_arrives", DOUBLURE_GEL_IMAGES,
                                   DOUBLURE_SCK_PAQUETS_AUDIO, true}),
    [](const auto& info) { return std::string(info.param.nom); });

// A stream that never delivers anything is restarted after 15, 30, 60... s, never more often
// than every 5 minutes once the limit has grown, and after 15 s again once samples have flowed.
TEST_F(Watchdog, TheLimitDoublesUpToFiveMinutesThenResetsWhenTheStreamDelivers) {
  doublure_sck_geler(DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  ErreurStandard erreurs;

  struct Etape {
    const char* quoi;
    double avancer;
    bool vivant;
    long flux_crees;
  };
  const Etape etapes[] = {
      {"15 s sans rien : encore", 15.0, true, 1},
      {"lâché après 15 s", 0.5, false, 1},
      {"relancé 5 s plus tard", 5.0, true, 2},
      {"30 s sans rien : encore", 30.0, true, 2},
      {"lâché après 30 s", 0.5, false, 2},
      {"relancé", 5.0, true, 3},
      {"60 s : encore", 60.0, true, 3},
      {"lâché après 60 s", 0.5, false, 3},
      {"relancé", 5.0, true, 4},
      {"120 s : encore", 120.0, true, 4},
      {"lâché après 120 s", 0.5, false, 4},
      {"relancé", 5.0, true, 5},
      {"240 s : encore", 240.0, true, 5},
      {"lâché après 240 s", 0.5, false, 5},
      {"relancé", 5.0, true, 6},
      {"300 s : encore, pas 480", 300.0, true, 6},
      {"lâché après 300 s", 0.5, false, 6},
      {"relancé", 5.0, true, 7},
      {"300 s encore : le plafond tient", 300.0, true, 7},
      {"lâché après 300 s encore", 0.5, false, 7},
      {"relancé", 5.0, true, 8},
  };
  for (const Etape& p : etapes) {
    SCOPED_TRACE(p.quoi);
    HorlogeManuelle::avancer(p.avancer);
    (void)e.record(16);
    ASSERT_EQ(n.vivant.load(), p.vivant);
    ASSERT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), p.flux_crees);
  }
  for (const char* duree : {"15", "30", "60", "120", "240"}) {
    EXPECT_THAT(erreurs.texte(),
                ::testing::HasSubstr(std::string("rien depuis ") + duree + " s\n"));
  }

  // The stream delivers: the next stall is detected after 15 s again.
  doublure_sck_geler(0);
  const long avant = compte(DOUBLURE_SCK_IMAGES);
  ASSERT_TRUE(attendre_que([&] { return compte(DOUBLURE_SCK_IMAGES) > avant; }));
  geler(n, DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  (void)e.record(16);
  HorlogeManuelle::avancer(15.0);
  (void)e.record(16);
  EXPECT_TRUE(n.vivant.load());
  HorlogeManuelle::avancer(0.5);
  (void)e.record(16);
  EXPECT_FALSE(n.vivant.load());
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 8);
}

// The limit is the recorder's: shortened, it is what the watchdog keeps to, and it doubles from
// there.
TEST_F(Watchdog, TheLimitIsTheRecorders) {
  doublure_sck_geler(DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  Enregistreur e;
  Noyau& n = e.noyau();
  n.limite_silence_flux.store(0.5);
  auto portee = e.entrer();
  ErreurStandard erreurs;
  const double pas[][2] = {{0.5, 1}, {0.1, 0}, {5.0, 1}, {1.0, 1}, {0.1, 0}};
  for (const auto& p : pas) {
    HorlogeManuelle::avancer(p[0]);
    (void)e.record(16);
    EXPECT_EQ(n.vivant.load(), p[1] != 0) << "à " << HorlogeManuelle::lire();
  }
}

// Freeze and restart again and again: each stall lets its stream go for good, so that nothing of
// the platform's is left once the recorder has gone.
TEST_F(Watchdog, AThousandFreezesAndRestartsLeaveNothing) {
  doublure_sck_geler(DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  ErreurStandard erreurs;
  {
    Enregistreur e;
    Noyau& n = e.noyau();
    auto portee = e.entrer();
    ASSERT_TRUE(n.vivant.load());
    for (int cycle = 0; cycle < 1000; ++cycle) {
      HorlogeManuelle::avancer(LIMITE_SILENCE_MAXIMALE + 1.0);
      (void)e.record(0);
      ASSERT_FALSE(n.vivant.load()) << "cycle " << cycle;
      HorlogeManuelle::avancer(REESSAI_APRES_ARRET);
      (void)e.record(0);
      ASSERT_TRUE(n.vivant.load()) << "cycle " << cycle << " : " << erreurs.texte();
      ASSERT_EQ(compte(DOUBLURE_SCK_FLUX_VIVANTS), 1) << "cycle " << cycle;
    }
    EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 1001);
    EXPECT_EQ(compte(DOUBLURE_SCK_ARRETS), 1000);
  }
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_VIVANTS), 0);
  EXPECT_EQ(vivants_en_plus(), 0);
  EXPECT_EQ(D().doublure_vivants("QuorvelSortieAudio"), 0);
  EXPECT_EQ(D().doublure_vivants("SCStream"), 0);
}

// While the system sleeps a frozen stream is the wake's to handle, not the watchdog's.
TEST_F(Watchdog, DuringSleepTheWatchdogKeepsTheStream) {
  doublure_sck_geler(DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  _etat.en_sommeil.store(true);
  HorlogeManuelle::avancer(600.0);
  (void)e.record(16);
  EXPECT_TRUE(n.vivant.load());
  _etat.en_sommeil.store(false);
  (void)e.record(16);
  EXPECT_FALSE(n.vivant.load());
}

struct CasReveil {
  const char* nom;
  bool autorise;           // capture possible before the sleep
  double reveil;           // seconds after the start
  long flux_apres_reveil;  // streams made once the wake has been handled
};

class Wake : public Watchdog, public ::testing::WithParamInterface<CasReveil> {};

// After a wake, a stream held is let go and started afresh 2 s later, in that same record call,
// once; capture that was impossible is left to its schedule.
TEST_P(Wake, AHeldStreamIsRestartedTwoSecondsAfterWaking) {
  const CasReveil& c = GetParam();
  D().doublure_autorisation_donner(c.autorise ? 1 : 0);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_EQ(n.vivant.load(), c.autorise);
  const double essai = n.prochain_essai.load();
  const long verifications = D().doublure_autorisation_verifications();
  const double depart = HorlogeManuelle::lire();
  _etat.reveil.store(depart + c.reveil);

  ErreurStandard erreurs;
  const double instants[] = {c.reveil + 1.9, c.reveil + 2.0, c.reveil + 3.0};
  const long flux[] = {1, c.flux_apres_reveil, c.flux_apres_reveil};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("à réveil + " + std::to_string(instants[i] - c.reveil));
    HorlogeManuelle::regler(depart + instants[i]);
    (void)e.record(16);
    EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), c.autorise ? flux[i] : 0);
    EXPECT_EQ(n.vivant.load(), c.autorise);
  }
  if (c.autorise) {
    EXPECT_EQ(compte(DOUBLURE_SCK_ARRETS), 1);
    EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_VIVANTS), 1);
  } else {
    EXPECT_EQ(n.prochain_essai.load(), essai);
    EXPECT_EQ(D().doublure_autorisation_verifications(), verifications);
    EXPECT_EQ(alerte(), MESSAGE_AUTORISATION);
  }
  EXPECT_EQ(erreurs.texte(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, Wake,
                         ::testing::Values(CasReveil{"live", true, 1.0, 2},
                                           CasReveil{"capture_not_possible", false, 1.0, 0}),
                         [](const auto& info) { return std::string(info.param.nom); });

// A wake from before the recorder existed is not its to handle.
TEST_F(Watchdog, AWakeBeforeTheRecorderRestartsNothing) {
  _etat.reveil.store(HorlogeManuelle::lire() - 1.0);
  Enregistreur e;
  auto portee = e.entrer();
  HorlogeManuelle::avancer(5.0);
  (void)e.record(16);
  EXPECT_TRUE(e.noyau().vivant.load());
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 1);
}

// A wake after the system stopped the stream: the stopped stream is let go and the start comes
// at once rather than at the retry time.
TEST_F(Watchdog, AWakeAfterAReportedStopRestartsWithoutWaiting) {
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  _etat.en_sommeil.store(true);
  ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", ARRET_UTILISATEUR, "arrêt"), 1);
  ASSERT_TRUE(attendre_que([&] { return !n.vivant.load(); }));
  ASSERT_EQ(::doublure_sck_attendre_fils(5.0), 1);
  _etat.en_sommeil.store(false);
  _etat.reveil.store(HorlogeManuelle::lire() + 10.0);
  HorlogeManuelle::avancer(12.0);
  (void)e.record(16);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 2);
}

// A stop reported awake keeps its retry time through a later wake: the user's stop is not
// undone by the lid opening.
TEST_F(Watchdog, AWakeAfterAnAwakeStopKeepsItsDelay) {
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", ARRET_UTILISATEUR, "arrêt"), 1);
  ASSERT_TRUE(attendre_que([&] { return !n.vivant.load(); }));
  ASSERT_EQ(::doublure_sck_attendre_fils(5.0), 1);
  const double prochain = n.prochain_essai.load();
  _etat.reveil.store(HorlogeManuelle::lire() + 10.0);
  HorlogeManuelle::avancer(12.0);
  (void)e.record(16);
  EXPECT_FALSE(n.vivant.load());
  EXPECT_EQ(n.prochain_essai.load(), prochain);
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 1);
  HorlogeManuelle::avancer(REESSAI - 12.0);
  (void)e.record(16);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(compte(DOUBLURE_SCK_FLUX_CREES), 2);
}

struct CasArret {
  const char* nom;
  bool en_sommeil;
  long code;
  double delai;
  bool alerte_autorisation;
  bool ligne;  // a line on standard error
};

class StopWhileAsleep : public Watchdog, public ::testing::WithParamInterface<CasArret> {};

// The stop that a sleep causes raises no alert and writes no line; its retry delay stands. A
// refusal is no sleep's doing, asleep or not.
TEST_P(StopWhileAsleep, NeitherAlertNorLine) {
  const CasArret& c = GetParam();
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  _etat.en_sommeil.store(c.en_sommeil);
  ErreurStandard erreurs;
  ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", c.code, "coupure"), 1);
  // The notification's thread has ended: what it wrote is all there.
  ASSERT_EQ(::doublure_sck_attendre_fils(5.0), 1);
  EXPECT_FALSE(n.vivant.load());
  EXPECT_EQ(n.prochain_essai.load(), HorlogeManuelle::lire() + c.delai);
  EXPECT_EQ(alerte() == MESSAGE_AUTORISATION, c.alerte_autorisation);
  if (!c.ligne) {
    EXPECT_EQ(erreurs.texte(), "");
  } else {
    EXPECT_THAT(erreurs.texte(),
                ::testing::MatchesRegex("Capture du son du Mac arrêtée : .*coupure\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopWhileAsleep,
    ::testing::Values(CasArret{"refusal_asleep", true, REFUS, REESSAI, true, true},
                      CasArret{"other_asleep", true, -3821, REESSAI_APRES_ARRET, false, false},
                      CasArret{"refusal_awake", false, REFUS, REESSAI, true, true}),
    [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace capture_mac::test
