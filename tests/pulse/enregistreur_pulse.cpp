// The recorder on PulseAudio, as the listener sees it through record(): the sound played into
// the server, silence while the server is gone and capture back on the retry schedule, the
// lasting-failure alert when there is no server at all, a frozen server's time-out, and a
// change of the default output. The recorder's clock is the test's; the server runs for real.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analyse.hpp"
#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/pulse/plateforme.hpp"
#include "demon.hpp"
#include "tests/capture/outils_test.hpp"

namespace capture_mac {
namespace {

using essais_pulse::amplitude_a;
using essais_pulse::debut_ton;
using essais_pulse::Demon;
using essais_pulse::frequence_par_passages;
using essais_pulse::Lecteur;
using essais_pulse::secondes_depuis;
using Horloge = std::chrono::steady_clock;

constexpr std::int64_t BLOC = 1600;  // 0.1 s at 16 kHz

// The recorder's clock is the manual one: it moves only when record sleeps through silence.
using test::HorlogeManuelle;

bool silencieux(const Trames& t) {
  for (const float v : t.donnees) {
    if (v != 0.0f) return false;
  }
  return true;
}

class PulseRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    EXIGER_SERVEUR();
    horloge_.emplace(1000.0);
    sommeil_.emplace();
    test::remettre_etat();
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    if (!horloge_) return;
    const std::string ecrit = journal_ + testing::internal::GetCapturedStderr();
    if (HasFailure()) std::cerr << ecrit;
    sommeil_.reset();
    horloge_.reset();
    test::remettre_etat();
  }
  // What standard error received so far; keeps capturing.
  std::string erreurs() {
    journal_ += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    return journal_;
  }
  static std::size_t compter(const std::string& texte, const std::string& motif) {
    std::size_t n = 0;
    for (std::size_t i = texte.find(motif); i != std::string::npos; i = texte.find(motif, i + 1)) {
      ++n;
    }
    return n;
  }

  // Records blocks until a tone at `frequence` has been heard for half a second past its
  // onset; that half second, or empty after `appels` calls.
  static std::vector<float> ecouter(Enregistreur& e, double frequence, int appels = 200) {
    std::vector<float> recu;
    for (int i = 0; i < appels; ++i) {
      const Trames t = e.record(BLOC);
      EXPECT_EQ(t.trames(), static_cast<std::size_t>(BLOC));
      recu.insert(recu.end(), t.donnees.begin(), t.donnees.end());
      const std::int64_t debut = debut_ton(recu, 16000, frequence, 320, 0.1);
      if (debut >= 0 && recu.size() >= static_cast<std::size_t>(debut) + 3200 + 8000) {
        const auto premier = recu.begin() + debut + 3200;
        return std::vector<float>(premier, premier + 8000);
      }
    }
    return {};
  }

  std::optional<HorlogeManuelle> horloge_;
  std::optional<test::SommeilManuel> sommeil_;
  std::string journal_;
};

// A tone played into the default output comes back through record at 16 kHz, at its
// frequency and level.
TEST_F(PulseRecorder, PlayedSoundComesBackThroughRecord) {
  Demon demon({"module-null-sink sink_name=essai"});
  Lecteur lecteur(demon.serveur(), "essai", 1000, 0.5);
  Enregistreur e(16000, pulse::plateforme({}, demon.serveur()));
  auto portee = e.entrer();
  ASSERT_TRUE(e.noyau().vivant.load()) << erreurs();
  const std::vector<float> morceau = ecouter(e, 1000);
  ASSERT_FALSE(morceau.empty()) << "pas de son";
  EXPECT_NEAR(frequence_par_passages(morceau, 16000), 1000, 10);
  EXPECT_NEAR(20.0 * std::log10(amplitude_a(morceau, 16000, 1000) / 0.5), 0.0, 1.0);
  EXPECT_LT(amplitude_a(morceau, 16000, 1500), 0.005);
  EXPECT_EQ(e.noyau().format.lire(), (FormatSon{16000, 1, 32, true, true}));
  EXPECT_FALSE(alerte().has_value());
  EXPECT_EQ(compter(erreurs(), "Capture du son"), 0u);
}

// The server killed mid-capture: record is silent from the stop on, and capture comes back on
// the retry schedule: 5 s after the stop when the server is back by then, else at the next
// attempt, 30 s after the failed one.
struct CasRetour {
  const char* nom;
  double retour;       // when the server runs again, seconds after the stop
  double vivant_a;     // when capture is live again, seconds after the stop
  std::size_t echecs;  // failed attempts meanwhile
};

class ServerReturn : public PulseRecorder, public ::testing::WithParamInterface<CasRetour> {};

