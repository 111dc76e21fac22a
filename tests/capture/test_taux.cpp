// The recorder's rate: which rates it takes, and how the refusal of any other one reads. The
// message shows the rate as given, never rounded onto the limit it broke. Every rate taken can
// be reached from the streams that the platforms deliver for it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "outils_test.hpp"

namespace capture_mac {
namespace {

struct CasTaux {
  const char* nom;
  double taux;
  const char* texte;  // how the refusal shows the rate; none for a rate that is taken
};

void PrintTo(const CasTaux& cas, std::ostream* flux) {
  *flux << cas.nom;
}

class Rate : public ::testing::TestWithParam<CasTaux> {};

TEST_P(Rate, IsTakenOrRefusedWithTheRateAsGiven) {
  const CasTaux& cas = GetParam();
  auto plateforme = std::make_shared<test::PlateformeScriptee>();
  if (!cas.texte) {
    const Enregistreur enregistreur(cas.taux, plateforme);
    EXPECT_EQ(enregistreur.taux(), cas.taux);
    return;
  }
  try {
    const Enregistreur enregistreur(cas.taux, plateforme);
    ADD_FAILURE() << "taux accept\u00e9 : " << cas.texte;
  } catch (const ValeurInvalide& e) {
    EXPECT_EQ(std::string(e.what()), std::string("taux d'\u00e9chantillonnage invalide : ") +
                                         cas.texte + " (il faut de 23.4375 \u00e0 10000000 hertz)");
  }
}

constexpr double INFINI = std::numeric_limits<double>::infinity();
// 48 kHz, the rate of a Mac stream for any rate that ScreenCaptureKit does not take, brought
// down by the resampler's largest step.
constexpr double PLUS_BAS = 23.4375;

INSTANTIATE_TEST_SUITE_P(
    Recorder, Rate,
    ::testing::Values(
        CasTaux{"JustAboveTheLimit", 10000001.0, "10000001"},
        CasTaux{"HalfAHertzAboveTheLimit", 10000000.5, "10000000.5"},
        CasTaux{"NextDoubleAboveTheLimit", std::nextafter(1e7, INFINI), "10000000.000000002"},
        CasTaux{"Huge", 1e300, "1e+300"},
        CasTaux{"NeedsSeventeenDigits", -(0.1 + 0.2), "-0.30000000000000004"},
        CasTaux{"Negative", -1.0, "-1"}, CasTaux{"Zero", 0.0, "0"},
        CasTaux{"NegativeZero", -0.0, "-0"}, CasTaux{"NotANumber", std::nan(""), "nan"},
        CasTaux{"Infinite", INFINI, "inf"}, CasTaux{"MinusInfinite", -INFINI, "-inf"},
        CasTaux{"SmallestPositive", std::numeric_limits<double>::denorm_min(), "5e-324"},
        CasTaux{"AThousandthOfAHertz", 0.001, "0.001"}, CasTaux{"OneHertz", 1.0, "1"},
        CasTaux{"HalfAHertz", 0.5, "0.5"}, CasTaux{"BelowTheLowestWholeRate", 23.0, "23"},
        CasTaux{"NextDoubleBelowTheLowest", std::nextafter(PLUS_BAS, 0.0), "23.437499999999996"},
        CasTaux{"TheLowest", PLUS_BAS, nullptr}, CasTaux{"LowestWholeRate", 24.0, nullptr},
        CasTaux{"Usual", 16000.0, nullptr}, CasTaux{"NotWhole", 22050.5, nullptr},
        CasTaux{"NextDoubleBelowTheLimit", std::nextafter(1e7, 0.0), nullptr},
        CasTaux{"TheLimit", 1e7, nullptr}),
    [](const ::testing::TestParamInfo<CasTaux>& info) { return std::string(info.param.nom); });

struct CasFlux {
  const char* nom;
  double taux;       // the recorder's
  double taux_flux;  // what a platform's stream delivers for it
};

void PrintTo(const CasFlux& cas, std::ostream* flux) {
  *flux << cas.nom;
}

class StreamAtTheBounds : public ::testing::TestWithParam<CasFlux> {};

// A second of the stream's sound reaches the queue: the resampler takes the step.
TEST_P(StreamAtTheBounds, IsResampledToTheRecordersRate) {
  const CasFlux& cas = GetParam();
  const Enregistreur enregistreur(cas.taux, std::make_shared<test::PlateformeScriptee>());
  Noyau& n = enregistreur.noyau();
  const std::vector<float> seconde(static_cast<std::size_t>(cas.taux_flux), 0.5f);
  n.recevoir(std::as_bytes(std::span<const float>(seconde)),
             static_cast<std::int64_t>(seconde.size()),
             FormatSon{cas.taux_flux, 1, 32, true, true});
  EXPECT_EQ(n.paquets(), 1u);
  EXPECT_TRUE(std::isnan(n.paquets_en_echec_depuis.load())) << "the packet failed";
  // A second at the recorder's rate, but what the last input sample's span holds back.
  EXPECT_NEAR(static_cast<double>(n.tampon.taille()), cas.taux, cas.taux / cas.taux_flux + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Recorder, StreamAtTheBounds,
                         ::testing::Values(
                             // ScreenCaptureKit's stream for any rate it does not take.
                             CasFlux{"MacStreamToTheLowest", PLUS_BAS, 48000.0},
                             CasFlux{"MacStreamToTheHighest", 1e7, 48000.0},
                             // The sound server's, at the recorder's rate rounded, up to 384 kHz.
                             CasFlux{"ServerStreamToTheLowest", PLUS_BAS, 23.0},
                             CasFlux{"ServerStreamToTheHighest", 1e7, 384000.0}),
                         [](const ::testing::TestParamInfo<CasFlux>& info) {
                           return std::string(info.param.nom);
                         });

}  // namespace
}  // namespace capture_mac
