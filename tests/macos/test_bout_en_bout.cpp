// The whole road through the stand-in: a recorder in its scope hears what "other applications"
// play, in whatever format the stream delivers, recovers from a stop that the system reports,
// and leaves nothing behind after many starts and stops.

#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/flux.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

// Never zero, so that the zeros with which record fills a short block are told from sound.
float signal_simple(long long p) {
  return 0.001f * static_cast<float>(1 + p % 997);
}

struct Voies {
  float gauche, droite;
};
Voies signal_stereo(long long p, double taux) {
  const double t = static_cast<double>(p) / taux;
  return {static_cast<float>(0.3 + 0.2 * std::sin(2.0 * std::numbers::pi * 440.0 * t)),
          static_cast<float>(0.3 + 0.1 * std::cos(2.0 * std::numbers::pi * 1000.0 * t))};
}

void source_simple(void*, float* trames, long nombre, int canaux, double, long long position) {
  for (long i = 0; i < nombre; ++i) {
    for (int c = 0; c < canaux; ++c) trames[i * canaux + c] = signal_simple(position + i);
  }
}

void source_stereo(void*, float* trames, long nombre, int canaux, double taux, long long position) {
  for (long i = 0; i < nombre; ++i) {
    const Voies v = signal_stereo(position + i, taux);
    trames[i * canaux] = v.gauche;
    if (canaux > 1) trames[i * canaux + 1] = v.droite;
  }
}

class EndToEnd : public AvecDoublure {};

TEST_F(EndToEnd, TheSignalArrivesIntactAt16kHzMono) {
  D().doublure_son_rappel(&source_simple, nullptr);
  Enregistreur e;
  auto portee = e.entrer();
  ASSERT_TRUE(e.noyau().vivant.load());
  const std::vector<float> recu = ecouter(e, 16000);
  ASSERT_GE(recu.size(), 16000u);
  for (std::size_t i = 0; i < recu.size(); ++i) {
    ASSERT_EQ(recu[i], signal_simple(static_cast<long long>(i))) << "échantillon " << i;
  }
}

// Block by block from the start, as a listener takes them: the first block waits for the
// stream's first packets, so that no block ends in zeros that the next begins with.
TEST_F(EndToEnd, TheFirstBlocksAfterTheStartHoldTheSoundWithoutHoles) {
  D().doublure_son_rappel(&source_simple, nullptr);
  Enregistreur e;
  auto portee = e.entrer();
  ASSERT_TRUE(e.noyau().vivant.load());
  long long position = 0;
  for (int bloc = 0; bloc < 10; ++bloc) {
    const Trames t = e.record(1600);
    ASSERT_EQ(t.trames(), 1600u);
    for (std::size_t i = 0; i < t.trames(); ++i, ++position) {
      ASSERT_EQ(t(i), signal_simple(position)) << "bloc " << bloc << ", échantillon " << i;
    }
  }
}

struct FormatDesobeissant {
  const char* cas;
  double taux;
  int entrelace;
  doublure_type_echantillon type;
  double tolerance;  // the quantisation of the delivered samples
};

class ImposedFormat : public EndToEnd, public ::testing::WithParamInterface<FormatDesobeissant> {};

TEST_P(ImposedFormat, GivesTheResampledAverageOfTheChannels) {
  const FormatDesobeissant& f = GetParam();
  D().doublure_sck_format(f.taux, 2, f.entrelace, f.type);
  D().doublure_son_rappel(&source_stereo, nullptr);
  Enregistreur e;
  auto portee = e.entrer();
  ASSERT_TRUE(e.noyau().vivant.load());
  const std::vector<float> recu = ecouter(e, 8000);
  ASSERT_GE(recu.size(), 8000u);

  // What it should be: the mean of the two channels at the stream's rate, brought to 16 kHz.
  const auto source = static_cast<std::size_t>(std::ceil(recu.size() * f.taux / 16000.0)) + 64;
  std::vector<float> moyenne(source);
  for (std::size_t p = 0; p < source; ++p) {
    const Voies v = signal_stereo(static_cast<long long>(p), f.taux);
    moyenne[p] = (v.gauche + v.droite) / 2.0f;
  }
  Reechantillonneur r(f.taux, 16000.0);
  const Bloc attendu = r.traiter(Bloc(std::move(moyenne)));
  ASSERT_GE(attendu.size(), recu.size());
  for (std::size_t i = 0; i < recu.size(); ++i) {
    ASSERT_NEAR(recu[i], attendu[i], f.tolerance) << "échantillon " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ImposedFormat,
                         ::testing::Values(FormatDesobeissant{"stereo_48k_separate_channels",
                                                              48000.0, 0, DOUBLURE_F32, 1e-6},
                                           FormatDesobeissant{"stereo_44k1_interleaved_int16",
                                                              44100.0, 1, DOUBLURE_I16, 2e-4}),
                         [](const auto& info) { return std::string(info.param.cas); });

struct CasTaux {
  const char* nom;
  double taux;        // the recorder's
  double taux_livre;  // what the stream delivers for it
};

class RefusedRates : public EndToEnd, public ::testing::WithParamInterface<CasTaux> {};

// The platform delivers only 8, 16, 24 and 48 kHz: at any other rate the recorder reads the
// delivered one from the first packet and resamples to its own.
TEST_P(RefusedRates, TheStreamDeliversItsRateAndTheRecorderResamples) {
  const CasTaux& c = GetParam();
  D().doublure_son_rappel(&source_simple, nullptr);
  Enregistreur e(c.taux);
  auto portee = e.entrer();
  ASSERT_TRUE(e.noyau().vivant.load());
  const auto nombre = static_cast<std::size_t>(c.taux / 2);
  const std::vector<float> recu = ecouter(e, nombre);
  ASSERT_GE(recu.size(), nombre);
  const std::optional<FormatSon> format = e.noyau().format.lire();
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->taux, c.taux_livre);
  EXPECT_EQ(format->canaux, 1);

  const auto source = static_cast<std::size_t>(
                          std::ceil(static_cast<double>(recu.size()) * c.taux_livre / c.taux)) +
                      64;
  std::vector<float> livre(source);
  for (std::size_t p = 0; p < source; ++p) livre[p] = signal_simple(static_cast<long long>(p));
  Reechantillonneur r(c.taux_livre, c.taux);
  const Bloc attendu = r.traiter(Bloc(std::move(livre)));
  ASSERT_GE(attendu.size(), recu.size());
  for (std::size_t i = 0; i < recu.size(); ++i) {
    ASSERT_NEAR(recu[i], attendu[i], 1e-6) << "échantillon " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, RefusedRates,
                         ::testing::Values(CasTaux{"a44100", 44100.0, 48000.0},
                                           CasTaux{"a22050", 22050.0, 48000.0},
                                           CasTaux{"a24000_as_is", 24000.0, 24000.0}),
                         [](const auto& info) { return std::string(info.param.nom); });

// Without a screen output the platform drops every audio frame: the binding adds one, so the
// sound arrives and nothing is dropped.
TEST_F(EndToEnd, SoundArrivesBecauseTheStreamHasAScreenOutput) {
  D().doublure_son_rappel(&source_simple, nullptr);
  Enregistreur e;
  auto portee = e.entrer();
  ASSERT_TRUE(e.noyau().vivant.load());
  EXPECT_GE(ecouter(e, 3200).size(), 3200u);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_AJOUTS_ECRAN), 1);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_PAQUETS_PERDUS), 0);
}

