// The resampler against a plain version kept here: the joined input built for real, every
// position and sample worked out one at a time. Random streams of random rates, splits and
// samples must give the same bits, call after call, through both interfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture_mac/bloc.hpp"
#include "capture_mac/largeur.hpp"
#include "capture_mac/reechantillonneur.hpp"
#include "outils_test.hpp"

// Same rounding as the code under test: a product and a sum are rounded one after the other.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace capture_mac {
namespace {

// Reference model of a streaming resampler. Each call of traiter puts the samples carried in
// reste_ in front of the new ones, then either averages whole groups or interpolates between
// neighbours, and leaves in reste_ and position_ what the next call needs. Both are compared with
// the tested code after each call, so they are part of the expected result and not just private
// bookkeeping.
class Simple {
 public:
  // The step is the number of input samples per output sample: 44100 to 16000 gives 2.75625, 48000
  // to 16000 gives 3. A step within 1e-9 of a whole number counts as whole and takes the averaging
  // path.
  Simple(double source, double cible) : pas_(source / cible) {
    const double proche = std::nearbyint(pas_);  // ties to even in the default rounding mode
    entier_ = std::fabs(pas_ - proche) < 1e-9;
    // Set even when the step is not whole, but read only by groupes. For 8000 to 16000 the step
    // 0.5 rounds to 0 here, which does no harm because entier_ is then false.
    groupe_ = static_cast<std::size_t>(proche);
  }

  std::vector<float> traiter(std::span<const float> x) {
    // Equal rates hand the input back untouched. The step never changes after construction, so
    // such a stream takes this exit on each call and reste_ and position_ keep their initial
    // values.
    if (std::fabs(pas_ - 1.0) < 1e-9) return {x.begin(), x.end()};
    std::vector<float> y = reste_;
    y.insert(y.end(), x.begin(), x.end());
    return entier_ ? groupes(y) : interpolation(y);
  }

  const std::vector<float>& reste() const { return reste_; }
  double position() const { return position_; }

 private:
  // Averages consecutive groups of r samples and carries the incomplete group. With r = 3 and 8
  // joined samples, it emits the means of samples 0 to 2 and 3 to 5, and keeps samples 6 and 7.
  std::vector<float> groupes(const std::vector<float>& y) {
    const std::size_t r = groupe_;
    std::vector<float> sortie;
    std::size_t g = 0;
    for (; (g + 1) * r <= y.size(); ++g) {
      // The sum is kept in float and runs from left to right, since another order could round
      // differently. It starts from the first sample and not from 0.0f, which would turn a group
      // of -0.0f into +0.0f.
      float somme = y[g * r];
      for (std::size_t i = 1; i < r; ++i) somme = somme + y[g * r + i];
      const double moyenne = static_cast<double>(somme) / static_cast<double>(r);
      sortie.push_back(static_cast<float>(moyenne));
    }
    reste_.assign(y.begin() + static_cast<std::ptrdiff_t>(g * r), y.end());
    return sortie;
  }

