// Packets that a platform hands over in memory take the same path to the queue as CoreMedia
// packets, whose bytes reception copies out: the same bits, the same bookkeeping.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/horloge.hpp"
#include "tests/capture/allocations_test.hpp"
#include "tests/kit/coremedia_factice.hpp"

namespace capture_mac {
namespace {

std::atomic<double> temps_essai{0.0};
double horloge_essai() {
  return temps_essai.load();
}

struct Cas {
  const char* nom;
  double taux;
  std::uint32_t canaux, bits, drapeaux;
};

constexpr std::uint32_t FLOTTANTS = 9;  // float, packed
constexpr std::uint32_t ENTIERS = 12;   // signed integer, packed
constexpr std::uint32_t SEPAREES = 32;  // channel after channel

const Cas CAS[] = {
    {"mono_16k_float", 16000, 1, 32, FLOTTANTS},
    {"stereo_48k_float_interleaved", 48000, 2, 32, FLOTTANTS},
    {"stereo_48k_float_planar", 48000, 2, 32, FLOTTANTS | SEPAREES},
    {"stereo_44k1_int16", 44100, 2, 16, ENTIERS},
    {"mono_24k_float", 24000, 1, 32, FLOTTANTS},
    // Less usual: the CoreMedia path mixes these down over their copied bytes where it can, the
    // neutral one beside them.
    {"stereo_44k1_int16_planar", 44100, 2, 16, ENTIERS | SEPAREES},
    {"mono_8k_int16", 8000, 1, 16, ENTIERS},
    {"six_channels_96k_int16", 96000, 6, 16, ENTIERS},
    {"three_channels_22k05_int32_planar", 22050, 3, 32, ENTIERS | SEPAREES},
    {"mono_32k_float_64", 32000, 1, 64, FLOTTANTS},
    // 16 bits flagged as float are decoded as integers: never in place when mono.
    {"mono_8k_16_bits_flagged_float", 8000, 1, 16, FLOTTANTS},
};

FormatSon format_de(const Cas& c) {
  FormatSon f;
  f.taux = c.taux;
  f.canaux = c.canaux;
  f.bits = c.bits;
  f.flottant = (c.drapeaux & 1) != 0;
  f.entrelace = (c.drapeaux & SEPAREES) == 0;
  return f;
}

essai::PaquetFactice paquet_aleatoire(const Cas& c, CMItemCount trames, std::mt19937& alea) {
  const std::size_t n = static_cast<std::size_t>(trames) * c.canaux;
  const auto d = essai::description(c.taux, c.canaux, c.bits, c.drapeaux);
  if (c.bits == 16) {
    std::uniform_int_distribution<int> v(-32768, 32767);
    std::vector<std::int16_t> valeurs(n);
    for (auto& x : valeurs) x = static_cast<std::int16_t>(v(alea));
    return essai::paquet(d, trames, valeurs);
  }
  if (c.bits == 64) {
    std::uniform_real_distribution<double> v(-1.0, 1.0);
    std::vector<double> valeurs(n);
    for (auto& x : valeurs) x = v(alea);
    return essai::paquet(d, trames, valeurs);
  }
  if ((c.drapeaux & 1) == 0) {
    std::vector<std::int32_t> valeurs(n);
    for (auto& x : valeurs) x = static_cast<std::int32_t>(alea());
    return essai::paquet(d, trames, valeurs);
  }
  std::uniform_real_distribution<float> v(-1.0f, 1.0f);
  std::vector<float> valeurs(n);
  for (auto& x : valeurs) x = v(alea);
  return essai::paquet(d, trames, valeurs);
}

std::vector<std::uint32_t> bits_de(const Bloc& b) {
  std::vector<std::uint32_t> r(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    const float v = b[i];
    std::memcpy(&r[i], &v, sizeof v);
  }
  return r;
}

class InMemoryReception : public ::testing::TestWithParam<Cas> {
 protected:
  void SetUp() override {
    precedente_ = horloge::remplacer(&horloge_essai);
    temps_essai = 50.0;
  }
  void TearDown() override { horloge::remplacer(precedente_); }

