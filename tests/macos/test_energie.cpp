// The Mac's sleep and wake through the stand-in's IOKit: every sleep is allowed at once, the
// stop that a sleep causes is nobody's concern, the stream is started afresh two seconds after
// the wake, and capture does without IOKit when it cannot have it.

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "capture_mac/macos/energie.hpp"
#include "doublure_macos/include/doublure/controle_energie.h"
#include "tests/macos/outils_macos.hpp"

// The stand-in's IOKit, called straight by the client that the stand-in's own check needs.
extern "C" {
struct IONotificationPort;
using io_object_t = std::uint32_t;
using io_connect_t = io_object_t;
using IOServiceInterestCallback = void (*)(void*, io_object_t, std::uint32_t, void*);
io_connect_t IORegisterForSystemPower(void*, IONotificationPort**, IOServiceInterestCallback,
                                      io_object_t*);
void IONotificationPortSetDispatchQueue(IONotificationPort*, capture_mac::macos::dispatch_queue_t);
int IOAllowPowerChange(io_connect_t, std::intptr_t);
int IODeregisterForSystemPower(io_object_t*);
int IOServiceClose(io_connect_t);
void IONotificationPortDestroy(IONotificationPort*);
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void*);
capture_mac::macos::dispatch_queue_t dispatch_queue_create(const char*, const void*);
void dispatch_release(void*);
}

namespace capture_mac::test {
namespace {

// Never zero, so that the zeros with which record fills a short block are told from sound.
float signal_simple(long long p) {
  return 0.001f * static_cast<float>(1 + p % 997);
}

void source_simple(void*, float* trames, long nombre, int canaux, double, long long position) {
  for (long i = 0; i < nombre; ++i) {
    for (int c = 0; c < canaux; ++c) trames[i * canaux + c] = signal_simple(position + i);
  }
}

void remettre_energie() {
  macos::essais::oublier_energie();
  macos::essais::deplacer_iokit(nullptr);
  doublure_energie_reinitialiser();
}

class Power : public AvecDoublure {
 protected:
  void SetUp() override {
    AvecDoublure::SetUp();
    remettre_energie();
    D().doublure_son_rappel(&source_simple, nullptr);
  }
  void TearDown() override {
    remettre_energie();
    AvecDoublure::TearDown();
  }

  static long flux_crees() { return D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES); }
};

// Registered once for the process, whatever the number of recorders and starts; a sleep is
// allowed message by message, a wake is never acknowledged, and the status record follows.
// The messages come on the binding's queue, which drains no pool: allowing a sleep from there
// autoreleases into the callback's own.
TEST_F(Power, OneRegistrationPerProcessThatAllowsEachSleep) {
  const long fautes = D().doublure_vivants(DOUBLURE_SANS_BASSIN);
  Enregistreur a;
  Enregistreur b;
  auto portee_a = a.entrer();
  auto portee_b = b.entrer();
  ASSERT_TRUE(a.noyau().vivant.load());
  ASSERT_TRUE(macos::essais::energie_suivie());
  EXPECT_EQ(doublure_energie_inscriptions(), 1);

  for (int tour = 0; tour < 3; ++tour) {
    SCOPED_TRACE("veille " + std::to_string(tour));
    ASSERT_EQ(doublure_energie_dormir(DOUBLURE_VEILLE_GEL), 2);
    EXPECT_TRUE(_etat.en_sommeil.load());
    HorlogeManuelle::avancer(0.25);
    const double reveil = HorlogeManuelle::lire();
    ASSERT_EQ(doublure_energie_reveiller(), 2);
    EXPECT_FALSE(_etat.en_sommeil.load());
    EXPECT_EQ(_etat.reveil.load(), reveil);
    EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_A_PERMETTRE), 2 * (tour + 1));
    EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS), 2 * (tour + 1));
    EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_NON_PERMIS), 0);
    EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS_INDUS), 0);
  }
  EXPECT_EQ(doublure_energie_inscriptions(), 1);
  EXPECT_EQ(D().doublure_vivants(DOUBLURE_SANS_BASSIN), fautes);
}

// The stand-in's acknowledgement record can tell a sleep that a client held back, and an
// acknowledgement that nothing asked for: a client of the test's own shows both.
struct ClientTeste {
  std::atomic<io_connect_t> racine{0};
  bool permettre_veille;
  bool permettre_reveil;
};