  // Emits one sample for each position depart, depart + step and so on that lies before the last
  // joined sample. Positions are indices into y, fractions included.
  std::vector<float> interpolation(const std::vector<float>& y) {
    std::vector<float> sortie;
    // One sample has no right neighbour to interpolate towards. Everything is carried and
    // position_ stays valid, because y begins at the same sample as the old reste_.
    if (y.size() < 2) {
      reste_ = y;
      return sortie;
    }
    const std::size_t dernier = y.size() - 1;
    const double fin = static_cast<double>(dernier);
    const double depart = position_;
    // Counts the positions strictly before fin. With 5 samples, depart 0 and step 1.5, ceil(4 /
    // 1.5) = 3 gives positions 0, 1.5 and 3. When depart is already at or past fin the count is
    // zero or negative and the loop does not run.
    const double compte = std::ceil((fin - depart) / pas_);
    // This is the step as it survives rounding when added to depart, so it can differ from pas_ in
    // its last bits. Later positions are multiples of it from depart, which keeps rounding errors
    // from piling up; replacing it by pas_ could change the output bits.
    const double ecart_grille = (depart + pas_) - depart;
    double p = depart;
    for (double i = 0; i < compte; ++i) {
      if (i == 0) {
        p = depart;
      } else if (i == 1) {
        p = depart + pas_;
      } else {
        p = depart + i * ecart_grille;
      }
      float v;
      // Rounding can push the last position up to fin although the count was meant to stop before
      // it. Reading the last sample directly keeps y[j + 1] inside the vector.
      if (p >= fin) {
        v = y[dernier];
      } else {
        const double plancher = std::floor(p);
        const auto j = static_cast<std::size_t>(plancher);
        // A position exactly on a sample returns that sample as it is. Going through the formula
        // would multiply an infinite difference by zero and give NaN.
        if (p == plancher) {
          v = y[j];
        } else {
          // Widening to double first keeps the difference finite even between the largest and the
          // lowest float, where a float subtraction would overflow.
          const double gauche = y[j];
          const double droite = y[j + 1];
          const double difference = droite - gauche;
          const double produit = difference * (p - plancher);
          v = static_cast<float>(produit + gauche);
        }
      }
      sortie.push_back(v);
    }
    // If nothing was emitted the next position is still depart; otherwise it is one step past the
    // last one emitted.
    const double suivante = sortie.empty() ? depart : p + pas_;
    const double tronquee = std::trunc(suivante);
    // Keeps the left neighbour of the next position, or the last sample if that position lies
    // further on, so at least one sample is carried. In the example above the next position is 4.5
    // and index 4 is kept.
    const std::size_t garde = tronquee < fin ? static_cast<std::size_t>(tronquee) : dernier;
    reste_.assign(y.begin() + static_cast<std::ptrdiff_t>(garde), y.end());
    // Measures the position from the first carried sample: 4.5 - 4 = 0.5. With steps longer than
    // the block it can stay well above 1, and later calls work it off as samples arrive.
    position_ = suivante - static_cast<double>(garde);
    return sortie;
  }

