#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/reechantillonneur.hpp"

namespace capture_mac {
namespace {

std::vector<float> signal_aleatoire(std::size_t n, std::uint32_t graine) {
  std::mt19937 generateur(graine);
  std::uniform_real_distribution<float> loi(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = loi(generateur);
  return v;
}

std::vector<float> en_vecteur(const Bloc& b) {
  return {b.begin(), b.end()};
}

// Bit patterns, so that -0.0 and 0.0 differ and a comparison is exact.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> b(v.size());
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

// Means of the complete groups of r samples, each group added left to right in 32-bit float.
std::vector<float> moyennes_reference(std::span<const float> y, std::size_t r) {
  std::vector<float> m;
  for (std::size_t debut = 0; debut + r <= y.size(); debut += r) {
    float somme = y[debut];
    for (std::size_t i = 1; i < r; ++i) somme = somme + y[debut + i];
    m.push_back(somme / static_cast<float>(r));
  }
  return m;
}

// Difference, product, sum, each rounded in 64-bit float (volatile keeps the compiler from
// fusing the product and the sum), then rounded to 32 bits.
float interpoler(float a, float b, double fraction) {
  volatile double ecart = static_cast<double>(b) - static_cast<double>(a);
  volatile double produit = ecart * fraction;
  volatile double somme = produit + static_cast<double>(a);
  return static_cast<float>(somme);
}

// What a first call (nothing carried) gives: positions i·pas strictly below the last index.
std::vector<float> premier_appel_reference(std::span<const float> y, double pas) {
  std::vector<float> sortie;
  const double fin = static_cast<double>(y.size() - 1);
  for (std::size_t i = 0;; ++i) {
    const double p = static_cast<double>(i) * pas;
    if (!(p < fin)) break;
    const double j = std::floor(p);
    const auto ij = static_cast<std::size_t>(j);
    sortie.push_back(p == j ? y[ij] : interpoler(y[ij], y[ij + 1], p - j));
  }
  return sortie;
}

// The continuous grid n·pas over the whole signal, for comparisons within a tolerance.
std::vector<double> grille_reference(std::span<const float> y, double pas) {
  std::vector<double> sortie;
  const double fin = static_cast<double>(y.size() - 1);
  for (std::size_t n = 0; static_cast<double>(n) * pas < fin; ++n) {
    const double t = static_cast<double>(n) * pas;
    const double j = std::floor(t);
    const auto ij = static_cast<std::size_t>(j);
    sortie.push_back(y[ij] + (static_cast<double>(y[ij + 1]) - y[ij]) * (t - j));
  }
  return sortie;
}

// Feeds `entree` cut into blocks of the given sizes; records what each call gives and leaves.
struct Passage {
  std::vector<float> sortie;
  std::vector<std::size_t> produits;
  std::vector<std::size_t> gardes;
  std::vector<double> positions;
};

Passage nourrir(Reechantillonneur& rs, std::span<const float> entree,
                const std::vector<std::size_t>& tailles) {
  Passage p;
  std::size_t debut = 0;
  for (std::size_t t : tailles) {
    const Bloc sortie = rs.traiter(Bloc::copie(entree.subspan(debut, t)));
    debut += t;
    p.sortie.insert(p.sortie.end(), sortie.begin(), sortie.end());
    p.produits.push_back(sortie.size());
    p.gardes.push_back(rs.reste().size());
    p.positions.push_back(rs.position());
    // Whatever is carried is the tail of what was given so far.
    const auto donne = entree.first(debut);
    EXPECT_EQ(bits(rs.reste()), bits(donne.last(rs.reste().size())));
  }
  return p;
}

std::size_t somme(const std::vector<std::size_t>& v) {
  std::size_t s = 0;
  for (std::size_t e : v) s += e;
  return s;
}

TEST(Resampler, ConstructionDerivesStepAndWholeness) {
  struct Cas {
    double source, cible, pas;
    bool entier;
  };
  const Cas cas[] = {
      {16000, 16000, 1.0, true},
      {48000, 16000, 3.0, true},
      {48000.00001, 16000, 48000.00001 / 16000, true},
      {192000, 16000, 12.0, true},
      {44100, 16000, 2.75625, false},
      {8000, 16000, 0.5, false},   // nearest whole is 0, half a step away
      {24000, 16000, 1.5, false},  // an exact half is never whole
      {40000, 16000, 2.5, false},
      {48000.0001, 16000, 48000.0001 / 16000, false},  // 6.25e-9 from 3: too far to be whole
      {0, 16000, 0.0, true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.cible));
    const Reechantillonneur rs(c.source, c.cible);
    EXPECT_EQ(rs.pas(), c.pas);
    EXPECT_EQ(rs.entier(), c.entier);
    EXPECT_TRUE(rs.reste().empty());
    EXPECT_EQ(rs.position(), 0.0);
  }
}

TEST(Resampler, ConstructionRejectsUnusableRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Cas {
    double source, cible;
    bool division_par_zero;
  };
  const Cas cas[] = {
      {44100, 0.0, true},  {0.0, 0.0, true},       {44100, -0.0, true},
      {inf, 16000, false}, {1e300, 1e-300, false}, {nan, 16000, false},
      {44100, nan, false}, {-44100, 16000, false}, {44100, -16000, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.cible));
    if (c.division_par_zero) {
      EXPECT_THROW(Reechantillonneur(c.source, c.cible), DivisionParZero);
    } else {
      EXPECT_THROW(Reechantillonneur(c.source, c.cible), ValeurInvalide);
    }
  }
}

TEST(Resampler, ZeroSourceFailsEveryCallAndKeepsItsState) {
  Reechantillonneur rs(0.0, 16000);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{480}}) {
    EXPECT_THROW(rs.traiter(Bloc::copie(signal_aleatoire(n, 3))), DivisionParZero);
    EXPECT_TRUE(rs.reste().empty());
    EXPECT_EQ(rs.position(), 0.0);
  }
}

