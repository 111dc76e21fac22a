// The recorder's rate: which rates it takes, and how the refusal of any other one reads. The
// message shows the rate as given, never rounded onto the limit it broke.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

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
    EXPECT_EQ(std::string(e.what()),
              std::string("taux d'\u00e9chantillonnage invalide : ") + cas.texte +
                  " (il faut un nombre positif de hertz, au plus 10 000 000)");
  }
}

constexpr double INFINI = std::numeric_limits<double>::infinity();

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
        CasTaux{"HalfAHertz", 0.5, nullptr}, CasTaux{"TheLimit", 1e7, nullptr},
        CasTaux{"SmallestPositive", std::numeric_limits<double>::denorm_min(), nullptr}),
    [](const ::testing::TestParamInfo<CasTaux>& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace capture_mac