  Enregistreur a_;  // through CoreMedia
  essai::LecteurFactice lire_a_;
  Enregistreur b_;  // bytes in memory
  horloge::Source precedente_ = nullptr;
};

// Uneven packet lengths carry the resampler's state from packet to packet: both paths must
// give the same bits all along, and the second path must not allocate once running.
TEST_P(InMemoryReception, GivesTheSameBitsAsTheCoreMediaPath) {
  const Cas& c = GetParam();
  const FormatSon f = format_de(c);
  std::mt19937 alea(1234);
  const CMItemCount longueurs[] = {441, 17, 960, 1, 480, 333, 882, 960, 960, 960};
  Noyau& a = a_.noyau();
  Noyau& b = b_.noyau();
  unsigned long allocations = 0;
  for (std::size_t i = 0; i < std::size(longueurs); ++i) {
    SCOPED_TRACE("paquet " + std::to_string(i));
    essai::PaquetFactice p = paquet_aleatoire(c, longueurs[i], alea);
    lire_a_(a, p);
    const unsigned long avant = essai::allocations_faites;
    b.recevoir(std::span<const std::byte>(p.octets), p.trames, f);
    if (i >= 7) allocations += essai::allocations_faites - avant;
    EXPECT_EQ(bits_de(b.tampon.prendre(1 << 20, 0.0)), bits_de(a.tampon.prendre(1 << 20, 0.0)));
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(b.paquets(), a.paquets());
  EXPECT_EQ(b.paquets(), std::size(longueurs));
  EXPECT_EQ(b.format.lire(), a.format.lire());
  EXPECT_EQ(b.dernier_paquet.load(), 50.0);
  EXPECT_FALSE(b.erreur_notee.load());
}

INSTANTIATE_TEST_SUITE_P(Formats, InMemoryReception, ::testing::ValuesIn(CAS),
                         [](const auto& i) { return std::string(i.param.nom); });

// What one recorder goes through, packet after packet.
TEST(NeutralReceptionSteps, FormatChangeFailuresAndTheEndOfAFailureRun) {
  const horloge::Source precedente = horloge::remplacer(&horloge_essai);
  temps_essai = 10.0;
  Enregistreur e;
  Noyau& n = e.noyau();
  FormatSon f48 = format_de(CAS[1]);
  f48.canaux = 1;
  const FormatSon f16 = format_de(CAS[0]);
  const std::vector<float> rampe = {0.5f, -0.25f, 0.125f, 1.0f, -1.0f, 0.0f};
  const auto octets = [](const std::vector<float>& v) { return essai::octets_le(v); };

  struct Etape {
    const char* nom;
    std::vector<std::byte> octets;
    std::int64_t trames;
    FormatSon format;
    std::uint64_t paquets;      // counted after the step
    bool en_echec;              // a failure run under way after the step
    bool trace;                 // the step wrote a trace
    double pas;                 // the resampler's step after the step
    std::size_t taille;         // samples in the queue after the step
    std::vector<float> sortie;  // those samples, when they are known exactly
  };
  const std::vector<Etape> etapes = {
      {"48 kHz: a resampler from 48 kHz", octets(rampe), 6, f48, 1, false, false, 3.0, 2, {}},
      {"16 kHz: the format changes, samples pass as they are", octets(rampe), 6, f16, 2, false,
       false, 1.0, 6, rampe},
      {"no frame: ignored", octets(rampe), 0, f16, 2, false, false, 1.0, 0, {}},
      {"a byte count that is not whole samples fails",
       {std::byte{1}, std::byte{2}},
       1,
       f16,
       2,
       true,
       true,
       1.0,
       0,
       {}},
      {"a second failure writes nothing more", {std::byte{1}}, 1, f16, 2, true, false, 1.0, 0, {}},
      {"a handled packet ends the run", octets({0.75f}), 1, f16, 3, false, false, 1.0, 1, {0.75f}},
  };
  for (const Etape& x : etapes) {
    SCOPED_TRACE(x.nom);
    testing::internal::CaptureStderr();
    n.recevoir(std::span<const std::byte>(x.octets), x.trames, x.format);
    const std::string ecrit = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n.paquets(), x.paquets);
    EXPECT_EQ(!std::isnan(n.paquets_en_echec_depuis.load()), x.en_echec);
    EXPECT_EQ(!ecrit.empty(), x.trace) << ecrit;
    EXPECT_EQ(n.format.lire(), x.paquets == 1 ? f48 : f16);
    ASSERT_NE(n.reechantillonneur.lire(), nullptr);
    EXPECT_DOUBLE_EQ(n.reechantillonneur.lire()->pas(), x.pas);
    const Bloc pris = n.tampon.prendre(1 << 20, 0.0);
    EXPECT_EQ(pris.size(), x.taille);
    if (!x.sortie.empty()) {
      EXPECT_EQ(std::vector<float>(pris.begin(), pris.end()), x.sortie);
    }
  }
  horloge::remplacer(precedente);
}

}  // namespace
}  // namespace capture_mac
