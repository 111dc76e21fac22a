// Which platform a recorder uses on Linux, and the words each one speaks.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/flux.hpp"
#include "capture_mac/pulse/plateforme.hpp"

namespace capture_mac {
namespace {

struct CasChoix {
  const char* nom;
  const char* valeur;  // QUORVEL_PLATEFORME, null when unset
  bool pulse;          // the sound server's platform, else the macOS binding's
};

class PlatformChoice : public ::testing::TestWithParam<CasChoix> {};

TEST_P(PlatformChoice, NamedByTheVariable) {
  const CasChoix& c = GetParam();
  const auto attendue = c.pulse ? pulse::plateforme_du_systeme() : macos::plateforme();
  EXPECT_EQ(plateforme_nommee(c.valeur), attendue);
}

INSTANTIATE_TEST_SUITE_P(Linux, PlatformChoice,
                         ::testing::Values(CasChoix{"unset", nullptr, true},
                                           CasChoix{"empty", "", true},
                                           CasChoix{"pulse", "pulse", true},
                                           CasChoix{"macos", "macos", false}),
                         [](const auto& i) { return std::string(i.param.nom); });

TEST(PlatformChoice, AnUnknownValueIsRefusedQuotingIt) {
  for (const char* v : {"PULSE", "coreaudio", " macos"}) {
    SCOPED_TRACE(v);
    try {
      (void)plateforme_nommee(v);
      ADD_FAILURE() << "acceptée";
    } catch (const ValeurInvalide& e) {
      EXPECT_EQ(std::string(e.what()), std::string("plateforme de capture inconnue : \u00ab ") + v +
                                           " \u00bb (pulse ou macos)");
    }
  }
}

// The Mac's words stay the Mac's; the sound server's name the computer and the server.
TEST(PlatformTexts, EachPlatformNamesWhatItCaptures) {
  const Enregistreur mac(16000, macos::plateforme());
  const Enregistreur linux(16000, pulse::plateforme());
  EXPECT_EQ(mac.nom(), "son du Mac");
  EXPECT_EQ(&mac.noyau().textes(), &TEXTES_MAC);
  EXPECT_EQ(linux.nom(), "son de l'ordinateur");
  EXPECT_EQ(linux.noyau().textes().panne, MESSAGE_PANNE_SERVEUR_SON);
  EXPECT_NE(MESSAGE_PANNE_SERVEUR_SON.find("serveur de son"), std::string_view::npos);
  EXPECT_EQ(linux.noyau().textes().autorisation, MESSAGE_AUTORISATION_SERVEUR_SON);
}

}  // namespace
}  // namespace capture_mac
