#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "tests/capture/allocations_test.hpp"
#include "tests/kit/coremedia_factice.hpp"

namespace capture_mac {
namespace {

using essai::description;
using essai::PaquetFactice;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::atomic<double> temps_essai{0.0};
double horloge_essai() {
  return temps_essai.load();
}

constexpr std::uint32_t FLOTTANTS_ENTRELACES = 9;  // float, packed
constexpr std::uint32_t ENTIERS = 4 | 8;           // signed integer, packed

PaquetFactice mono16k(const std::vector<float>& valeurs) {
  return essai::paquet(description(16000, 1, 32, FLOTTANTS_ENTRELACES),
                       static_cast<CMItemCount>(valeurs.size()), valeurs);
}

class Reception : public ::testing::Test {
 protected:
  void SetUp() override {
    precedente_ = horloge::remplacer(&horloge_essai);
    temps_essai = 1000.0;
  }
  void TearDown() override { horloge::remplacer(precedente_); }

  Noyau& noyau() { return enr_.noyau(); }

  // Delivers `p` as the delivery queue would; gives what went to standard error.
  std::string recevoir(PaquetFactice& p) {
    testing::internal::CaptureStderr();
    lire_(noyau(), p);
    return testing::internal::GetCapturedStderr();
  }
  std::vector<float> pris() {
    const Bloc b = noyau().tampon.prendre(1 << 20, 0.0);
    return {b.begin(), b.end()};
  }
  // What a start does to the recorder's stream fields; the packets that follow are a new
  // stream's.
  void redemarrer() {
    noyau().format.ecrire(std::nullopt);
    noyau().reechantillonneur.ecrire(nullptr);
    noyau().tampon.vider();
    lire_.nouveau_flux();
  }

  Enregistreur enr_;
  essai::LecteurFactice lire_;
  horloge::Source precedente_ = nullptr;
};

TEST_F(Reception, AppendsTheSamplesAndReadsTheFormatOncePerStream) {
  PaquetFactice premier = mono16k({0.25f, -0.5f, 1.0f});
  EXPECT_THAT(recevoir(premier), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{0.25f, -0.5f, 1.0f}));
  EXPECT_EQ(noyau().paquets(), 1u);
  EXPECT_EQ(noyau().dernier_paquet.load(), 1000.0);
  FormatSon attendu;
  attendu.taux = 16000;
  attendu.canaux = 1;
  attendu.bits = 32;
  attendu.flottant = true;
  attendu.entrelace = true;
  EXPECT_EQ(noyau().format.lire(), attendu);
  ASSERT_NE(noyau().reechantillonneur.lire(), nullptr);
  EXPECT_EQ(noyau().reechantillonneur.lire()->pas(), 1.0);
  EXPECT_EQ(premier.lectures_format, 1);

  temps_essai = 1000.02;
  PaquetFactice second = mono16k({0.125f});
  EXPECT_THAT(recevoir(second), IsEmpty());
  EXPECT_EQ(pris(), std::vector<float>{0.125f});
  EXPECT_EQ(noyau().paquets(), 2u);
  EXPECT_EQ(noyau().dernier_paquet.load(), 1000.02);
  EXPECT_EQ(second.lectures_format, 0);
  EXPECT_FALSE(noyau().erreur_notee.load());
}

TEST_F(Reception, SilentlyIgnoresAPacketWithoutFramesOrData) {
  struct Cas {
    const char* nom;
    CMItemCount trames;
    bool avec_bloc;
  };
  noyau().dernier_paquet.store(5.0);
  for (const Cas c : {Cas{"zero trame", 0, true}, Cas{"trames negatives", -3, true},
                      Cas{"sans bloc", 4, false}}) {
    SCOPED_TRACE(c.nom);
    PaquetFactice p = mono16k({1, 2, 3, 4});
    p.trames = c.trames;
    p.avec_bloc = c.avec_bloc;
    EXPECT_THAT(recevoir(p), IsEmpty());
    EXPECT_EQ(p.copies, 0);
    EXPECT_EQ(p.lectures_format, 0);
    EXPECT_EQ(noyau().tampon.taille(), 0u);
    EXPECT_EQ(noyau().paquets(), 0u);
    EXPECT_EQ(noyau().dernier_paquet.load(), 5.0);
    EXPECT_FALSE(noyau().format.lire().has_value());
    EXPECT_FALSE(noyau().erreur_notee.load());
  }
}

TEST_F(Reception, MixesTheChannelsOfTheFirstFormat) {
  PaquetFactice p = essai::paquet(description(16000, 2, 16, ENTIERS), 2,
                                  std::vector<std::int16_t>{16384, -16384, 32767, 32767});
  EXPECT_THAT(recevoir(p), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{0.0f, 0.999969482421875f}));