  double pas_;
  bool entier_ = false;
  std::size_t groupe_ = 0;
  std::vector<float> reste_;
  double position_ = 0.0;
};

// Same bits, except that two NaNs are equal whatever their payloads: which operand's payload an
// operation keeps is the compiler's choice.
::testing::AssertionResult memes_bits(std::span<const float> attendu, std::span<const float> vu) {
  if (attendu.size() != vu.size()) {
    return ::testing::AssertionFailure() << vu.size() << " samples instead of " << attendu.size();
  }
  for (std::size_t i = 0; i < vu.size(); ++i) {
    if (std::isnan(attendu[i]) && std::isnan(vu[i])) continue;
    // Comparing bits tells +0.0f from -0.0f, which == would treat as equal.
    if (std::bit_cast<std::uint32_t>(attendu[i]) != std::bit_cast<std::uint32_t>(vu[i])) {
      return ::testing::AssertionFailure()
             << "sample " << i << ": " << vu[i] << " instead of " << attendu[i] << " (bits "
             << std::hex << std::bit_cast<std::uint32_t>(vu[i]) << " instead of "
             << std::bit_cast<std::uint32_t>(attendu[i]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

enum class Taux { PLATEFORME_VERS_16K, PLATEFORME_ENTRE_ELLES, QUELCONQUES, PRESQUE_ENTIERS };
enum class Decoupe { PAQUETS, QUELCONQUE, MINUSCULE };
enum class Valeurs { SIGNAL, EXTREMES };

// One parameter set of the suite. nom becomes part of the test name, so it must hold only
// characters GoogleTest accepts there and be unique; graine makes the case repeatable.
struct Cas {
  std::string nom;
  Taux taux;
  Decoupe decoupe;
  Valeurs valeurs;
  std::uint32_t graine;
};

// Source of all random choices, drawn from one generator. Adding, removing or reordering a draw
// changes everything drawn after it for the same seed.
class Aleas {
 public:
  explicit Aleas(std::uint32_t graine) : generateur_(graine) {}

  // Both ends are included, unlike reel, whose upper end is excluded.
  std::size_t entier(std::size_t bas, std::size_t haut) {
    return std::uniform_int_distribution<std::size_t>(bas, haut)(generateur_);
  }
  double reel(double bas, double haut) {
    return std::uniform_real_distribution<double>(bas, haut)(generateur_);
  }

  double taux_plateforme() {
    static constexpr double TAUX[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                      44100, 48000, 88200, 96000, 176400, 192000, 384000};
    return TAUX[entier(0, std::size(TAUX) - 1)];
  }

  std::pair<double, double> taux(Taux famille) {
    switch (famille) {
      case Taux::PLATEFORME_VERS_16K:
        return {taux_plateforme(), 16000.0};
      case Taux::PLATEFORME_ENTRE_ELLES:
        // The braces guarantee that the first rate is drawn before the second. Both may be equal,
        // which exercises the pass-through.
        return {taux_plateforme(), taux_plateforme()};
      case Taux::QUELCONQUES:
        // Any rates, whole numbers of hertz or not, and exact halves of a step.
        switch (entier(0, 2)) {
          case 0:
            return {reel(1000.0, 400000.0), reel(1000.0, 400000.0)};
          case 1:
            return {static_cast<double>(entier(1000, 400000)), 16000.0};
          default:
            // A draw of 4 gives 72000 Hz, a step of 4.5, which must be interpolated although it
            // sits midway between two whole steps.
            return {16000.0 * (static_cast<double>(entier(0, 20)) + 0.5), 16000.0};
        }
      case Taux::PRESQUE_ENTIERS: {
        // Steps within a hair of a whole number, on both sides of the tolerance.
        const double cible = entier(0, 1) == 0 ? 16000.0 : reel(4000.0, 50000.0);
        // The first range stays inside the 1e-9 tolerance, the second mostly falls outside. A step
        // of 3 + 5e-10 averages groups of three, while 3 + 5e-9 interpolates.
        const double ecart = entier(0, 1) == 0 ? reel(-9e-10, 9e-10) : reel(-1e-8, 1e-8);
        return {cible * (static_cast<double>(entier(1, 12)) + ecart), cible};
      }
    }
    return {16000.0, 16000.0};
  }

  std::size_t longueur(Decoupe decoupe, double source) {
    switch (decoupe) {
      case Decoupe::PAQUETS:
        // 10 or 20 ms packets and 1,024-sample ones, now and then an odd one.
        switch (entier(0, 3)) {
          case 0:
            return static_cast<std::size_t>(source / 50.0);
          case 1:
            return static_cast<std::size_t>(source / 100.0);
          case 2:
            return 1024;
          default:
            return entier(0, 3000);
        }
      case Decoupe::QUELCONQUE:
        return entier(0, 1500);
      case Decoupe::MINUSCULE:
        // Blocks of 0 to 4 samples often complete no output at all, so these streams depend on the
        // state carried between calls.
        return entier(0, 4);
    }
    return 0;
  }

  // For EXTREMES, about a quarter of the samples are listed special values, a quarter are
  // arbitrary 32-bit patterns and the rest are ordinary signal.
  float valeur(Valeurs famille) {
    if (famille == Valeurs::EXTREMES) {
      static const float SPECIALES[] = {0.0f,
                                        -0.0f,
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::quiet_NaN(),
                                        std::numeric_limits<float>::max(),
                                        std::numeric_limits<float>::lowest(),
                                        std::numeric_limits<float>::denorm_min(),
                                        -std::numeric_limits<float>::min()};
      switch (entier(0, 3)) {
        case 0:
          return SPECIALES[entier(0, std::size(SPECIALES) - 1)];
        case 1:
          return std::bit_cast<float>(static_cast<std::uint32_t>(entier(0, 0xFFFFFFFFu)));
        default:
          break;
      }
    }
    return static_cast<float>(reel(-1.0, 1.0));
  }

 private:
  std::mt19937_64 generateur_;
};

class Differential : public ::testing::TestWithParam<Cas> {};

// Feeds the same blocks to the model and to two resamplers, one per interface, and compares output
// and carried state after each call. A difference in state is thus reported at the call that
// caused it, not when it later reaches a sample.
void comparer_au_simple(const Cas& cas) {
  Aleas aleas(cas.graine);
  std::size_t sorties = 0;
  for (int flux = 0; flux < 150; ++flux) {
    const auto [source, cible] = aleas.taux(cas.taux);
    SCOPED_TRACE(::testing::Message()
                 << "stream " << flux << ": " << source << " Hz to " << cible << " Hz");
    Simple simple(source, cible);
    Reechantillonneur par_bloc(source, cible);
    Reechantillonneur par_vecteur(source, cible);
    std::vector<float> sortie;  // reused, as packet reception does
    // Tiny blocks hold 2 samples on average, so they need many more calls to get through a
    // comparable stretch of signal.
    const int appels =
        static_cast<int>(aleas.entier(1, cas.decoupe == Decoupe::MINUSCULE ? 400 : 25));
    for (int appel = 0; appel < appels; ++appel) {
      SCOPED_TRACE(::testing::Message() << "call " << appel);
      std::vector<float> x(aleas.longueur(cas.decoupe, source));
      for (float& e : x) e = aleas.valeur(cas.valeurs);
      const Bloc bloc = Bloc::copie(x);

      const std::vector<float> attendu = simple.traiter(x);
      const Bloc vu = par_bloc.traiter(bloc);
      par_vecteur.traiter(x, sortie);
      ASSERT_TRUE(memes_bits(attendu, vu.echantillons()));
      ASSERT_TRUE(memes_bits(attendu, sortie));
      for (const Reechantillonneur* r : {&par_bloc, &par_vecteur}) {
        ASSERT_TRUE(memes_bits(simple.reste(), r->reste()));
        // Positions are compared bit for bit because an error in the last place could go unseen in
        // this output and only show in later calls.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(simple.position()),
                  std::bit_cast<std::uint64_t>(r->position()));
      }
      sorties += attendu.size();
    }
  }
  // The streams did produce samples to compare.
  EXPECT_GT(sorties, 1000u);
}

TEST_P(Differential, SameBitsAsThePlainVersion) {
  comparer_au_simple(GetParam());
}

using test::LargeurPlafonnee;

// The narrower loops, which processors with wider vectors would otherwise never run.
TEST_P(Differential, SameBitsWithoutWideVectors) {
  // The cap has to be a named local: a temporary would be gone before the comparison starts.
  const LargeurPlafonnee plafond(Largeur::ETROITE);
  comparer_au_simple(GetParam());
}

TEST_P(Differential, SameBitsWith256BitVectors) {
  if (largeur_disponible() < Largeur::AVX2) {
    GTEST_SKIP() << "no 256-bit vectors on this processor";
  }
  const LargeurPlafonnee plafond(Largeur::AVX2);
  comparer_au_simple(GetParam());
}

// Each case runs under all three tests above, with the same seed and therefore the same streams at
// each vector width.
INSTANTIATE_TEST_SUITE_P(
    RandomStreams, Differential,
    ::testing::Values(
        Cas{"PlatformRatesTo16kInPackets", Taux::PLATEFORME_VERS_16K, Decoupe::PAQUETS,
            Valeurs::SIGNAL, 1017u},
        Cas{"PlatformRatesTo16kAnySplit", Taux::PLATEFORME_VERS_16K, Decoupe::QUELCONQUE,
            Valeurs::SIGNAL, 1034u},
        Cas{"PlatformRatesTo16kTinyBlocks", Taux::PLATEFORME_VERS_16K, Decoupe::MINUSCULE,
            Valeurs::SIGNAL, 1051u},
        Cas{"PlatformRatesTo16kExtremeValues", Taux::PLATEFORME_VERS_16K, Decoupe::PAQUETS,
            Valeurs::EXTREMES, 1068u},
        Cas{"PlatformRatePairs", Taux::PLATEFORME_ENTRE_ELLES, Decoupe::QUELCONQUE, Valeurs::SIGNAL,
            1085u},
        Cas{"OddRatesAnySplit", Taux::QUELCONQUES, Decoupe::QUELCONQUE, Valeurs::SIGNAL, 1102u},
        Cas{"OddRatesTinyBlocks", Taux::QUELCONQUES, Decoupe::MINUSCULE, Valeurs::SIGNAL, 1119u},
        Cas{"OddRatesExtremeValues", Taux::QUELCONQUES, Decoupe::QUELCONQUE, Valeurs::EXTREMES,
            1136u},
        Cas{"NearlyWholeSteps", Taux::PRESQUE_ENTIERS, Decoupe::QUELCONQUE, Valeurs::SIGNAL,
            1153u}),
    [](const ::testing::TestParamInfo<Cas>& info) { return info.param.nom; });

// Writing straight into the caller's memory: the count announced beforehand, the same bits and
// the same carried state as the vector form, and nothing written past the announced count.
TEST(DirectWrite, SameBitsAndStateAsTheVectorForm) {
  // Signal samples lie between -1 and 1, and so do their means and interpolations, so no real
  // output can be mistaken for this marker.
  constexpr float TEMOIN = -12345.0f;
  Aleas aleas(2024u);
  // Windows of every width, pairs loaded one by one, whole ratios and pass-through.
  const std::pair<double, double> PAIRES[] = {{44100, 16000}, {24000, 16000},  {8000, 16000},
                                              {88200, 16000}, {176400, 16000}, {11025, 48000},
                                              {48000, 16000}, {16000, 16000}};
  for (const auto& [source, cible] : PAIRES) {
    SCOPED_TRACE(::testing::Message() << source << " Hz to " << cible << " Hz");
    Reechantillonneur par_vecteur(source, cible);
    Reechantillonneur direct(source, cible);
    std::vector<float> attendu;
    for (int appel = 0; appel < 60; ++appel) {
      SCOPED_TRACE(::testing::Message() << "call " << appel);
      const Decoupe decoupe = appel % 3 == 0 ? Decoupe::MINUSCULE : Decoupe::QUELCONQUE;
      std::vector<float> x(aleas.longueur(decoupe, source));
      for (float& e : x) e = aleas.valeur(Valeurs::SIGNAL);
      // The count must be asked before traiter, because it depends on the carried state that
      // traiter changes. At 48000 to 16000, 4 new samples give 2 outputs if 2 were carried, but 1
      // if none were.
      const std::size_t annonce = direct.sortie_pour(x.size());
      // The 8 extra markers sit past the announced end, so a small overrun lands in owned memory
      // and is seen below.
      std::vector<float> ecrit(annonce + 8, TEMOIN);
      const std::size_t compte = direct.traiter(x, ecrit.data());
      par_vecteur.traiter(x, attendu);
      ASSERT_EQ(attendu.size(), annonce);
      ASSERT_EQ(compte, annonce);
      ASSERT_TRUE(memes_bits(attendu, std::span(ecrit).first(compte)));
      for (std::size_t i = compte; i < ecrit.size(); ++i) ASSERT_EQ(ecrit[i], TEMOIN) << i;
      ASSERT_TRUE(memes_bits(par_vecteur.reste(), direct.reste()));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(par_vecteur.position()),
                std::bit_cast<std::uint64_t>(direct.position()));
    }
  }
}

}  // namespace
}  // namespace capture_mac