TEST_F(EndToEnd, AfterAReportedStopSoundReturnsFiveSecondsLater) {
  D().doublure_son_rappel(&source_simple, nullptr);
  Enregistreur e;
  Noyau& n = e.noyau();
  auto portee = e.entrer();
  ASSERT_TRUE(n.vivant.load());
  ASSERT_GE(ecouter(e, 3200).size(), 3200u);

  ASSERT_EQ(D().doublure_sck_arreter_flux("SCStreamErrorDomain", -3821, "coupure"), 1);
  ASSERT_TRUE(attendre_que([&] { return n.prochain_essai.load() == 1005.0; }));
  EXPECT_FALSE(n.vivant.load());
  // Before the retry time: silence, and no new stream.
  const Trames silence = e.record(1600);
  for (std::size_t i = 0; i < silence.trames(); ++i) ASSERT_EQ(silence(i), 0.0f);
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES), 1);

  HorlogeManuelle::avancer(5.0);
  const std::vector<float> recu = ecouter(e, 3200);
  EXPECT_TRUE(n.vivant.load());
  EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES), 2);
  ASSERT_GE(recu.size(), 3200u);
  // The new stream plays from its own beginning.
  for (std::size_t i = 0; i < recu.size(); ++i) {
    ASSERT_EQ(recu[i], signal_simple(static_cast<long long>(i))) << "échantillon " << i;
  }
}

// Start attempts of every outcome, again and again, on a few recorders: once they are gone,
// the stand-in counts as many live objects as before.
TEST_F(EndToEnd, StartAndStopCyclesLeaveNothing) {
  std::vector<std::unique_ptr<Enregistreur>> enregistreurs;
  for (int i = 0; i < 3; ++i) enregistreurs.push_back(std::make_unique<Enregistreur>());
  ErreurStandard erreurs;  // the failed attempts' lines

  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int cycles = 0;
  for (; cycles < 1000 && std::chrono::steady_clock::now() < fin; ++cycles) {
    Enregistreur& e = *enregistreurs[static_cast<std::size_t>(cycles) % enregistreurs.size()];
    D().doublure_sck_erreur(DOUBLURE_SCK_CONTENU, nullptr, 0, nullptr);
    D().doublure_sck_erreur(DOUBLURE_SCK_SORTIE_AUDIO, nullptr, 0, nullptr);
    D().doublure_sck_erreur(DOUBLURE_SCK_DEMARRAGE, nullptr, 0, nullptr);
    D().doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, 0.0);
    macos::delais.demarrage.store(2.0);
    switch (cycles % 6) {
      case 1:
        D().doublure_sck_erreur(DOUBLURE_SCK_CONTENU, "SCStreamErrorDomain", -3802, "x");
        break;
      case 2:
        D().doublure_sck_erreur(DOUBLURE_SCK_SORTIE_AUDIO, "SCStreamErrorDomain", -3812, "x");
        break;
      case 3:
        D().doublure_sck_erreur(DOUBLURE_SCK_DEMARRAGE, "SCStreamErrorDomain", -3805, "x");
        break;
      case 4:
        // Left unanswered: the next attempt on this recorder stops it.
        D().doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, DOUBLURE_JAMAIS);
        macos::delais.demarrage.store(0.01);
        break;
      default:
        break;
    }
    auto portee = e.entrer();
    if (cycles % 6 == 0) {
      EXPECT_TRUE(e.noyau().vivant.load()) << "cycle " << cycles << " : " << erreurs.texte();
    }
  }
  enregistreurs.clear();
  std::printf("[          ] %d cycles de démarrage et d'arrêt\n", cycles);
  EXPECT_EQ(vivants_en_plus(), 0);
  EXPECT_EQ(D().doublure_vivants("QuorvelSortieAudio"), 0);
  EXPECT_EQ(D().doublure_vivants("SCStream"), 0);
}

}  // namespace
}  // namespace capture_mac::test
