// The recorder on PulseAudio, as the listener sees it through record(): the sound played into
// the server, silence while the server is gone and capture back within a second of its return,
// the lasting-failure alert when there is no server at all, a frozen server's time-outs, the
// permission's alert when access is denied, and a change of the default output. The recorder's
// clock is the test's; the server runs for real.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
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

// Standard error into a file for as long as the object lives, read as it grows: a line that
// another thread writes (a stop's report) is never lost between two reads.
class ErreursCaptees {
 public:
  ErreursCaptees() {
    char modele[] = "/tmp/quorvel-erreurs-XXXXXX";
    fichier_ = ::mkstemp(modele);
    if (fichier_ >= 0) ::unlink(modele);
    std::fflush(stderr);
    ancienne_ = ::dup(2);
    if (fichier_ >= 0) ::dup2(fichier_, 2);
  }
  ~ErreursCaptees() {
    std::fflush(stderr);
    if (ancienne_ >= 0) {
      ::dup2(ancienne_, 2);
      ::close(ancienne_);
    }
    if (fichier_ >= 0) ::close(fichier_);
  }
  ErreursCaptees(const ErreursCaptees&) = delete;
  ErreursCaptees& operator=(const ErreursCaptees&) = delete;
  // Everything written so far.
  std::string lire() const {
    std::string texte;
    char morceau[4096];
    off_t position = 0;
    ssize_t n = 0;
    while ((n = ::pread(fichier_, morceau, sizeof morceau, position)) > 0) {
      texte.append(morceau, static_cast<std::size_t>(n));
      position += n;
    }
    return texte;
  }

 private:
  int fichier_ = -1;
  int ancienne_ = -1;
};

class PulseRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    EXIGER_SERVEUR();
    horloge_.emplace(1000.0);
    sommeil_.emplace();
    test::remettre_etat();
    erreurs_.emplace();
  }
  void TearDown() override {
    if (!horloge_) return;
    const std::string ecrit = erreurs();
    erreurs_.reset();
    if (HasFailure()) std::cerr << ecrit;
    sommeil_.reset();
    horloge_.reset();
    test::remettre_etat();
  }
  // What standard error received so far.
  std::string erreurs() const { return erreurs_ ? erreurs_->lire() : std::string(); }
  // Waits a few seconds at most for `motif` to have been written `fois` times: a stop's line
  // comes from the report's thread, after the recorder has marked the stop.
  bool attendre_erreurs(const std::string& motif, std::size_t fois) const {
    const auto limite = Horloge::now() + std::chrono::seconds(5);
    while (compter(erreurs(), motif) < fois) {
      if (Horloge::now() > limite) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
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
  // Half a second of the tone, from 0.2 s after it is first heard, or 50 ms after the last
  // dropout in the server's own sound: under the sanitizers, pipewire's output sometimes drops out
  // for up to a quantum (170 ms) just after a player starts, in sound the session delivered whole.
  static std::vector<float> ecouter(Enregistreur& e, double frequence, int appels = 200) {
    std::vector<float> recu;
    std::size_t depuis = 0;  // where the tone is heard without a dropout
    std::size_t zeros = 0;   // exact zeros in a row at the end of what was received
    for (int i = 0; i < appels; ++i) {
      const Trames t = e.record(BLOC);
      EXPECT_EQ(t.trames(), static_cast<std::size_t>(BLOC));
      for (const float v : t.donnees) {
        recu.push_back(v);
        zeros = v == 0.0f ? zeros + 1 : 0;
        // A millisecond of exact zeros is no tone's.
        if (zeros >= 16) depuis = recu.size();
      }
      const std::int64_t debut = debut_ton(recu, 16000, frequence, 320, 0.1);
      if (debut < 0) continue;
      // Past a dropout, 50 ms more: the sound comes back through a few tiny samples.
      const std::size_t premier =
          std::max(static_cast<std::size_t>(debut) + 3200, depuis ? depuis + 800 : 0);
      if (recu.size() >= premier + 8000) {
        if (depuis > static_cast<std::size_t>(debut)) {
          std::cerr << "coupure du son du serveur : mesure à partir de "
                    << static_cast<double>(depuis - static_cast<std::size_t>(debut)) / 16.0
                    << " ms après le début du ton\n";
        }
        const auto a = recu.begin() + static_cast<std::ptrdiff_t>(premier);
        return std::vector<float>(a, a + 8000);
      }
    }
    return {};
  }

  std::optional<HorlogeManuelle> horloge_;
  std::optional<test::SommeilManuel> sommeil_;
  std::optional<ErreursCaptees> erreurs_;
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
  // The null sink's two channels: the recorder mixes them down, not the server.
  EXPECT_EQ(e.noyau().format.lire(), (FormatSon{16000, 2, 32, true, true}));
  EXPECT_FALSE(alerte().has_value());
  EXPECT_EQ(compter(erreurs(), "Capture du son"), 0u);
}

// A stereo sound comes back at the level of the exact mean of its channels, whatever the
// server's own mix-down would make of it: never louder than what was played.
struct CasStereo {
  const char* nom;
  Lecteur::Voie gauche, droite;
};

class StereoMixDown : public PulseRecorder, public ::testing::WithParamInterface<CasStereo> {};

TEST_P(StereoMixDown, LevelOfTheMeanOfTheChannels) {
  const CasStereo& cas = GetParam();
  Demon demon({"module-null-sink sink_name=essai"});
  Lecteur lecteur(demon.serveur(), "essai", {cas.gauche, cas.droite});
  Enregistreur e(16000, pulse::plateforme({}, demon.serveur()));
  auto portee = e.entrer();
  const std::vector<float> morceau = ecouter(e, cas.gauche.frequence);
  ASSERT_FALSE(morceau.empty()) << "pas de son" << erreurs();
  // The mean, sample by sample, of the two sines: its peak and RMS over a second.
  const auto voie = [](const Lecteur::Voie& v, double t) {
    return v.amplitude * std::sin(2.0 * std::numbers::pi * v.frequence * t);
  };
  double crete_attendue = 0.0, energie_attendue = 0.0;
  for (std::size_t i = 0; i < 16000; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double m = (voie(cas.gauche, t) + voie(cas.droite, t)) / 2.0;
    crete_attendue = std::max(crete_attendue, std::abs(m));
    energie_attendue += m * m;
  }
  const double rms_attendu = std::sqrt(energie_attendue / 16000.0);
  double crete = 0.0, energie = 0.0;
  for (const float v : morceau) {
    crete = std::max(crete, static_cast<double>(std::abs(v)));
    energie += static_cast<double>(v) * v;
  }
  const double rms = std::sqrt(energie / static_cast<double>(morceau.size()));
  EXPECT_NEAR(20.0 * std::log10(rms / rms_attendu), 0.0, 0.5) << "RMS " << rms;
  EXPECT_LE(crete, crete_attendue * 1.02) << "crête " << crete;
  // Each tone at half its channel's amplitude, or at the mean of both where they share it.
  for (const auto& v : {cas.gauche, cas.droite}) {
    const double attendue =
        (cas.gauche.frequence == cas.droite.frequence ? cas.gauche.amplitude + cas.droite.amplitude
                                                      : v.amplitude) /
        2.0;
    EXPECT_NEAR(amplitude_a(morceau, 16000, v.frequence), attendue, 0.02) << v.frequence << " Hz";
  }
}

INSTANTIATE_TEST_SUITE_P(Pulse, StereoMixDown,
                         ::testing::Values(CasStereo{"same_tone", {1000, 0.9}, {1000, 0.9}},
                                           CasStereo{
                                               "one_tone_a_channel", {1000, 0.6}, {1500, 0.4}},
                                           CasStereo{"left_only", {1000, 0.8}, {1000, 0.0}}),
                         [](const auto& info) { return std::string(info.param.nom); });

// The server killed mid-capture: record is silent from the stop on, and capture comes back
// at the first attempt after the server's return, the attempts coming a second apart; sound is
// heard again soon after. The time from the return to the first sound is printed.
struct CasRetour {
  const char* nom;
  double retour;  // when the server runs again, seconds after the stop
};

class ServerReturn : public PulseRecorder, public ::testing::WithParamInterface<CasRetour> {};

TEST_P(ServerReturn, SilenceThenBackWithinASecond) {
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
  const std::uint64_t paquets = e.noyau().paquets();
  // The report's line comes last, once the retry time is set.
  EXPECT_TRUE(attendre_erreurs("arrêtée", 1)) << erreurs();
  EXPECT_EQ(compter(erreurs(), "arrêtée"), 1u);
  EXPECT_DOUBLE_EQ(e.noyau().prochain_essai.load(), arret + REESSAI_SERVEUR_SON);

  double retour = -1.0;
  auto retour_reel = Horloge::now();
  double vivant_a = -1.0;
  while (HorlogeManuelle::lire() < arret + cas.retour + 5.0) {
    if (HorlogeManuelle::lire() >= arret + cas.retour && !lecteur) {
      demon.relancer();
      lecteur = std::make_unique<Lecteur>(demon.serveur(), "essai", 1000, 0.5);
      retour = HorlogeManuelle::lire();
      retour_reel = Horloge::now();
    }
    const double avant = HorlogeManuelle::lire();
    const Trames t = e.record(BLOC);
    if (e.noyau().vivant.load()) {
      vivant_a = avant;
      break;
    }
    ASSERT_TRUE(silencieux(t)) << "à " << avant - arret << " s";
  }
  ASSERT_GE(retour, 0.0);
  ASSERT_GE(vivant_a, retour) << erreurs();
  // The first attempt after the return, at most an interval and a block later.
  EXPECT_LE(vivant_a - retour, REESSAI_SERVEUR_SON + 0.1 + 1e-6);
  // An attempt a second while the server was gone, each of them failed: at the first block
  // that ends at or after its time, so a second apart or at most a block more.
  const std::size_t echecs = compter(erreurs(), "impossible pour le moment");
  const double plus_long_ecart = REESSAI_SERVEUR_SON + static_cast<double>(BLOC) / 16000.0;
  EXPECT_GE(echecs + 1.0, std::floor(cas.retour / plus_long_ecart)) << erreurs();
  EXPECT_LE(echecs, std::floor(cas.retour / REESSAI_SERVEUR_SON)) << erreurs();
  const double vivant_reel = secondes_depuis(retour_reel);
  double paquet_reel = -1.0;
  bool entendu = false;
  for (int i = 0; i < 100 && !entendu; ++i) {
    const Trames t = e.record(BLOC);
    if (paquet_reel < 0.0 && e.noyau().paquets() > paquets)
      paquet_reel = secondes_depuis(retour_reel);
    for (const float v : t.donnees) entendu = entendu || v > 0.25f;
  }
  ASSERT_TRUE(entendu) << "pas de son après le retour";
  std::cout << "après le retour du serveur : capture vivante en " << vivant_reel
            << " s, premier paquet en " << paquet_reel << " s, son entendu en "
            << secondes_depuis(retour_reel) << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Pulse, ServerReturn,
                         ::testing::Values(CasRetour{"after_one_second", 1.0},
                                           CasRetour{"after_ten_seconds", 10.0},
                                           CasRetour{"after_forty_seconds", 40.0}),
                         [](const auto& info) { return std::string(info.param.nom); });

// No server at all: silence at the real-time pace, an attempt a second, and the lasting-failure
// alert once the failed attempts have lasted more than 60 s.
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
    // The first attempt more than 60 s into the run comes within a second and a block.
    if (avant <= 60.0 || avant >= 61.2) {
      ASSERT_EQ(alerte().has_value(), avant >= 61.2) << "à " << avant << " s";
    }
  }
  // A hundred seconds of blocks took a hundred seconds of sleep.
  EXPECT_NEAR(HorlogeManuelle::lire() - debut, 100.0, 0.1);
  EXPECT_EQ(alerte(), std::optional<std::string_view>(MESSAGE_PANNE_SERVEUR_SON));
  // An attempt each second or so (a second, rounded up to the blocks' pace): each said why.
  const std::string ecrit = erreurs();
  EXPECT_GE(compter(ecrit, "impossible pour le moment"), 90u) << ecrit;
  EXPECT_LE(compter(ecrit, "impossible pour le moment"), 100u) << ecrit;
  EXPECT_NE(ecrit.find("Connection refused"), std::string::npos) << ecrit;
}