TEST_P(ServerReturn, SilenceThenBackOnSchedule) {
  const CasRetour& cas = GetParam();
  Demon demon({"module-null-sink sink_name=essai"});
  auto lecteur = std::make_unique<Lecteur>(demon.serveur(), "essai", 1000, 0.5);
  Enregistreur e(16000, pulse::plateforme({}, demon.serveur()));
  auto portee = e.entrer();
  ASSERT_FALSE(ecouter(e, 1000).empty()) << erreurs();

  demon.tuer();
  lecteur.reset();
  // The stop reaches the recorder within a few calls; from then on every block is silence.
  int appels = 0;
  while (e.noyau().vivant.load() && appels++ < 50) (void)e.record(BLOC);
  ASSERT_FALSE(e.noyau().vivant.load()) << "arrêt jamais signalé";
  const double arret = HorlogeManuelle::lire();
  EXPECT_DOUBLE_EQ(e.noyau().prochain_essai.load(), arret + REESSAI_APRES_ARRET);
  EXPECT_EQ(compter(erreurs(), "arrêtée"), 1u);

  double vivant_a = -1.0;
  while (HorlogeManuelle::lire() < arret + 60.0) {
    if (HorlogeManuelle::lire() >= arret + cas.retour && !lecteur) {
      demon.relancer();
      lecteur = std::make_unique<Lecteur>(demon.serveur(), "essai", 1000, 0.5);
    }
    const double avant = HorlogeManuelle::lire();
    const Trames t = e.record(BLOC);
    if (e.noyau().vivant.load()) {
      vivant_a = avant - arret;
      break;
    }
    ASSERT_TRUE(silencieux(t)) << "à " << avant - arret << " s";
  }
  EXPECT_GE(vivant_a, cas.vivant_a - 1e-6);
  EXPECT_LT(vivant_a, cas.vivant_a + 0.1 + 1e-6);
  EXPECT_EQ(compter(erreurs(), "impossible pour le moment"), cas.echecs);
  EXPECT_FALSE(ecouter(e, 1000).empty()) << "pas de son après le retour";
}

INSTANTIATE_TEST_SUITE_P(Pulse, ServerReturn,
                         ::testing::Values(CasRetour{"before_the_retry", 2.0, 5.0, 0},
                                           CasRetour{"after_the_retry", 8.0, 35.0, 1}),
                         [](const auto& info) { return std::string(info.param.nom); });

// No server at all: silence at the real-time pace, and the lasting-failure alert once the
// failed attempts, every 30 s, have lasted more than 60 s.
TEST_F(PulseRecorder, WithoutAServerSilenceAtThePaceAndAnAlert) {
  const std::string absent =
      "unix:" + (std::filesystem::temp_directory_path() / "quorvel-aucun-serveur/native").string();
  Enregistreur e(16000, pulse::plateforme({}, absent));
  auto portee = e.entrer();
  const double debut = HorlogeManuelle::lire();
  for (int i = 0; i < 1000; ++i) {
    const double avant = HorlogeManuelle::lire() - debut;
    const Trames t = e.record(BLOC);
    ASSERT_TRUE(silencieux(t));
    // The attempt due at 60 s, a block's pace later, is the first more than 60 s into the run.
    if (avant <= 60.0 || avant >= 61.0) {
      ASSERT_EQ(alerte().has_value(), avant >= 61.0) << "à " << avant << " s";
    }
  }
  // A hundred seconds of blocks took a hundred seconds of sleep.
  EXPECT_NEAR(HorlogeManuelle::lire() - debut, 100.0, 0.1);
  EXPECT_EQ(alerte(), std::optional<std::string_view>(MESSAGE_PANNE_SERVEUR_SON));
  // Attempts at 0, 30, 60 and 90 s: each said why it failed.
  const std::string ecrit = erreurs();
  EXPECT_EQ(compter(ecrit, "impossible pour le moment"), 4u) << ecrit;
  EXPECT_NE(ecrit.find("Connection refused"), std::string::npos) << ecrit;
}

