// What the platform asks of the binding and the stand-in enforces as strictly: autorelease
// pools on every thread that calls it, and stream descriptions that CoreMedia takes. (Rates it
// does not deliver and audio only beside a screen output: the end-to-end tests.)

#include <gmock/gmock.h>

#include <string>
#include <thread>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/configuration.hpp"
#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/file.hpp"
#include "capture_mac/macos/objc.hpp"
#include "capture_mac/macos/verifications.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac::test {
namespace {

using Requirements = AvecDoublure;

// A thread of the caller's own has no autorelease pool: each operation of the binding pushes
// its own around what the platform hands out autoreleased.
TEST_F(Requirements, OnAThreadWithoutAPoolNothingIsAutoreleasedInVain) {
  const long fautes = D().doublure_vivants(DOUBLURE_SANS_BASSIN);
  std::string echec;
  std::thread([&] {
    try {
      (void)verifier();
      (void)essai_paquet(48000.0, 2, false);
      (void)macos::_configuration(16000.0);
      // An error as a handler hands it over; read as the binding reads it.
      const macos::Objet erreur = erreur_ns("SCStreamErrorDomain", -3805);
      (void)macos::_texte(erreur.get());
      (void)macos::_code(erreur.get());
      Enregistreur e;
      {
        auto portee = e.entrer();
        if (!e.noyau().vivant.load()) echec = "le flux n'a pas démarré";
        (void)e.record(1600);
      }
    } catch (const std::exception& x) {
      echec = x.what();
    }
  }).join();
  EXPECT_EQ(echec, "");
  EXPECT_EQ(D().doublure_vivants(DOUBLURE_SANS_BASSIN), fautes);
}

// Packets come on the binding's own queue, which drains no pool: reading each one autoreleases
// (as the stand-in's CoreMedia does there), so the delivery callback needs a pool of its own.
TEST_F(Requirements, PacketsAreReadInTheCallbacksPool) {
  const long fautes = D().doublure_vivants(DOUBLURE_SANS_BASSIN);
  const long lus = D().doublure_coremedia_appels("CMSampleBufferGetDataBuffer");
  {
    Enregistreur e;
    auto portee = e.entrer();
    ASSERT_TRUE(e.noyau().vivant.load());
    EXPECT_GE(ecouter(e, 3200).size(), 3200u);
  }
  ASSERT_TRUE(macos::_file_dispatch()) << "sans file à part, la plateforme donne son bassin";
  EXPECT_GE(D().doublure_coremedia_appels("CMSampleBufferGetDataBuffer") - lus, 2);
  EXPECT_EQ(D().doublure_vivants(DOUBLURE_SANS_BASSIN), fautes);
}

struct CasPaquet {
  const char* nom;
  double taux;
  std::int64_t canaux;
  bool entrelace;
};

class TestPackets : public Requirements, public ::testing::WithParamInterface<CasPaquet> {};

// The self-check's packet is made by the creation calls, which refuse a stream description
// that does not hold together: each one it makes is taken.
TEST_P(TestPackets, AreAcceptedByCoreMedia) {
  const CasPaquet& c = GetParam();
  ResultatEssai r;
  ASSERT_NO_THROW(r = essai_paquet(c.taux, c.canaux, c.entrelace));
  EXPECT_EQ(D().doublure_coremedia_appels("CMAudioFormatDescriptionCreate"), 1);
  EXPECT_EQ(D().doublure_coremedia_appels("CMAudioSampleBufferCreateReadyWithPacketDescriptions"),
            1);
  ASSERT_FALSE(r.obtenu.empty());
  EXPECT_EQ(r.obtenu.size(), r.attendu.size());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TestPackets,
    ::testing::Values(CasPaquet{"mono_16k", 16000.0, 1, false},
                      CasPaquet{"stereo_48k_separate_channels", 48000.0, 2, false},
                      CasPaquet{"stereo_44k1_interleaved", 44100.0, 2, true},
                      CasPaquet{"three_channels_22k05_interleaved", 22050.5, 3, true},
                      CasPaquet{"eight_channels_8k_separate", 8000.0, 8, false}),
    [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace capture_mac::test
