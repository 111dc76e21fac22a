#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/paquets.hpp"
#include "outils_test.hpp"
#include "tests/kit/echec.hpp"
#include "tests/kit/octets.hpp"

namespace capture_mac {
namespace {

using essai::echec;
using essai::octets_le;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The rate is fixed at 16000 because the en_mono tests state no expectation about it;
// format_attendu overwrites it where it matters. Channels and bits share one type, as do the two
// flags, so swapped arguments compile silently.
FormatSon format_son(std::int64_t canaux, std::int64_t bits, bool flottant, bool entrelace) {
  FormatSon f;
  f.taux = 16000.0;
  f.canaux = canaux;
  f.bits = bits;
  f.flottant = flottant;
  f.entrelace = entrelace;
  return f;
}

// Copies the block into a plain vector so that EXPECT_EQ can compare size and values in one go.
// That comparison uses float ==, under which 0.0 equals -0.0 and NaN equals nothing, so tests that
// care about those compare bit patterns instead.
std::vector<float> mono(const std::vector<std::byte>& octets, std::int64_t n, const FormatSon& f) {
  const Bloc b = en_mono(octets, n, f);
  return {b.begin(), b.end()};
}

// Each value is expected to be in 0..255: the cast keeps just the low eight bits.
std::vector<std::byte> octets(std::initializer_list<unsigned> valeurs) {
  std::vector<std::byte> r;
  for (unsigned v : valeurs) r.push_back(static_cast<std::byte>(v));
  return r;
}

// --- en_mono: the sample types ---------------------------------------------------------------

struct CasType {
  // Becomes the suffix of the generated test name, so it must be unique within its suite and hold
  // letters, digits and underscores only.
  const char* nom;
  FormatSon format;
  std::vector<std::byte> octets;
  std::vector<float> attendu;
};

class ToMonoTypes : public ::testing::TestWithParam<CasType> {};

TEST_P(ToMonoTypes, DecodesEachTypeLittleEndian) {
  const CasType& c = GetParam();
  EXPECT_EQ(mono(c.octets, 100, c.format), c.attendu);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ToMonoTypes,
    ::testing::Values(
        // Bytes written out by hand, so that the byte order is the one of the data.
        CasType{"float32_bytes",
                format_son(1, 32, true, true),
                octets({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0xC0, 0xBF}),
                {1.0f, -1.5f}},
        CasType{"float64_bytes",
                format_son(1, 64, true, true),
                octets({0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0xC0}),
                {1.0f, -2.5f}},
        CasType{"int16_bytes",
                format_son(1, 16, false, true),
                octets({0x00, 0x80, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0xC0}),
                {-1.0f, 0.999969482421875f, 1.0f / 32768.0f, -0.5f}},
        CasType{"int32_bytes",
                format_son(1, 32, false, true),
                octets({0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x40}),
                {-1.0f, 1.0f, 0.5f}},
        // Extremes.
        CasType{"float32_as_they_are",
                format_son(1, 32, true, true),
                octets_le<float>({0.1f, -3.5f, 1e-40f, FLT_MAX, -FLT_MAX}),
                {0.1f, -3.5f, 1e-40f, FLT_MAX, -FLT_MAX}},
        CasType{"float64_rounded_at_the_end",
                format_son(1, 64, true, true),
                octets_le<double>({0.1, 1.0 / 3.0, 1e300}),
                {0.1f, 1.0f / 3.0f, std::numeric_limits<float>::infinity()}},
        CasType{"int16_extremes",
                format_son(1, 16, false, true),
                octets_le<std::int16_t>({-32768, 32767}),
                {-1.0f, 0.999969482421875f}},
        CasType{"float16_read_as_int16",
                format_son(1, 16, true, true),
                octets_le<std::int16_t>({-32768, 32767, 16384}),
                {-1.0f, 0.999969482421875f, 0.5f}},
        // 2147483647 / 2^31 = 0.9999999995343387 in 64 bits, exactly 1.0 once in 32 bits.
        CasType{"int32_extremes",
                format_son(1, 32, false, true),
                octets_le<std::int32_t>({std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max()}),
                {-1.0f, 1.0f}}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST(ToMono, RefusesTheTypesItCannotRead) {
  struct Cas {
    std::int64_t bits;
    bool flottant;
  };
  for (const Cas c : {Cas{24, true}, Cas{24, false}, Cas{8, false}, Cas{8, true}, Cas{64, false},
                      Cas{12, false}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, flottant " << c.flottant);
    // Whatever the bytes: the type is refused before they are looked at.
    for (std::size_t taille : {0u, 5u, 24u}) {
      EXPECT_EQ(echec([&] {
                  en_mono(std::vector<std::byte>(taille), 4,
                          format_son(1, c.bits, c.flottant, true));
                }),
                "ValeurInvalide: format audio inattendu : " + std::to_string(c.bits) + " bits");
    }
  }
}

TEST(ToMono, RefusesAByteCountThatIsNotWholeSamples) {
  struct Cas {
    FormatSon format;
    std::size_t taille;
  };
  const std::int64_t n = 3;
  for (const Cas& c :
       {Cas{format_son(1, 32, true, true), 4 * n + 2},
        Cas{format_son(2, 32, true, false), 4 * n + 1}, Cas{format_son(1, 64, true, true), 12},
        Cas{format_son(2, 16, false, true), 7}, Cas{format_son(1, 32, false, true), 6}}) {
    SCOPED_TRACE(testing::Message() << c.format.bits << " bits, " << c.taille << " octets");
    const std::string message =
        echec([&] { en_mono(std::vector<std::byte>(c.taille), n, c.format); });
    EXPECT_THAT(message, HasSubstr("ValeurInvalide: "));
    EXPECT_THAT(message, HasSubstr(std::to_string(c.taille) + " octets"));
  }
}

// --- en_mono: channel layouts ----------------------------------------------------------------

struct CasDisposition {
  const char* nom;
  std::int64_t canaux;
  bool entrelace;
  // An upper bound on the frames wanted. The result is shorter when the values run out first.
  std::int64_t n;
  std::vector<float> valeurs;
  std::vector<float> attendu;
};

class ToMonoLayouts : public ::testing::TestWithParam<CasDisposition> {};

TEST_P(ToMonoLayouts, AveragesTheChannelsOfEachFrame) {
  const CasDisposition& c = GetParam();
  EXPECT_EQ(mono(octets_le(c.valeurs), c.n, format_son(c.canaux, 32, true, c.entrelace)),
            c.attendu);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToMonoLayouts,
    ::testing::Values(
        CasDisposition{"interleaved", 2, true, 3, {1, 3, 5, 7, -2, -4}, {2, 6, -3}},
        CasDisposition{"interleaved_partial_frame_left_out", 2, true, 10, {1, 3, 5, 7, 9}, {2, 6}},
        CasDisposition{"interleaved_smaller_n", 2, true, 2, {1, 3, 5, 7, 9, 11}, {2, 6}},
        CasDisposition{"interleaved_three_channels", 3, true, 2, {3, 6, 9, 1, 1, 1, 5}, {6, 1}},
        // Two channels, n = 3 frames, 2n + 2 = 8 values: each run holds 4, so the second
        // run begins at value 4, not at value n.
        CasDisposition{
            "planar_2n_plus_2", 2, false, 3, {0, 1, 2, 3, 10, 20, 30, 40}, {5, 10.5, 16}},
        CasDisposition{"planar_rest_left_out", 3, false, 5, {1, 2, 4, 8, 16, 32, 99}, {7, 14}},
        CasDisposition{"planar_smaller_n", 2, false, 2, {1, 2, 3, 4, 10, 20, 30, 40}, {5.5, 11}},
        CasDisposition{"mono_larger_n", 1, true, 100, {1, 2, 3}, {1, 2, 3}},
        CasDisposition{"mono_smaller_n", 1, false, 2, {1, 2, 3}, {1, 2}},
        CasDisposition{"zero_channels_as_one", 0, true, 5, {1, 2}, {1, 2}},
        CasDisposition{"fewer_values_than_channels_interleaved", 4, true, 10, {1, 2, 3}, {}},
        CasDisposition{"fewer_values_than_channels_planar", 4, false, 10, {1, 2, 3}, {}},
        CasDisposition{"no_value", 2, true, 10, {}, {}},
        CasDisposition{"no_frame", 2, false, 0, {1, 2, 3, 4}, {}}),
    [](const auto& info) { return std::string(info.param.nom); });

// The mean of one frame is summed in channel order in the precision of the sample type. The
// frame (0.5, 2^-25, 2^-25) tells the precisions and the orders apart: in 32 bits, 0.5 + 2^-25
// is a tie that goes back to 0.5, so the mean is 0.5f / 3; in 64 bits the sum is
// 0.5 + 2^-24 and the mean is 2796203 / 2^24, exactly a 32-bit float.
TEST(ToMono, AveragesInTheTypesPrecision) {
  const float petit = std::ldexp(1.0f, -25);
  const float en_32_bits = 0.5f / 3.0f;
  const float en_64_bits = 2796203.0f / 16777216.0f;
  ASSERT_NE(en_32_bits, en_64_bits);

  for (bool entrelace : {true, false}) {
    SCOPED_TRACE(entrelace ? "entrelace" : "voies separees");
    // One frame; channel after channel with one value per run is the same byte sequence.
    EXPECT_EQ(mono(octets_le<float>({0.5f, petit, petit}), 1, format_son(3, 32, true, entrelace)),
              std::vector<float>{en_32_bits});
    EXPECT_EQ(mono(octets_le<double>({0.5, petit, petit}), 1, format_son(3, 64, true, entrelace)),
              std::vector<float>{en_64_bits});
    // 2^30 / 2^31 = 0.5 and 64 / 2^31 = 2^-25.
    EXPECT_EQ(
        mono(octets_le<std::int32_t>({1 << 30, 64, 64}), 1, format_son(3, 32, false, entrelace)),
        std::vector<float>{en_64_bits});
  }
  // Channel order: the small values first would sum exactly to 0.5 + 2^-24.
  EXPECT_EQ(mono(octets_le<float>({petit, petit, 0.5f}), 1, format_son(3, 32, true, true)),
            std::vector<float>{en_64_bits});
}

// A random float, the awkward ones among them one time in two: NaN, infinities, signed zeros,
// subnormals, and the largest, whose sums overflow.
float flottant_difficile(std::mt19937& alea) {
  constexpr float speciaux[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                0.0f,
                                -0.0f,
                                std::numeric_limits<float>::denorm_min(),
                                -FLT_MIN,
                                FLT_MAX,
                                -FLT_MAX};
  const unsigned tirage = alea() % 16;
  if (tirage < std::size(speciaux)) return speciaux[tirage];
  return std::uniform_real_distribution<float>(-1.5f, 1.5f)(alea);
}

std::uint32_t bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Integer samples are summed as integers and scaled once. Against the formula taken value by
// value in 64-bit float, the results must match to the bit: every 16-bit value against a
// sample of partners (every 1024th value, both ends, and a few odd ones), in both layouts, for
// channel counts whose division is not exact and those the vector loops take. The counts of 4
// to 8 channels at every width, with every 8th partner: the sums their packets reach still
// make one run without gaps; the others once, at the widest.
TEST(ToMono, SixteenBitIntegersGiveTheSameBitsAsTheDoubleFormula) {
  std::vector<std::int16_t> partenaires;
  for (int b = -32768; b <= 32767; b += 1024) partenaires.push_back(static_cast<std::int16_t>(b));
  for (int b : {32767, -1, 1, 0x5555, -0x2AAB}) partenaires.push_back(static_cast<std::int16_t>(b));
  for (const auto largeur : test::largeurs_disponibles()) {
    const test::LargeurPlafonnee plafond(largeur);
    for (const std::int64_t canaux : {1, 2, 3, 4, 6, 8}) {
      if (canaux < 4 && largeur != largeur_disponible()) continue;
      for (const bool entrelace : {true, false}) {
        SCOPED_TRACE(testing::Message() << "largeur " << static_cast<int>(largeur) << ", " << canaux
                                        << (entrelace ? " voies entrelacees" : " voies separees"));
        const FormatSon f = format_son(canaux, 16, false, entrelace);
        std::size_t differences = 0;
        // One packet per partner: 65536 frames, the first channel running through every value,
        // the others holding the partner (the last one its negation, to reach every sign).
        const std::size_t pas = canaux == 1   ? partenaires.size()
                                : canaux == 2 ? 1
                                : canaux == 3 ? 4
                                              : 8;
        for (std::size_t j = 0; j < partenaires.size(); j += pas) {
          const std::int16_t b = partenaires[j];
          const std::size_t trames = 65536;
          const auto c = static_cast<std::size_t>(canaux);
          std::vector<std::int16_t> valeurs(trames * c);
          const auto valeur = [&](std::size_t i, std::size_t k) -> std::int16_t {
            if (k == 0) return static_cast<std::int16_t>(static_cast<int>(i) - 32768);
            if (k + 1 == c && c > 2) return static_cast<std::int16_t>(-(b + 1));
            return b;
          };
          for (std::size_t i = 0; i < trames; ++i) {
            for (std::size_t k = 0; k < c; ++k) {
              valeurs[entrelace ? i * c + k : k * trames + i] = valeur(i, k);
            }
          }
          const std::vector<float> obtenu =
              mono(octets_le(valeurs), static_cast<std::int64_t>(trames), f);
          ASSERT_EQ(obtenu.size(), trames);
          for (std::size_t i = 0; i < trames; ++i) {
            double somme = static_cast<double>(valeur(i, 0)) / 32768.0;
            for (std::size_t k = 1; k < c; ++k)
              somme += static_cast<double>(valeur(i, k)) / 32768.0;
            const float attendu = static_cast<float>(somme / static_cast<double>(c));
            if (bits(obtenu[i]) != bits(attendu)) {
              if (++differences <= 5) {
                ADD_FAILURE() << "frame " << i << " partner " << b << ": " << obtenu[i] << " vs "
                              << attendu;
              }
            }
          }
        }
        EXPECT_EQ(differences, 0u);
      }
    }
  }
}

// The stereo mix-down's vector loops, at every width the processor offers, against the mean
// taken frame by frame: random samples with the awkward floats among them (NaN, infinities,
// signed zeros, subnormals, sums that overflow), and frame counts that leave every remainder
// to the narrower loops.
TEST(ToMono, StereoVectorLoopsGiveTheBitsOfTheAverage) {
  std::mt19937 alea(20261217);
  const auto flottant = [&] { return flottant_difficile(alea); };
  for (const auto largeur : test::largeurs_disponibles()) {
    const test::LargeurPlafonnee plafond(largeur);
    for (const bool entier : {true, false}) {
      for (const bool entrelace : {true, false}) {
        for (const std::size_t trames : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 882u, 1025u}) {
          SCOPED_TRACE(testing::Message()
                       << "largeur " << static_cast<int>(largeur) << (entier ? " int16" : " f32")
                       << (entrelace ? " entrelacees " : " separees ") << trames << " trames");
          std::vector<float> attendu(trames);
          std::vector<std::byte> donnees;
          if (entier) {
            std::vector<std::int16_t> valeurs(2 * trames);
            for (std::size_t i = 0; i < trames; ++i) {
              const auto x = static_cast<std::int16_t>(alea());
              const auto y = static_cast<std::int16_t>(alea());
              valeurs[entrelace ? 2 * i : i] = x;
              valeurs[entrelace ? 2 * i + 1 : trames + i] = y;
              attendu[i] = static_cast<float>((x / 32768.0 + y / 32768.0) / 2.0);
            }
            donnees = octets_le(valeurs);
          } else {
            std::vector<float> valeurs(2 * trames);
            for (std::size_t i = 0; i < trames; ++i) {
              const float x = flottant(), y = flottant();
              valeurs[entrelace ? 2 * i : i] = x;
              valeurs[entrelace ? 2 * i + 1 : trames + i] = y;
              attendu[i] = (x + y) / 2.0f;
            }
            donnees = octets_le(valeurs);
          }
          const std::vector<float> obtenu =
              mono(donnees, static_cast<std::int64_t>(trames),
                   format_son(2, entier ? 16 : 32, !entier, entrelace));
          ASSERT_EQ(obtenu.size(), trames);
          // NaNs are compared as NaNs: their payload is not part of the contract.
          const auto meme = [&](std::size_t i) {
            return std::isnan(attendu[i]) ? std::isnan(obtenu[i])
                                          : bits(obtenu[i]) == bits(attendu[i]);
          };
          std::size_t i = 0;
          while (i < trames && meme(i)) ++i;
          if (i < trames)
            ADD_FAILURE() << "frame " << i << ": " << obtenu[i] << " vs " << attendu[i];
        }
      }
    }
  }
}

// Every channel count, every width the processor offers, both layouts, against the mean
// written plainly: 32-bit floats summed in channel order in float and divided by the count in
// float; 16-bit integers through the formula in 64-bit float. Random samples, awkward floats
// among them; frame counts that leave every remainder to the narrower loops; fewer frames asked
// for than the channels hold; and, where the format allows it, the means written over their
// own bytes.
TEST(ToMono, EveryChannelCountGivesTheBitsOfThePlainMean) {
  struct Cas {
    bool entier;
    bool entrelace;
    bool sur_place;
  };
  const Cas tous[] = {{false, true, false}, {false, false, false}, {false, true, true},
                      {false, false, true}, {true, true, false},   {true, false, false},
                      {true, true, true}};
  std::mt19937 alea(20261231);
  for (const auto largeur : test::largeurs_disponibles()) {
    const test::LargeurPlafonnee plafond(largeur);
    for (const Cas& cas : tous) {
      for (std::size_t c = 1; c <= 8; ++c) {
        const FormatSon f = format_son(static_cast<std::int64_t>(c), cas.entier ? 16 : 32,
                                       !cas.entier, cas.entrelace);
        if (cas.sur_place && !sur_place(f)) continue;
        for (const std::size_t trames :
             {1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 65u, 960u, 1025u}) {
          for (const std::size_t demandees : {trames, trames / 2 + 1}) {
            SCOPED_TRACE(testing::Message()
                         << "largeur " << static_cast<int>(largeur)
                         << (cas.entier ? " int16 " : " f32 ") << c
                         << (cas.entrelace ? " voies entrelacees " : " voies separees ") << trames
                         << " trames, " << demandees << " demandees"
                         << (cas.sur_place ? ", sur place" : ""));
            // Sample k of frame i, wherever the layout puts it.
            const auto place = [&](std::size_t i, std::size_t k) {
              return cas.entrelace ? i * c + k : k * trames + i;
            };
            std::vector<float> attendu(demandees);
            std::vector<std::byte> donnees;
            if (cas.entier) {
              std::vector<std::int16_t> valeurs(trames * c);
              for (auto& v : valeurs) v = static_cast<std::int16_t>(alea());
              for (std::size_t i = 0; i < demandees; ++i) {
                double somme = valeurs[place(i, 0)] / 32768.0;
                for (std::size_t k = 1; k < c; ++k) somme += valeurs[place(i, k)] / 32768.0;
                attendu[i] = static_cast<float>(somme / static_cast<double>(c));
              }
              donnees = octets_le(valeurs);
            } else {
              std::vector<float> valeurs(trames * c);
              for (auto& v : valeurs) v = flottant_difficile(alea);
              for (std::size_t i = 0; i < demandees; ++i) {
                float somme = valeurs[place(i, 0)];
                for (std::size_t k = 1; k < c; ++k) somme += valeurs[place(i, k)];
                attendu[i] = somme / static_cast<float>(c);
              }
              donnees = octets_le(valeurs);
            }
            const auto n = static_cast<std::int64_t>(demandees);
            std::vector<float> obtenu;
            if (cas.sur_place) {
              // Floats' room, so that the means may be written where the bytes are.
              std::vector<float> tampon((donnees.size() + 3) / 4);
              std::memcpy(tampon.data(), donnees.data(), donnees.size());
              const std::span<const std::byte> vue(
                  reinterpret_cast<const std::byte*>(tampon.data()), donnees.size());
              tampon.resize(en_mono(vue, n, f, tampon.data()));
              obtenu = tampon;
            } else {
              obtenu = mono(donnees, n, f);
            }
            ASSERT_EQ(obtenu.size(), demandees);
            // NaNs are compared as NaNs: their payload is not part of the contract.
            std::size_t i = 0;
            while (i < demandees &&
                   (std::isnan(attendu[i]) ? std::isnan(obtenu[i])
                                           : bits(obtenu[i]) == bits(attendu[i]))) {
              ++i;
            }
            if (i < demandees) {
              ADD_FAILURE() << "frame " << i << ": " << obtenu[i] << " vs " << attendu[i];
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace capture_mac