TEST(Resampler, EqualRatesGiveBackTheSameBlock) {
  for (double source : {16000.0, 16000.00001}) {
    Reechantillonneur rs(source, 16000);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{160}, std::size_t{0}}) {
      const Bloc entree = Bloc::copie(signal_aleatoire(n, 5));
      const Bloc sortie = rs.traiter(entree);
      EXPECT_TRUE(sortie.partage_avec(entree)) << source << " Hz, " << n << " samples";
      EXPECT_TRUE(rs.reste().empty());
      EXPECT_EQ(rs.position(), 0.0);
    }
  }
}

TEST(Resampler, WholeRatioAveragesGroupsAndCarriesTheRest) {
  struct Cas {
    double source;
    std::size_t r;
    std::vector<std::size_t> blocs, produits, gardes;
  };
  const Cas cas[] = {
      {48000, 3, {480}, {160}, {0}},
      {48000, 3, {1024, 1024, 1024}, {341, 341, 342}, {1, 2, 0}},
      {48000, 3, {2, 1}, {0, 1}, {2, 0}},
      {48000, 3, {0}, {0}, {0}},
      {32000, 2, {5, 5}, {2, 3}, {1, 0}},
      {48000.00001, 3, {480}, {160}, {0}},
      {192000, 12, {1000, 500}, {83, 42}, {4, 0}},
  };
  std::uint32_t graine = 11;
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.source) + " Hz, first block " + std::to_string(c.blocs[0]));
    const auto entree = signal_aleatoire(somme(c.blocs), graine++);
    Reechantillonneur rs(c.source, 16000);
    const Passage p = nourrir(rs, entree, c.blocs);
    EXPECT_EQ(p.produits, c.produits);
    EXPECT_EQ(p.gardes, c.gardes);
    EXPECT_EQ(p.positions, std::vector<double>(c.blocs.size(), 0.0));
    const auto attendu = moyennes_reference(entree, c.r);
    if (c.r < 8) {
      EXPECT_EQ(bits(p.sortie), bits(attendu));
    } else {
      // From 8 samples on, the order of the additions is free.
      ASSERT_EQ(p.sortie.size(), attendu.size());
      for (std::size_t i = 0; i < attendu.size(); ++i) EXPECT_NEAR(p.sortie[i], attendu[i], 1e-6);
    }
  }
}