  // A later packet that claims another format is still read with the stream's first one.
  // 0.5f is 0x3F000000 and 0.25f 0x3E800000: little-endian, the 16-bit pairs (0, 0x3F00) and
  // (0, 0x3E80), so the means are 16128 / 65536 and 16000 / 65536.
  PaquetFactice autre = mono16k({0.5f, 0.25f});
  EXPECT_THAT(recevoir(autre), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{0.24609375f, 0.244140625f}));
  EXPECT_EQ(noyau().paquets(), 2u);
}

TEST_F(Reception, APacketWithoutSamplesStillCounts) {
  temps_essai = 1234.5;
  PaquetFactice p = essai::paquet(description(16000, 4, 32, FLOTTANTS_ENTRELACES), 1,
                                  std::vector<float>{1, 2, 3});
  EXPECT_THAT(recevoir(p), IsEmpty());
  EXPECT_EQ(noyau().tampon.taille(), 0u);
  EXPECT_EQ(noyau().paquets(), 1u);
  EXPECT_EQ(noyau().dernier_paquet.load(), 1234.5);
}

TEST_F(Reception, AFailedCopyLosesThePacketOnly) {
  PaquetFactice p = mono16k({1, 2});
  p.statut_copie = -12704;
  const std::string erreurs = recevoir(p);
  EXPECT_THAT(erreurs, HasSubstr("Trace"));
  EXPECT_THAT(erreurs, HasSubstr("ErreurExecution(\"CMBlockBufferCopyDataBytes : -12704\")"));
  EXPECT_TRUE(noyau().erreur_notee.load());
  EXPECT_EQ(noyau().tampon.taille(), 0u);
  EXPECT_EQ(noyau().paquets(), 0u);
  EXPECT_EQ(noyau().dernier_paquet.load(), 0.0);
  // It failed before the format was read, so the next packet reads it.
  EXPECT_FALSE(noyau().format.lire().has_value());

  PaquetFactice suivant =
      essai::paquet(description(16000, 2, 32, FLOTTANTS_ENTRELACES), 1, std::vector<float>{1, 2});
  EXPECT_THAT(recevoir(suivant), IsEmpty());
  EXPECT_EQ(pris(), std::vector<float>{1.5f});
  EXPECT_EQ(noyau().paquets(), 1u);
}

TEST_F(Reception, NothingEscapesNotEvenWhatIsNotAnException) {
  PaquetFactice p = mono16k({1, 2});
  p.copie_lance_un_entier = true;
  EXPECT_THAT(recevoir(p), HasSubstr("exception inconnue"));
  EXPECT_TRUE(noyau().erreur_notee.load());
  EXPECT_EQ(noyau().paquets(), 0u);
}

TEST_F(Reception, WithoutABindingThePacketFails) {
  lire_.lire_avec(nullptr);
  PaquetFactice p = mono16k({1, 2});
  const std::string erreurs = recevoir(p);
  EXPECT_THAT(erreurs, HasSubstr("Trace"));
  EXPECT_THAT(erreurs, HasSubstr("liaison CoreMedia"));
  EXPECT_EQ(p.copies, 0);
  EXPECT_EQ(noyau().paquets(), 0u);

  macos::ModulesCoreMedia incomplete = essai::liaison();
  incomplete.CMBlockBufferGetDataLength = nullptr;
  lire_.lire_avec(&incomplete);
  EXPECT_THAT(recevoir(p), IsEmpty());  // the first failure was already written
  EXPECT_EQ(noyau().paquets(), 0u);
}