// On the client's queue, which drains no pool: the client brings its own.
void rappel_client(void* refcon, io_object_t, std::uint32_t type, void* argument) {
  auto* c = static_cast<ClientTeste*>(refcon);
  const bool veille = type == 0xe0000270 || type == 0xe0000280;
  void* bassin = objc_autoreleasePoolPush();
  if (veille ? c->permettre_veille : c->permettre_reveil) {
    IOAllowPowerChange(c->racine.load(), reinterpret_cast<std::intptr_t>(argument));
  }
  objc_autoreleasePoolPop(bassin);
}

struct CasClient {
  const char* nom;
  bool permettre_veille;
  bool permettre_reveil;
  long permis, non_permis, indus;
};

class StandInClient : public Power, public ::testing::WithParamInterface<CasClient> {};

TEST_P(StandInClient, EachAcknowledgementIsCounted) {
  const CasClient& cas = GetParam();
  ClientTeste client;
  client.permettre_veille = cas.permettre_veille;
  client.permettre_reveil = cas.permettre_reveil;
  IONotificationPort* port = nullptr;
  io_object_t notifiant = 0;
  const io_connect_t racine = IORegisterForSystemPower(&client, &port, &rappel_client, &notifiant);
  ASSERT_NE(racine, 0u);
  client.racine.store(racine);
  const auto file = dispatch_queue_create("client", nullptr);
  IONotificationPortSetDispatchQueue(port, file);
  dispatch_release(file);

  EXPECT_EQ(doublure_energie_dormir(DOUBLURE_VEILLE_GEL), 2);
  EXPECT_EQ(doublure_energie_reveiller(), 2);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_MESSAGES), 4);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS), cas.permis);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_NON_PERMIS), cas.non_permis);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS_INDUS), cas.indus);

  EXPECT_EQ(IODeregisterForSystemPower(&notifiant), 0);
  EXPECT_EQ(IOServiceClose(racine), 0);
  IONotificationPortDestroy(port);
  EXPECT_EQ(doublure_energie_inscriptions(), 0);
  EXPECT_EQ(doublure_energie_dormir(DOUBLURE_VEILLE_GEL), 0);
  EXPECT_EQ(vivants_en_plus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, StandInClient,
                         ::testing::Values(CasClient{"allows_sleep", true, false, 2, 0, 0},
                                           CasClient{"holds_sleep_back", false, false, 0, 2, 0},
                                           CasClient{"also_acknowledges_the_wake", true, true, 2, 0,
                                                     2}),
                         [](const auto& info) { return std::string(info.param.nom); });

// Sleep then wake as a Mac goes through them, on either kind of monotonic clock (a Mac's counts
// the time asleep, Linux's does not), for a sleep of seconds and one of hours, forced or not,
// whenever the streams' stop comes: before the sleep, during it, once awake, or never (frozen).
// The sleep's own stop is nobody's concern; nothing starts before two seconds after the wake,
// the watchdog does not take the sleep for a stall, and a new stream brings the sound back.
struct CasVeille {
  std::string nom;
  doublure_moment_arret arret;
  bool forcee;
  double duree;
  bool horloge_mac;
};

std::vector<CasVeille> cas_veille() {
  const std::pair<doublure_moment_arret, const char*> arrets[] = {
      {DOUBLURE_ARRET_JAMAIS, "frozen"},
      {DOUBLURE_ARRET_AVANT, "stop_before"},
      {DOUBLURE_ARRET_PENDANT, "stop_during"},
      {DOUBLURE_ARRET_APRES, "stop_after"}};
  const std::pair<double, const char*> durees[] = {{20.0, "20s"}, {3.0 * 3600.0, "3h"}};
  std::vector<CasVeille> cas;
  for (const bool mac : {true, false}) {
    for (const auto& [arret, nom_arret] : arrets) {
      for (const bool forcee : {false, true}) {
        for (const auto& [duree, nom_duree] : durees) {
          cas.push_back({std::string(mac ? "mac_" : "linux_") + nom_arret +
                             (forcee ? "_forced_" : "_") + nom_duree,
                         arret, forcee, duree, mac});
        }
      }
    }
  }
  return cas;
}

class SleepAndWake : public Power, public ::testing::WithParamInterface<CasVeille> {};