TEST(Resampler, WholeRatioAddsEachGroupLeftToRight) {
  const float petit = 0x1p-24f;  // half an ulp of 1.0: lost when added to 1.0, kept when doubled
  struct Cas {
    std::vector<float> entree;
    std::vector<std::size_t> blocs;
    float attendu;
  };
  const Cas cas[] = {
      {{1.0f, petit, petit}, {3}, 1.0f / 3.0f},
      {{1.0f, petit, petit}, {1, 2}, 1.0f / 3.0f},  // the group starts in the carried samples
      {{1.0f, petit, petit}, {2, 1}, 1.0f / 3.0f},
      {{-0.0f, -0.0f, -0.0f}, {3}, -0.0f},  // a sum started from +0.0 would lose the sign
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE("first block " + std::to_string(c.blocs[0]));
    Reechantillonneur rs(48000, 16000);
    const Passage p = nourrir(rs, c.entree, c.blocs);
    EXPECT_EQ(bits(p.sortie), bits(std::vector<float>{c.attendu}));
  }
}

TEST(Resampler, FractionalBlocksOf1024From44100) {
  const auto entree = signal_aleatoire(3 * 1024, 21);
  Reechantillonneur rs(44100, 16000);
  const Passage p = nourrir(rs, entree, {1024, 1024, 1024});
  EXPECT_EQ(p.produits, (std::vector<std::size_t>{372, 371, 372}));
  EXPECT_EQ(p.gardes, (std::vector<std::size_t>{1, 1, 1}));
  ASSERT_EQ(p.positions.size(), 3u);
  EXPECT_NEAR(p.positions[0], 2.325, 1e-9);
  EXPECT_NEAR(p.positions[1], 0.89375, 1e-9);
  EXPECT_NEAR(p.positions[2], 2.21875, 1e-9);

  // The first call is exact to the bit, y[0] first of all.
  const auto premier = premier_appel_reference(std::span(entree).first(1024), 44100.0 / 16000);
  ASSERT_EQ(premier.size(), 372u);
  EXPECT_EQ(bits(std::span(p.sortie).first(372)), bits(premier));
  EXPECT_EQ(bits(std::span(p.sortie).first(1)), bits(std::span(entree).first(1)));

  // Later calls continue the same grid, without a seam.
  const auto grille = grille_reference(entree, 44100.0 / 16000);
  ASSERT_EQ(p.sortie.size(), grille.size());
  for (std::size_t i = 0; i < grille.size(); ++i) EXPECT_NEAR(p.sortie[i], grille[i], 1e-6) << i;
}

// On a ramp y[i] = i, interpolation gives the position itself: output k of 44.1 kHz to 16 kHz is
// k × 441 / 160, rounded once to 32 bits (no such value lies near a rounding tie).
TEST(Resampler, ARampFrom44100GivesTheGridPositions) {
  std::vector<float> rampe(3 * 1024);
  for (std::size_t i = 0; i < rampe.size(); ++i) rampe[i] = static_cast<float>(i);
  Reechantillonneur rs(44100, 16000);
  const Passage p = nourrir(rs, rampe, {1024, 1024, 1024});
  EXPECT_EQ(p.produits, (std::vector<std::size_t>{372, 371, 372}));
  ASSERT_EQ(p.sortie.size(), 1115u);
  for (std::size_t k = 0; k < p.sortie.size(); ++k) {
    ASSERT_EQ(p.sortie[k], static_cast<float>(static_cast<double>(k) * 441.0 / 160.0)) << k;
  }
  // By hand: 1 × 2.75625; 371 × 2.75625 = 1022.56875, the last below index 1023; then
  // 372 × 2.75625 = 1025.325 opens the second block; 1114 × 2.75625 = 3070.4625 is the last
  // below index 3071.
  EXPECT_EQ(p.sortie[0], 0.0f);
  EXPECT_EQ(p.sortie[1], 2.75625f);
  EXPECT_EQ(p.sortie[371], 1022.56875f);
  EXPECT_EQ(p.sortie[372], 1025.325f);
  EXPECT_EQ(p.sortie[1114], 3070.4625f);
}

