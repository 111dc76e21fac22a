// The stream configuration, read back through the platform's getters.

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/configuration.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using macos::BOOL;
using macos::Cadre;
using macos::id;
using macos::NSInteger;
using macos::Objet;

struct Lue {
  BOOL son;
  NSInteger taux;
  NSInteger canaux;
  BOOL sans_ce_processus;
  std::size_t largeur;
  std::size_t hauteur;
  CMTime intervalle;
  BOOL curseur;
};

Lue relire(id k) {
  const Cadre& c = macos::charger();
  const auto sel = [&](const char* n) { return c.sel_registerName(n); };
  Lue l{};
  l.son = macos::envoyer<BOOL()>(c, k, sel("capturesAudio"));
  l.taux = macos::envoyer<NSInteger()>(c, k, sel("sampleRate"));
  l.canaux = macos::envoyer<NSInteger()>(c, k, sel("channelCount"));
  l.sans_ce_processus = macos::envoyer<BOOL()>(c, k, sel("excludesCurrentProcessAudio"));
  l.largeur = macos::envoyer<std::size_t()>(c, k, sel("width"));
  l.hauteur = macos::envoyer<std::size_t()>(c, k, sel("height"));
  l.curseur = macos::envoyer<BOOL()>(c, k, sel("showsCursor"));
#if defined(__x86_64__)
  // A structure of 24 bytes comes back in memory, through the _stret sibling on x86-64.
  using Stret = void (*)(CMTime*, id, macos::SEL);
  const auto stret = reinterpret_cast<Stret>(D().symbole("objc_msgSend_stret"));
  EXPECT_NE(stret, nullptr);
  if (stret) stret(&l.intervalle, k, sel("minimumFrameInterval"));
#else
  // On AArch64 the caller passes the result's address in x8: the plain objc_msgSend serves.
  l.intervalle = macos::envoyer<CMTime()>(c, k, sel("minimumFrameInterval"));
#endif
  return l;
}

class Configuration : public AvecDoublure,
                      public ::testing::WithParamInterface<std::pair<double, NSInteger>> {};

TEST_P(Configuration, CarriesMonoSoundAtTheTruncatedRateAndAMinimalFrame) {
  const Objet k = macos::_configuration(GetParam().first);
  ASSERT_TRUE(k);
  const Lue l = relire(k.get());
  EXPECT_EQ(l.son, macos::YES);
  EXPECT_EQ(l.taux, GetParam().second);
  EXPECT_EQ(l.canaux, 1);
  EXPECT_EQ(l.sans_ce_processus, macos::YES);
  EXPECT_EQ(l.largeur, 2u);
  EXPECT_EQ(l.hauteur, 2u);
  EXPECT_EQ(l.intervalle.value, 1);
  EXPECT_EQ(l.intervalle.timescale, 1);
  EXPECT_EQ(l.intervalle.flags & 1u, 1u) << "un CMTime valide";
  EXPECT_EQ(l.curseur, macos::NO);
}

INSTANTIATE_TEST_SUITE_P(Rates, Configuration,
                         ::testing::Values(std::pair<double, NSInteger>{16000.0, 16000},
                                           std::pair<double, NSInteger>{44100.9, 44100},
                                           std::pair<double, NSInteger>{8000.5, 8000},
                                           std::pair<double, NSInteger>{0.5, 0}),
                         // The rate asked, in millihertz: "44100900mHz" for 44100.9 Hz.
                         [](const auto& info) {
                           return std::to_string(std::llround(info.param.first * 1000.0)) + "mHz";
                         });

class RefusedConfiguration : public AvecDoublure {};

TEST_F(RefusedConfiguration, ARateThatIsNotAWholeNumberOfHertz) {
  EXPECT_THROW((void)macos::_configuration(std::nan("")), ValeurInvalide);
  EXPECT_THROW((void)macos::_configuration(-16000.0), ValeurInvalide);
}

}  // namespace
}  // namespace capture_mac::test