// A frozen server (SIGSTOP) fails the start with its time-out instead of hanging it; thawed,
// it serves the next attempt, a second later.
TEST_F(PulseRecorder, AFrozenServerTimesOutThenResumes) {
  Demon demon({"module-null-sink sink_name=essai"});
  demon.signal(SIGSTOP);
  const pulse::Limites limites;
  Enregistreur e(16000, pulse::plateforme(limites, demon.serveur()));
  const auto debut = Horloge::now();
  auto portee = e.entrer();
  const double duree = secondes_depuis(debut);
  EXPECT_GE(duree, limites.connexion * 0.95);
  EXPECT_LT(duree, limites.connexion + limites.flux + 0.5);
  EXPECT_FALSE(e.noyau().vivant.load());
  EXPECT_NE(erreurs().find("PulseAudio ne répond pas"), std::string::npos) << erreurs();
  EXPECT_TRUE(silencieux(e.record(BLOC)));

  demon.signal(SIGCONT);
  Lecteur lecteur(demon.serveur(), "essai", 1000, 0.5);
  while (!e.noyau().vivant.load() && HorlogeManuelle::lire() < 1000.0 + REESSAI_SERVEUR_SON + 1.0) {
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

// A server frozen under a live stream: the stream is let go for its silence (a short injected
// limit), the attempts that follow time out, and no record call lasts longer than its block's
// wait and the start's limits. The longest call is printed.
TEST_F(PulseRecorder, AServerFrozenUnderALiveStreamNeverHoldsRecordLongerThanItsLimits) {
  Demon demon({"module-null-sink sink_name=essai"});
  Lecteur lecteur(demon.serveur(), "essai", 1000, 0.5);
  const pulse::Limites limites;
  Enregistreur e(16000, pulse::plateforme(limites, demon.serveur()));
  e.noyau().limite_silence_flux.store(0.5);
  auto portee = e.entrer();
  ASSERT_FALSE(ecouter(e, 1000).empty()) << erreurs();
  demon.signal(SIGSTOP);
  double plus_long = 0.0;
  // A live block waits at most three times its length for sound that is coming.
  const double borne = 3.0 * BLOC / 16000.0 + limites.connexion + limites.flux + 0.3;
  for (int i = 0; i < 200 && compter(erreurs(), "PulseAudio ne répond pas") < 3; ++i) {
    const auto avant = Horloge::now();
    (void)e.record(BLOC);
    const double duree = secondes_depuis(avant);
    plus_long = std::max(plus_long, duree);
    ASSERT_LT(duree, borne) << "appel " << i << "\n" << erreurs();
    // The live stream's silence is timed on the test's clock, which only sleeps move.
    if (e.noyau().vivant.load()) HorlogeManuelle::avancer(BLOC / 16000.0);
  }
  demon.signal(SIGCONT);
  const std::string ecrit = erreurs();
  EXPECT_EQ(compter(ecrit, "le flux ne livre plus rien"), 1u) << ecrit;
  EXPECT_GE(compter(ecrit, "PulseAudio ne répond pas"), 3u) << ecrit;
  std::cout << "appel de record le plus long sous un serveur figé : " << plus_long << " s\n";
}

// A server that denies this process access (here, a cookie that it does not know): the
// permission's alert with the sound server's own text, never the lasting-failure one, and
// attempts at the refusal's slow pace, without a line each.
TEST_F(PulseRecorder, AccessDeniedGivesThePermissionAlert) {
  if (essais_pulse::sur_pipewire()) GTEST_SKIP() << essais_pulse::PIPEWIRE_SANS_COOKIE;
  essais_pulse::AccesParCookie acces;
  Demon demon({"module-null-sink sink_name=essai", acces.module()});
  ASSERT_TRUE(acces.attendre()) << demon.journal();
  Enregistreur e(16000, pulse::plateforme({}, acces.adresse()));
  auto portee = e.entrer();
  EXPECT_FALSE(e.noyau().vivant.load());
  EXPECT_EQ(alerte(), std::optional(TEXTES_SERVEUR_SON.autorisation));
  EXPECT_DOUBLE_EQ(e.noyau().prochain_essai.load(), 1000.0 + REESSAIS_SERVEUR_SON.apres_refus);
  while (HorlogeManuelle::lire() < 1000.0 + 100.0) {
    ASSERT_TRUE(silencieux(e.record(BLOC)));
    ASSERT_EQ(alerte(), std::optional(TEXTES_SERVEUR_SON.autorisation));
  }
  const std::string ecrit = erreurs();
  EXPECT_EQ(compter(ecrit, "Capture du son"), 0u) << ecrit;
  EXPECT_NE(demon.journal().find("Denied access"), std::string::npos) << demon.journal();
}

// The user picks another output mid-capture: what plays there is heard.
TEST_F(PulseRecorder, TheSoundFollowsAChangedDefaultOutput) {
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
    // A second of silence on the test's clock, then the retry.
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