TEST_F(Reception, AnUnreadableFormatTakesTheFallbackAndSaysSo) {
  // 4 frames, 8 floats: taken as two channels one after the other.
  PaquetFactice p = mono16k({0, 1, 2, 3, 10, 20, 30, 40});
  p.trames = 4;
  p.avec_description_format = false;
  const std::string erreurs = recevoir(p);
  EXPECT_THAT(erreurs, HasSubstr("Trace"));
  EXPECT_THAT(erreurs, HasSubstr("description de format"));
  EXPECT_EQ(pris(), (std::vector<float>{5, 10.5, 16, 21.5}));
  EXPECT_EQ(noyau().paquets(), 1u);
  ASSERT_TRUE(noyau().format.lire().has_value());
  EXPECT_EQ(noyau().format.lire()->taux, 16000.0);
  EXPECT_FALSE(noyau().format.lire()->entrelace);
  // The fallback is no packet failure.
  EXPECT_FALSE(noyau().erreur_notee.load());

  // After a failure has been written, a fallback still says why, once per stream.
  noyau().erreur_notee.store(true);
  redemarrer();
  PaquetFactice sans_flux = mono16k({1, 2});
  sans_flux.description.reset();
  EXPECT_THAT(recevoir(sans_flux), HasSubstr("Trace"));
  EXPECT_EQ(pris(), (std::vector<float>{1, 2}));
  PaquetFactice suivant = mono16k({3});
  suivant.description.reset();
  EXPECT_THAT(recevoir(suivant), IsEmpty());
  EXPECT_EQ(suivant.lectures_format, 0);
}

TEST_F(Reception, AnUnreadableTypeFailsTheWholeStreamSilently) {
  PaquetFactice p;
  p.trames = 2;
  p.octets.resize(6);
  p.description = description(16000, 1, 24, ENTIERS);
  EXPECT_THAT(recevoir(p), HasSubstr("ValeurInvalide(\"format audio inattendu : 24 bits\")"));
  ASSERT_TRUE(noyau().format.lire().has_value());
  EXPECT_EQ(noyau().format.lire()->bits, 24);

  temps_essai = 2000.0;
  for (int i = 0; i < 3; ++i) {
    PaquetFactice bon = mono16k({1, 2, 3});
    EXPECT_THAT(recevoir(bon), IsEmpty());
    EXPECT_EQ(bon.lectures_format, 0);
  }
  EXPECT_EQ(noyau().tampon.taille(), 0u);
  EXPECT_EQ(noyau().paquets(), 0u);
  EXPECT_EQ(noyau().dernier_paquet.load(), 0.0);

  // The next start reads the format again.
  redemarrer();
  PaquetFactice bon = mono16k({1, 2, 3});
  EXPECT_THAT(recevoir(bon), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(noyau().dernier_paquet.load(), 2000.0);
}

TEST_F(Reception, OnlyTheFirstFailureInTheRecordersLifeIsWritten) {
  // Stream 1: 4n + 2 bytes of 32-bit floats. Only that packet is lost.
  PaquetFactice tronque = mono16k({1, 2, 3});
  tronque.octets.resize(14);
  const std::string premiere = recevoir(tronque);
  EXPECT_THAT(premiere, HasSubstr("Trace"));
  EXPECT_THAT(premiere, HasSubstr("ValeurInvalide(\""));
  EXPECT_THAT(premiere, HasSubstr("14 octets"));
  PaquetFactice bon = mono16k({4, 5});
  EXPECT_THAT(recevoir(bon), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{4, 5}));

  // Stream 2: a failed copy, then an unreadable sample type.
  redemarrer();
  PaquetFactice copie_ratee = mono16k({1});
  copie_ratee.statut_copie = -1;
  EXPECT_THAT(recevoir(copie_ratee), IsEmpty());
  PaquetFactice huit_bits =
      essai::paquet(description(16000, 1, 8, 0), 4, std::vector<std::int16_t>{1, 2});
  EXPECT_THAT(recevoir(huit_bits), IsEmpty());
  EXPECT_EQ(noyau().format.lire()->bits, 8);

  // Stream 3: no binding.
  redemarrer();
  lire_.lire_avec(nullptr);
  PaquetFactice sans_liaison = mono16k({1});
  EXPECT_THAT(recevoir(sans_liaison), IsEmpty());

  EXPECT_TRUE(noyau().erreur_notee.load());
  EXPECT_EQ(noyau().paquets(), 1u);
}