TEST_P(SleepAndWake, SoundReturnsTwoSecondsAfterWaking) {
  const CasVeille& c = GetParam();
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  ASSERT_GE(ecouter(e, 3200).size(), 3200u);
  ErreurStandard erreurs;

  const double avant = HorlogeManuelle::lire();
  const doublure_scenario_veille scenario{
      c.forcee ? 1 : 0, c.arret, 0, c.duree, c.horloge_mac ? 1 : 0, &HorlogeManuelle::avancer};
  ASSERT_EQ(doublure_energie_veille(&scenario), (c.forcee ? 1 : 2) + 2);
  const double reveil = HorlogeManuelle::lire();
  ASSERT_EQ(reveil - avant, c.horloge_mac ? c.duree : 0.0);
  EXPECT_EQ(_etat.reveil.load(), reveil);
  EXPECT_FALSE(_etat.en_sommeil.load());
  EXPECT_EQ(n.vivant.load(), c.arret == DOUBLURE_ARRET_JAMAIS);

  // A stop before the sleep came to a client awake: it keeps its own retry time, unless that
  // fell due while the system slept or settled.
  const double relance = c.arret == DOUBLURE_ARRET_AVANT
                             ? std::max(reveil + RELANCE_APRES_REVEIL, avant + REESSAI_APRES_ARRET)
                             : reveil + RELANCE_APRES_REVEIL;
  for (const double t : {reveil, reveil + 1.0, relance - 0.1}) {
    HorlogeManuelle::regler(t);
    (void)e.record(160);
    EXPECT_EQ(flux_crees(), 1) << "relancé " << relance - t << " s trop tôt";
  }

  HorlogeManuelle::regler(relance);
  const std::vector<float> recu = ecouter(e, 3200);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(flux_crees(), 2);
  ASSERT_GE(recu.size(), 3200u);
  // The new stream plays from its own beginning.
  for (std::size_t i = 0; i < recu.size(); ++i) {
    ASSERT_EQ(recu[i], signal_simple(static_cast<long long>(i))) << "échantillon " << i;
  }
  EXPECT_FALSE(alerte().has_value());
  if (c.arret == DOUBLURE_ARRET_AVANT) {
    EXPECT_THAT(erreurs.texte(),
                ::testing::MatchesRegex("Capture du son du Mac arrêtée : [^\n]*\n"));
  } else {
    EXPECT_EQ(erreurs.texte(), "");
  }
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_NON_PERMIS), 0);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS), c.forcee ? 1 : 2);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS_INDUS), 0);
}

INSTANTIATE_TEST_SUITE_P(Sleeps, SleepAndWake, ::testing::ValuesIn(cas_veille()),
                         [](const auto& info) { return info.param.nom; });

// A refusal reported during a sleep is not the sleep's doing: the permission alert is raised,
// a line says so, and the wake does not bring the refusal's retry time forward.
class RefusalDuringSleep : public Power, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusalDuringSleep, AlertAndDelayOfTheRefusal) {
  const bool mac = GetParam();
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  ErreurStandard erreurs;
  const double avant = HorlogeManuelle::lire();
  const doublure_scenario_veille scenario{
      0, DOUBLURE_ARRET_PENDANT, REFUS, 3.0 * 3600.0, mac ? 1 : 0, &HorlogeManuelle::avancer};
  ASSERT_EQ(doublure_energie_veille(&scenario), 4);
  const double reveil = HorlogeManuelle::lire();
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION);
  EXPECT_THAT(erreurs.texte(), ::testing::MatchesRegex("Capture du son du Mac arrêtée : [^\n]*\n"));

  const double essai = std::max(avant + REESSAI, reveil + RELANCE_APRES_REVEIL);
  HorlogeManuelle::regler(essai - 0.1);
  (void)e.record(16);
  EXPECT_EQ(flux_crees(), 1);
  EXPECT_EQ(alerte(), MESSAGE_AUTORISATION);
  // Allowed again by then: the attempt at the refusal's time succeeds and clears the alert.
  HorlogeManuelle::regler(essai);
  (void)e.record(16);
  EXPECT_EQ(flux_crees(), 2);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_FALSE(alerte().has_value());
}

INSTANTIATE_TEST_SUITE_P(Clocks, RefusalDuringSleep, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "mac" : "linux"; });