// A frozen server (SIGSTOP) fails the start with its time-out instead of hanging it; thawed,
// it serves the next attempt.
TEST_F(PulseRecorder, AFrozenServerTimesOutThenResumes) {
  Demon demon({"module-null-sink sink_name=essai"});
  demon.signal(SIGSTOP);
  Enregistreur e(16000, pulse::plateforme(pulse::Limites{0.3, 0.3}, demon.serveur()));
  const auto debut = Horloge::now();
  auto portee = e.entrer();
  const double duree = secondes_depuis(debut);
  EXPECT_GE(duree, 0.3 * 0.95);
  EXPECT_LT(duree, 5.0);
  EXPECT_FALSE(e.noyau().vivant.load());
  EXPECT_NE(erreurs().find("PulseAudio ne répond pas"), std::string::npos) << erreurs();
  EXPECT_TRUE(silencieux(e.record(BLOC)));

  demon.signal(SIGCONT);
  Lecteur lecteur(demon.serveur(), "essai", 1000, 0.5);
  while (!e.noyau().vivant.load() && HorlogeManuelle::lire() < 1000.0 + REESSAI + 1.0) {
    // The block in which capture comes back may hold sound already: PipeWire's output delivers
    // at once, where PulseAudio's fresh null output idles first.
    const Trames t = e.record(BLOC);
    if (!e.noyau().vivant.load()) {
      ASSERT_TRUE(silencieux(t));
    }
  }
  ASSERT_TRUE(e.noyau().vivant.load()) << erreurs();
  EXPECT_FALSE(ecouter(e, 1000).empty());
}

// The user picks another output mid-capture: what plays there is heard.
TEST_F(PulseRecorder, TheSoundFollowsAChangedDefaultOutput) {
  if (essais_pulse::sur_pipewire()) GTEST_SKIP() << essais_pulse::PIPEWIRE_SANS_SUIVI;
  Demon demon({"module-null-sink sink_name=essai", "module-null-sink sink_name=autre"});
  auto ancien = std::make_unique<Lecteur>(demon.serveur(), "essai", 1000, 0.5);
  Enregistreur e(16000, pulse::plateforme({}, demon.serveur()));
  auto portee = e.entrer();
  ASSERT_FALSE(ecouter(e, 1000).empty()) << erreurs();
  ASSERT_EQ(demon.pactl({"set-default-sink", "autre"}), 0);
  ancien.reset();
  Lecteur nouveau(demon.serveur(), "autre", 2000, 0.5);
  const std::vector<float> morceau = ecouter(e, 2000, 400);
  ASSERT_FALSE(morceau.empty()) << erreurs();
  EXPECT_NEAR(20.0 * std::log10(amplitude_a(morceau, 16000, 2000) / 0.5), 0.0, 1.0);
}

// The server killed and started again, cycle after cycle (QUORVEL_CYCLES_PULSE, 40 unless
// told; the sanitizer builds run 300): each stop is reported once and capture is live again at
// the retry after each, the sound heard every thirtieth cycle and the last (a fresh null sink
// idles two seconds before it delivers). The sanitizers watch sessions made and torn down
// under real traffic.
TEST_F(PulseRecorder, SoakOfServerDeathsAndReturns) {
  const char* reglage = std::getenv("QUORVEL_CYCLES_PULSE");
  const int cycles = reglage ? std::atoi(reglage) : 40;
  Demon demon({"module-null-sink sink_name=essai"});
  auto lecteur = std::make_unique<Lecteur>(demon.serveur(), "essai", 1000, 0.5);
  Enregistreur e(16000, pulse::plateforme({}, demon.serveur()));
  auto portee = e.entrer();
  const auto debut = Horloge::now();
  for (int c = 0; c < cycles; ++c) {
    SCOPED_TRACE("cycle " + std::to_string(c));
    ASSERT_TRUE(e.noyau().vivant.load()) << erreurs();
    if (c % 30 == 0 || c == cycles - 1) {
      bool entendu = false;
      for (int i = 0; i < 300 && !entendu; ++i) {
        const Trames t = e.record(BLOC);
        for (const float v : t.donnees) entendu = entendu || v > 0.25f;
      }
      ASSERT_TRUE(entendu) << erreurs();
    }
    demon.tuer();
    lecteur.reset();
    for (int i = 0; i < 50 && e.noyau().vivant.load(); ++i) (void)e.record(BLOC);
    ASSERT_FALSE(e.noyau().vivant.load());
    demon.relancer();
    lecteur = std::make_unique<Lecteur>(demon.serveur(), "essai", 1000, 0.5);
    // Five seconds of silence on the test's clock, then the retry.
    for (int i = 0; i < 100 && !e.noyau().vivant.load(); ++i) (void)e.record(BLOC);
  }
  ASSERT_TRUE(e.noyau().vivant.load()) << erreurs();
  std::cout << cycles << " cycles en " << secondes_depuis(debut) << " s\n";
  const std::string ecrit = erreurs();
  EXPECT_EQ(compter(ecrit, "arrêtée"), static_cast<std::size_t>(cycles));
  EXPECT_EQ(compter(ecrit, "impossible pour le moment"), 0u) << ecrit;
}

}  // namespace
}  // namespace capture_mac