TEST_F(Reception, EachPacketTakesTheLastWrittenResamplerOrReplacesAnotherFormat) {
  // Written between packets without a reset to empty: a packet in the held format uses the
  // resampler written last; a packet in another format replaces both.
  struct Etape {
    const char* nom;
    std::optional<double> taux_format;           // the held format, written when set
    std::optional<double> taux_reechantillonne;  // a resampler from this rate, when set
    double taux_paquet;
    std::vector<float> paquet;
    std::vector<float> attendu;
  };
  const std::vector<Etape> etapes = {
      {"premier paquet", std::nullopt, std::nullopt, 16000.0, {1, 2}, {1, 2}},
      {"reechantillonneur seul remplace", std::nullopt, 32000.0, 16000.0, {1, 3, 5, 7}, {2, 6}},
      {"format tenu remplace par un autre", 48000.0, std::nullopt, 16000.0, {5, 6}, {5, 6}},
      {"le flux passe a 32 kHz", std::nullopt, std::nullopt, 32000.0, {1, 3, 5, 7}, {2, 6}},
      {"a 48 kHz sous le meme format", std::nullopt, 48000.0, 32000.0, {3, 6, 9}, {6}},
  };
  for (const Etape& e : etapes) {
    SCOPED_TRACE(e.nom);
    if (e.taux_format) {
      FormatSon f;
      f.taux = *e.taux_format;
      noyau().format.ecrire(f);
    }
    if (e.taux_reechantillonne) {
      noyau().reechantillonneur.ecrire(
          std::make_shared<Reechantillonneur>(*e.taux_reechantillonne, 16000.0));
    }
    FormatSon format_paquet;
    format_paquet.taux = e.taux_paquet;
    const std::vector<std::byte> octets = essai::octets_le(e.paquet);
    EXPECT_TRUE(noyau().recevoir(std::span<const std::byte>(octets),
                                 static_cast<std::int64_t>(e.paquet.size()), format_paquet));
    EXPECT_EQ(pris(), e.attendu);
    EXPECT_EQ(noyau().format.lire(), format_paquet);
  }
  EXPECT_EQ(noyau().paquets(), etapes.size());
  EXPECT_FALSE(noyau().erreur_notee.load());
}

// A start forgets the format and its resampler while a stream's first packet writes them: the
// packet's resampler forgotten, its format written after. The next packet builds the resampler
// again rather than fail, and every one after it goes through.
TEST_F(Reception, AFormatLeftWithoutItsResamplerByAStartGetsOneAgain) {
  FormatSon f;
  f.taux = 16000;
  noyau().format.ecrire(f);
  noyau().reechantillonneur.ecrire(nullptr);
  const std::vector<std::byte> octets = essai::octets_le(std::vector<float>{1, 2});
  for (int paquet = 0; paquet < 2; ++paquet) {
    EXPECT_TRUE(noyau().recevoir(std::span<const std::byte>(octets), 2, f));
    EXPECT_EQ(pris(), (std::vector<float>{1, 2}));
  }
  EXPECT_EQ(noyau().paquets(), 2u);
  EXPECT_FALSE(noyau().erreur_notee.load());
}

TEST_F(Reception, WithoutAResamplerFailsBeforeDecoding) {
  // As after a resampler that could not be built: the format is held, the resampler absent.
  FormatSon f;
  f.taux = 16000;
  noyau().reechantillonneur_impossible.store(true);
  noyau().format.ecrire(f);
  lire_.format_lu(f);
  PaquetFactice tronque = mono16k({1, 2});
  tronque.octets.resize(7);
  const std::string erreurs = recevoir(tronque);
  EXPECT_THAT(erreurs, HasSubstr("rééchantillonneur"));
  EXPECT_THAT(erreurs, Not(HasSubstr("octets")));
  EXPECT_EQ(tronque.lectures_format, 0);
  EXPECT_EQ(noyau().paquets(), 0u);
}

TEST_F(Reception, ResamplesToTheRecordersRate) {
  const auto stereo48k = description(48000, 2, 32, FLOTTANTS_ENTRELACES);
  // Two frames: the resampler holds them back, yet the packet is handled.
  PaquetFactice debut = essai::paquet(stereo48k, 2, std::vector<float>{0, 2, 2, 4});
  EXPECT_THAT(recevoir(debut), IsEmpty());
  EXPECT_EQ(noyau().tampon.taille(), 0u);
  EXPECT_EQ(noyau().paquets(), 1u);
  EXPECT_EQ(noyau().dernier_paquet.load(), 1000.0);
  ASSERT_NE(noyau().reechantillonneur.lire(), nullptr);
  EXPECT_EQ(noyau().reechantillonneur.lire()->pas(), 3.0);

  // Frame means 1, 3 carried over, then 5, 7, 9, 11, 13: groups of three, one mean each.
  PaquetFactice suite =
      essai::paquet(stereo48k, 5, std::vector<float>{4, 6, 6, 8, 8, 10, 10, 12, 12, 14});
  EXPECT_THAT(recevoir(suite), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{3, 9}));
  EXPECT_EQ(noyau().paquets(), 2u);
}