// A wake while capture is impossible (permission refused) changes nothing: no attempt before
// the retry time, the alert stays.
TEST_F(Power, AWakeWithoutPossibleCaptureChangesNothing) {
  D().doublure_autorisation_donner(0);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_FALSE(n.vivant.load());
  ASSERT_TRUE(macos::essais::energie_suivie());
  const double prochain = n.prochain_essai.load();
  const std::optional<std::string_view> alerte_avant = alerte();
  ASSERT_TRUE(alerte_avant.has_value());
  const long verifications = D().doublure_autorisation_verifications();

  ASSERT_EQ(doublure_energie_dormir(DOUBLURE_VEILLE_GEL), 2);
  ASSERT_EQ(doublure_energie_reveiller(), 2);
  HorlogeManuelle::avancer(RELANCE_APRES_REVEIL + 1.0);
  ErreurStandard erreurs;
  (void)e.record(1600);
  (void)e.record(1600);

  EXPECT_FALSE(n.vivant.load());
  EXPECT_EQ(n.prochain_essai.load(), prochain);
  EXPECT_EQ(D().doublure_autorisation_verifications(), verifications);
  EXPECT_EQ(flux_crees(), 0);
  EXPECT_EQ(alerte(), alerte_avant);
  EXPECT_EQ(erreurs.texte(), "");
}

// Without IOKit, or when the system refuses the registration, capture works as before, and one
// line says so once for the process.
struct CasSansIOKit {
  const char* nom;
  const char* chemin;  // where IOKit is looked for; null: its place
  bool refuser;
  const char* raison;
};

class WithoutIOKit : public Power, public ::testing::WithParamInterface<CasSansIOKit> {};

TEST_P(WithoutIOKit, CaptureWorksAndALineSaysSo) {
  const CasSansIOKit& cas = GetParam();
  macos::essais::deplacer_iokit(cas.chemin);
  doublure_energie_refuser(cas.refuser ? 1 : 0);
  ErreurStandard erreurs;

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("enregistreur " + std::to_string(i));
    Enregistreur e;
    auto portee = e.entrer();
    ASSERT_TRUE(e.noyau().vivant.load());
    EXPECT_GE(ecouter(e, 1600).size(), 1600u);
  }
  EXPECT_FALSE(macos::essais::energie_suivie());
  EXPECT_EQ(doublure_energie_inscriptions(), 0);
  EXPECT_THAT(erreurs.texte(), ::testing::MatchesRegex("Veille du Mac non suivie : [^\n]*" +
                                                       std::string(cas.raison) +
                                                       "[^\n]*; la capture continue sans\\.\n"));
  EXPECT_EQ(doublure_energie_dormir(DOUBLURE_VEILLE_GEL), 0);
  EXPECT_FALSE(_etat.en_sommeil.load());
}

INSTANTIATE_TEST_SUITE_P(Failures, WithoutIOKit,
                         ::testing::Values(CasSansIOKit{"missing_library", "/nulle/part/IOKit",
                                                        false, "impossible de charger"},
                                           CasSansIOKit{"refused_registration", nullptr, true,
                                                        "inscription refusée"}),
                         [](const auto& info) { return std::string(info.param.nom); });

// A thousand sleeps and wakes, frozen and stopped in turn, each followed by the restart: every
// sleep allowed, and nothing left behind once the recorder is gone.
TEST_F(Power, AThousandSleepsLeaveNothing) {
  constexpr int CYCLES = 1000;
  D().doublure_sck_duree_paquet(0.001);
  {
    Enregistreur e;
    Noyau& n = e.noyau();
    auto portee = e.entrer();
    ASSERT_TRUE(n.vivant.load());
    ErreurStandard erreurs;
    for (int i = 0; i < CYCLES; ++i) {
      const doublure_veille veille = i % 2 ? DOUBLURE_VEILLE_ARRET : DOUBLURE_VEILLE_GEL;
      ASSERT_EQ(doublure_energie_dormir(veille), 2) << "cycle " << i;
      HorlogeManuelle::avancer(0.01);
      ASSERT_EQ(doublure_energie_reveiller(), 2) << "cycle " << i;
      HorlogeManuelle::avancer(RELANCE_APRES_REVEIL);
      (void)e.record(16);
      ASSERT_TRUE(n.vivant.load()) << "cycle " << i;
    }
    EXPECT_EQ(flux_crees(), CYCLES + 1);
    EXPECT_EQ(erreurs.texte(), "");
  }
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS), 2 * CYCLES);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_NON_PERMIS), 0);
  EXPECT_EQ(doublure_energie_compte(DOUBLURE_ENERGIE_PERMIS_INDUS), 0);
  EXPECT_EQ(vivants_en_plus(), 0);
  EXPECT_EQ(D().doublure_vivants("QuorvelSortieAudio"), 0);
  EXPECT_EQ(D().doublure_vivants("SCStream"), 0);
  EXPECT_EQ(D().doublure_vivants("CMSampleBuffer"), 0);
}

}  // namespace
}  // namespace capture_mac::test