// On a ramp y[i] = i, the mean of a group of r is its middle, r·g + (r − 1) / 2.
TEST(Resampler, WholeRatioOnARampGivesEachGroupsMiddle) {
  struct Cas {
    double source;
    std::size_t r;
    std::vector<std::size_t> blocs;
    std::vector<float> debut;  // the first outputs, by hand
  };
  const Cas cas[] = {
      {48000, 3, {1024, 1024, 1024}, {1, 4, 7, 10}},
      {32000, 2, {5, 5}, {0.5f, 2.5f, 4.5f, 6.5f, 8.5f}},
      {192000, 12, {1000, 500}, {5.5f, 17.5f, 29.5f}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.source) + " Hz");
    std::vector<float> rampe(somme(c.blocs));
    for (std::size_t i = 0; i < rampe.size(); ++i) rampe[i] = static_cast<float>(i);
    Reechantillonneur rs(c.source, 16000);
    const Passage p = nourrir(rs, rampe, c.blocs);
    ASSERT_EQ(p.sortie.size(), rampe.size() / c.r);
    for (std::size_t g = 0; g < p.sortie.size(); ++g) {
      ASSERT_EQ(p.sortie[g], static_cast<float>(c.r * g) + static_cast<float>(c.r - 1) / 2) << g;
    }
    EXPECT_EQ(std::vector<float>(p.sortie.begin(), p.sortie.begin() + c.debut.size()), c.debut);
  }
}

TEST(Resampler, BlocksOf441From44100GiveExactly160Each) {
  const auto entree = signal_aleatoire(100 * 441, 22);
  Reechantillonneur rs(44100, 16000);
  const Passage p = nourrir(rs, entree, std::vector<std::size_t>(100, 441));
  EXPECT_EQ(p.produits, std::vector<std::size_t>(100, 160));
  EXPECT_EQ(p.sortie.size(), 16000u);
  for (double position : p.positions) EXPECT_NEAR(position, 1.0, 1e-9);
  EXPECT_EQ(bits(std::span(p.sortie).first(1)), bits(std::span(entree).first(1)));
}

// Where the grid meets the last sample given exactly, the rounding of the 64-bit positions
// decides; a point on that sample is left to the next call, and the next position may fall just
// short of it, in which case two samples are carried over.
TEST(Resampler, GridPointOnTheLastSampleIsLeftForTheNextCall) {
  struct Cas {
    double source;
    std::vector<std::size_t> blocs, produits, gardes;
  };
  const Cas cas[] = {
      // 1,512 = 640 × 2.3625: the 641st point falls on the last sample.
      {37800, {400, 1113}, {169, 471}, {1, 1}},
      // 1,323 = 480 × 2.75625: the next position lands a hair before the last sample.
      {44100, {2, 1322, 100}, {1, 479, 37}, {1, 2, 1}},
  };
  std::uint32_t graine = 41;
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.source) + " Hz");
    const auto entree = signal_aleatoire(somme(c.blocs), graine++);
    Reechantillonneur rs(c.source, 16000);
    const Passage p = nourrir(rs, entree, c.blocs);
    EXPECT_EQ(p.produits, c.produits);
    EXPECT_EQ(p.gardes, c.gardes);
    for (std::size_t i = 0; i < p.gardes.size(); ++i) {
      // Counted from the last sample given, the next point is always within one step of it.
      const double depuis_le_dernier = p.positions[i] + 1.0 - static_cast<double>(p.gardes[i]);
      EXPECT_GE(depuis_le_dernier, -1e-9) << "call " << i;
      EXPECT_LT(depuis_le_dernier, c.source / 16000) << "call " << i;
    }
    const auto grille = grille_reference(entree, c.source / 16000);
    ASSERT_GE(grille.size(), p.sortie.size());
    for (std::size_t i = 0; i < p.sortie.size(); ++i)
      EXPECT_NEAR(p.sortie[i], grille[i], 1e-6) << i;
  }
}