TEST_F(Reception, InterpolatesARateThatIsNotAMultiple) {
  // Stereo 16-bit at 44.1 kHz: frame i holds 16·i on the left and 0 on the right, so the
  // frames' means are the ramp i / 4096, and output k, taken at input position k · 441 / 160,
  // is k · 441 / 655360 on the ramp. Blocks of 441 frames make 160 samples each, the grid
  // running on from one packet to the next.
  constexpr int PAQUETS = 3;
  constexpr int TRAMES = 441;
  std::vector<float> sortie;
  for (int k = 0; k < PAQUETS; ++k) {
    std::vector<std::int16_t> valeurs;
    for (int i = k * TRAMES; i < (k + 1) * TRAMES; ++i) {
      valeurs.push_back(static_cast<std::int16_t>(16 * i));
      valeurs.push_back(0);
    }
    PaquetFactice p = essai::paquet(description(44100, 2, 16, ENTIERS), TRAMES, valeurs);
    EXPECT_THAT(recevoir(p), IsEmpty());
    const std::vector<float> bloc = pris();
    EXPECT_EQ(bloc.size(), 160u) << "packet " << k;
    sortie.insert(sortie.end(), bloc.begin(), bloc.end());
  }
  ASSERT_EQ(sortie.size(), 480u);
  for (std::size_t k = 0; k < sortie.size(); ++k) {
    EXPECT_EQ(sortie[k], static_cast<float>(static_cast<double>(k) * 441.0 / 655360.0)) << k;
  }
  // Some by hand: 0; 5 · 2.75625 = 13.78125 → 13.78125 / 4096; 160 · 2.75625 = 441 (first of
  // the second packet) → 441 / 4096; 320 · 2.75625 = 882 → 882 / 4096.
  EXPECT_EQ(sortie[0], 0.0f);
  EXPECT_EQ(sortie[5], 0.00336456298828125f);
  EXPECT_EQ(sortie[160], 0.107666015625f);
  EXPECT_EQ(sortie[320], 0.21533203125f);
}

TEST_F(Reception, WithoutABuildableResamplerTheStreamFailsSilently) {
  PaquetFactice p = mono16k({1, 2});
  p.description->mSampleRate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THAT(recevoir(p), HasSubstr("ValeurInvalide(\""));
  ASSERT_TRUE(noyau().format.lire().has_value());
  EXPECT_TRUE(std::isnan(noyau().format.lire()->taux));
  EXPECT_EQ(noyau().reechantillonneur.lire(), nullptr);

  for (int i = 0; i < 2; ++i) {
    PaquetFactice bon = mono16k({1, 2});
    EXPECT_THAT(recevoir(bon), IsEmpty());
  }
  EXPECT_EQ(noyau().tampon.taille(), 0u);
  EXPECT_EQ(noyau().paquets(), 0u);

  redemarrer();
  PaquetFactice bon = mono16k({1, 2});
  EXPECT_THAT(recevoir(bon), IsEmpty());
  EXPECT_EQ(pris(), (std::vector<float>{1, 2}));
}

TEST_F(Reception, AZeroStreamRateFailsEveryPacket) {
  for (int i = 0; i < 3; ++i) {
    PaquetFactice p = mono16k({1, 2, 3});
    p.description->mSampleRate = 0.0;
    const std::string erreurs = recevoir(p);
    if (i == 0) {
      EXPECT_THAT(erreurs, HasSubstr("DivisionParZero(\""));
    } else {
      EXPECT_THAT(erreurs, IsEmpty());
    }
  }
  EXPECT_NE(noyau().reechantillonneur.lire(), nullptr);
  EXPECT_EQ(noyau().tampon.taille(), 0u);
  EXPECT_EQ(noyau().paquets(), 0u);
}

// The delivery queue's thread appends while the listener's thread takes.
TEST_F(Reception, DeliveryOnAnotherThread) {
  constexpr int PAQUETS = 50;
  constexpr int TRAMES = 160;
  std::thread livraison([&] {
    for (int k = 0; k < PAQUETS; ++k) {
      std::vector<float> valeurs(TRAMES);
      for (int i = 0; i < TRAMES; ++i) valeurs[i] = static_cast<float>(k * TRAMES + i);
      PaquetFactice p = mono16k(valeurs);
      lire_(noyau(), p);
    }
  });
  std::vector<float> recu;
  while (recu.size() < PAQUETS * TRAMES) {
    const Bloc b = noyau().tampon.prendre(PAQUETS * TRAMES - recu.size(), 5.0);
    if (b.empty()) break;
    recu.insert(recu.end(), b.begin(), b.end());
    (void)noyau().dernier_paquet.load();
  }
  livraison.join();
  ASSERT_EQ(recu.size(), static_cast<std::size_t>(PAQUETS * TRAMES));
  for (std::size_t i = 0; i < recu.size(); ++i) ASSERT_EQ(recu[i], static_cast<float>(i));
  EXPECT_EQ(noyau().paquets(), static_cast<std::uint64_t>(PAQUETS));
}