TEST(Resampler, From8000InsertsMidpoints) {
  const auto entree = signal_aleatoire(240, 23);
  Reechantillonneur rs(8000, 16000);
  const Passage p = nourrir(rs, entree, {80, 80, 80});
  EXPECT_EQ(p.produits, (std::vector<std::size_t>{158, 160, 160}));
  EXPECT_EQ(p.gardes, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(p.positions, (std::vector<double>{0.0, 0.0, 0.0}));
  // Output 2i is y[i]; output 2i + 1 is the midpoint of y[i] and y[i + 1], rounded once.
  std::vector<float> attendu;
  for (std::size_t i = 0; i + 1 < entree.size(); ++i) {
    attendu.push_back(entree[i]);
    attendu.push_back(static_cast<float>((static_cast<double>(entree[i]) + entree[i + 1]) / 2));
  }
  EXPECT_EQ(bits(p.sortie), bits(attendu));
}

TEST(Resampler, TinyBlocksFrom44100AreCarriedOver) {
  const float y0 = 0.125f, y1 = -0.5f;
  Reechantillonneur rs(44100, 16000);

  EXPECT_TRUE(rs.traiter(Bloc()).empty());  // nothing given, nothing carried
  EXPECT_TRUE(rs.reste().empty());
  EXPECT_EQ(rs.position(), 0.0);

  EXPECT_TRUE(rs.traiter(Bloc::copie(std::vector<float>{y0})).empty());
  EXPECT_EQ(bits(rs.reste()), bits(std::vector<float>{y0}));
  EXPECT_EQ(rs.position(), 0.0);

  EXPECT_EQ(bits(en_vecteur(rs.traiter(Bloc::copie(std::vector<float>{y1})))),
            bits(std::vector<float>{y0}));
  EXPECT_EQ(bits(rs.reste()), bits(std::vector<float>{y1}));
  EXPECT_DOUBLE_EQ(rs.position(), 1.75625);

  const double avant = rs.position();
  EXPECT_TRUE(rs.traiter(Bloc()).empty());
  EXPECT_EQ(bits(rs.reste()), bits(std::vector<float>{y1}));
  EXPECT_EQ(rs.position(), avant);
}

TEST(Resampler, InterpolatesBetweenNeighbours) {
  struct Cas {
    double source;
    std::vector<float> entree, attendu;
  };
  const Cas cas[] = {
      // Positions 0, 0.5, 1 and 1.5: whole positions give the sample itself.
      {8000, {0.25f, 0.75f, -0.375f}, {0.25f, 0.5f, 0.75f, 0.1875f}},
      // Positions 0 and 2.75625: 0.5 + (0.25 - 0.5) × 0.75625 = 0.3109375.
      {44100, {0.0f, 0.0f, 0.5f, 0.25f}, {0.0f, 0.3109375f}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.source) + " Hz");
    Reechantillonneur rs(c.source, 16000);
    EXPECT_EQ(bits(en_vecteur(rs.traiter(Bloc::copie(c.entree)))), bits(c.attendu));
  }
}

TEST(Resampler, InterpolationRoundsTheProductBeforeTheSum) {
  // At position 2.75625 (fraction 0x1.8333333333334p-1 in 64 bits) these two samples almost
  // cancel: the product rounded to 64 bits and then added gives 0x1.e66668p-28, where one
  // fused multiply-add, rounding once, would give 0x1.e66666p-28.
  const float a = -0x1.5c7ae8p-1f, b = 0x1.c147b8p-3f;
  Reechantillonneur rs(44100, 16000);
  const auto sortie = en_vecteur(rs.traiter(Bloc::copie(std::vector<float>{0.0f, 0.0f, a, b})));
  EXPECT_EQ(bits(sortie), bits(std::vector<float>{0.0f, 0x1.e66668p-28f}));
}

TEST(Resampler, StepsBeyondTheBoundsAreRefusedAtConstruction) {
  struct Cas {
    const char* nom;
    double source, cible;
  };
  const Cas cas[] = {
      {"1e300 Hz would carry every sample", 1e300, 16000},
      {"a target of 1e-300 Hz", 16000, 1e-300},
      {"0.001 Hz would make millions per sample", 0.001, 16000},
      {"1 Hz to 16 kHz", 1, 16000},
      {"a source below any normal number", 1e-310, 16000},
      {"a huge fractional step", 1e15 + 0.5, 1},
      {"48 kHz to 1 Hz", 48000, 1},
      {"just above the largest step", std::nextafter(Reechantillonneur::PAS_MAXIMAL * 16000, 1e300),
       16000},
      {"just below the smallest step", std::nextafter(16000 * Reechantillonneur::PAS_MINIMAL, 0.0),
       16000},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_THROW(Reechantillonneur(c.source, c.cible), ValeurInvalide);
  }
}

TEST(Resampler, EveryPlatformRatePairIsAccepted) {
  const double taux[] = {1000,  8000,  11025, 16000,  22050,  24000,  32000, 44100,
                         48000, 88200, 96000, 176400, 192000, 352800, 384000};
  for (double source : taux) {
    for (double cible : taux) {
      SCOPED_TRACE(std::to_string(source) + " -> " + std::to_string(cible));
      EXPECT_NO_THROW(Reechantillonneur(source, cible));
    }
  }
  // The self-check's range against 16 kHz, and the bounds themselves.
  for (double source : {10.0, 1e6, 16000 * Reechantillonneur::PAS_MAXIMAL,
                        16000 * Reechantillonneur::PAS_MINIMAL}) {
    SCOPED_TRACE(std::to_string(source) + " -> 16000");
    EXPECT_NO_THROW(Reechantillonneur(source, 16000));
  }
}

TEST(Resampler, TheExtremePlatformRatiosStayBitExact) {
  const auto entree = signal_aleatoire(3000, 52);
  {
    Reechantillonneur rs(384000, 1000);
    ASSERT_TRUE(rs.entier());
    const Passage p = nourrir(rs, entree, {1000, 1000, 1000});
    EXPECT_EQ(p.produits, (std::vector<std::size_t>{2, 3, 2}));
    EXPECT_EQ(bits(p.sortie), bits(moyennes_reference(entree, 384)));
    EXPECT_EQ(rs.reste().size(), 3000u % 384);
  }
  {
    Reechantillonneur rs(1000, 384000);
    ASSERT_FALSE(rs.entier());
    const Passage p = nourrir(rs, std::span(entree).first(100), {100});
    EXPECT_EQ(bits(p.sortie),
              bits(premier_appel_reference(std::span(entree).first(100), 1000.0 / 384000)));
    EXPECT_GT(p.sortie.size(), 98u * 384);
  }
}

// Block sizes that add up to `total`: empty, tiny and large blocks mixed.
std::vector<std::size_t> decoupage(std::size_t total, std::mt19937& generateur) {
  std::uniform_int_distribution<int> genre(0, 3);
  std::uniform_int_distribution<std::size_t> petit(0, 3), grand(4, 1500);
  std::vector<std::size_t> tailles;
  std::size_t reste = total;
  while (reste > 0) {
    std::size_t t = genre(generateur) == 0 ? petit(generateur) : grand(generateur);
    if (t > reste) t = reste;
    tailles.push_back(t);
    reste -= t;
  }
  return tailles;
}

TEST(Resampler, AnySplitOfTheInputGivesTheSameOutput) {
  // 4,999 is no multiple of 441, so the last input index is no exact point of any of these
  // grids, where rounding alone would decide whether the last output comes now or later.
  constexpr std::size_t TOTAL = 5000;
  const auto entree = signal_aleatoire(TOTAL, 31);
  std::mt19937 generateur(32);
  for (double source :
       {48000.0, 32000.0, 48000.00001, 192000.0, 44100.0, 22050.0, 8000.0, 11025.0}) {
    SCOPED_TRACE(std::to_string(source) + " Hz");
    Reechantillonneur seul(source, 16000);
    const Passage un_appel = nourrir(seul, entree, {TOTAL});
    ASSERT_FALSE(un_appel.sortie.empty());
    for (int essai = 0; essai < 30; ++essai) {
      Reechantillonneur rs(source, 16000);
      const Passage p = nourrir(rs, entree, decoupage(TOTAL, generateur));
      if (rs.entier()) {
        EXPECT_EQ(bits(p.sortie), bits(un_appel.sortie));
        EXPECT_EQ(bits(rs.reste()), bits(seul.reste()));
        continue;
      }
      ASSERT_EQ(p.sortie.size(), un_appel.sortie.size());
      for (std::size_t i = 0; i < p.sortie.size(); ++i) {
        ASSERT_NEAR(p.sortie[i], un_appel.sortie[i], 1e-6) << "sample " << i;
      }
      // The next output falls at the same place, whether one sample or two are carried.
      const auto prochaine = [](const Reechantillonneur& r) {
        return r.position() + static_cast<double>(r.reste().size());
      };
      EXPECT_NEAR(prochaine(rs), prochaine(seul), 1e-9);
    }
  }
}

}  // namespace
}  // namespace capture_mac