// The stream formats that reception meets, each as one 20 ms packet: the same values in
// every frame's channels, so that the mono sample is known.
struct FormatCourant {
  const char* nom;
  double taux;
  std::uint32_t canaux, bits, drapeaux;
};
const FormatCourant FORMATS_COURANTS[] = {
    {"16 kHz mono float", 16000, 1, 32, FLOTTANTS_ENTRELACES},
    {"48 kHz stereo float interleaved", 48000, 2, 32, FLOTTANTS_ENTRELACES},
    {"48 kHz stereo float planar", 48000, 2, 32, FLOTTANTS_ENTRELACES | 32},
    {"44.1 kHz stereo 16-bit", 44100, 2, 16, ENTIERS},
};

PaquetFactice paquet_constant(const FormatCourant& f, float valeur) {
  const auto trames = static_cast<CMItemCount>(f.taux / 50);
  const std::size_t n = static_cast<std::size_t>(trames) * f.canaux;
  const auto d = description(f.taux, f.canaux, f.bits, f.drapeaux);
  if (f.bits == 16) {
    return essai::paquet(d, trames,
                         std::vector<std::int16_t>(n, static_cast<std::int16_t>(valeur * 32768)));
  }
  return essai::paquet(d, trames, std::vector<float>(n, valeur));
}

// Once a stream's first packets have sized the buffers, a packet costs no heap allocation,
// and its samples still arrive whole.
TEST_F(Reception, AnEstablishedStreamAllocatesNothingPerPacket) {
  for (const FormatCourant& f : FORMATS_COURANTS) {
    SCOPED_TRACE(f.nom);
    redemarrer();
    PaquetFactice p = paquet_constant(f, 0.25f);
    std::size_t recus = 0;
    const auto un_paquet = [&] {
      lire_(noyau(), p);
      const Bloc b = noyau().tampon.prendre(1 << 20, 0.0);
      for (std::size_t i = 0; i < b.size(); ++i) recus += b[i] == 0.25f;
    };
    for (int i = 0; i < 5; ++i) un_paquet();
    const unsigned long avant = essai::allocations_faites;
    recus = 0;
    for (int i = 0; i < 50; ++i) un_paquet();
    EXPECT_EQ(essai::allocations_faites - avant, 0u);
    EXPECT_FALSE(noyau().erreur_notee.load());
    // 50 packets of 20 ms at 16 kHz, give or take what the resampler carries over.
    EXPECT_NEAR(static_cast<double>(recus), 16000.0, 2.0);
  }
}

// A later packet whose copy fails is lost alone, whichever way its samples would have gone,
// and the block it was to fill goes back for the next one.
TEST_F(Reception, AFailedCopyMidStreamLeavesNothing) {
  for (const FormatCourant& f : FORMATS_COURANTS) {
    SCOPED_TRACE(f.nom);
    redemarrer();
    const std::uint64_t avant = noyau().paquets();
    PaquetFactice bon = paquet_constant(f, 0.5f);
    lire_(noyau(), bon);
    const Bloc premier = noyau().tampon.prendre(1 << 20, 0.0);
    PaquetFactice rate = paquet_constant(f, 0.75f);
    rate.statut_copie = -12704;
    recevoir(rate);
    EXPECT_EQ(noyau().tampon.taille(), 0u);
    EXPECT_EQ(noyau().paquets() - avant, 1u);
    PaquetFactice apres = paquet_constant(f, -0.5f);
    lire_(noyau(), apres);
    const Bloc b = noyau().tampon.prendre(1 << 20, 0.0);
    EXPECT_EQ(noyau().paquets() - avant, 2u);
    ASSERT_GT(b.size(), 300u);
    // The resampler's carried samples come first; the rest is the new packet alone.
    EXPECT_EQ(b[b.size() - 1], -0.5f);
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_NE(b[i], 0.75f) << i;
    // The block taken before still holds its own samples.
    for (std::size_t i = 0; i < premier.size(); ++i) ASSERT_EQ(premier[i], 0.5f) << i;
  }
}

}  // namespace
}  // namespace capture_mac
