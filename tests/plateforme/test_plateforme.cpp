// What the self-checks do without starting a stream or asking for the permission, run against
// the frameworks the binding loads: the real ones on a Mac, the stand-in elsewhere. No control
// of the stand-in is used, so that the same expectations hold on both.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/configuration.hpp"
#include "capture_mac/macos/objc.hpp"
#include "capture_mac/macos/sortie.hpp"
#include "capture_mac/macos/verifications.hpp"

namespace capture_mac {
namespace {

using macos::Cadre;
using macos::Class;

// Nothing here may ask for the permission or leave a trace in the status record.
class OnThePlatform : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_FALSE(_etat.demande_faite.load());
    EXPECT_EQ(alerte(), std::nullopt);
  }
};

TEST_F(OnThePlatform, TheFrameworksLoadOnceAndTellAVersionFromMacOS13On) {
  const Cadre* c = nullptr;
  ASSERT_NO_THROW(c = &macos::charger());
  EXPECT_EQ(&macos::charger(), c);
  EXPECT_EQ(macos::cadre_charge(), c);

  std::size_t taille = 0;
  ASSERT_EQ(c->sysctlbyname("kern.osproductversion", nullptr, &taille, nullptr, 0), 0);
  ASSERT_GT(taille, 1u);
  std::string version(taille, '\0');
  ASSERT_EQ(c->sysctlbyname("kern.osproductversion", version.data(), &taille, nullptr, 0), 0);
  version.resize(std::strlen(version.c_str()));
  EXPECT_TRUE(verification::version_suffisante(version)) << version;
}

// The runtime's own answer, from the library the binding loaded the runtime from.
macos::BOOL adopte(Class classe, macos::Protocol* protocole) {
  void* runtime = ::dlopen(macos::emplacement(macos::Bibliotheque::objc).chemin,
                           RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!runtime) throw std::runtime_error("runtime introuvable");
  using Adopte = macos::BOOL (*)(Class, macos::Protocol*);
  const auto fonction = reinterpret_cast<Adopte>(::dlsym(runtime, "class_conformsToProtocol"));
  if (!fonction) throw std::runtime_error("class_conformsToProtocol introuvable");
  return fonction(classe, protocole);
}

TEST_F(OnThePlatform, TheOutputClassAdoptsBothProtocolsWithTheirDeclaredEncodings) {
  const Cadre& c = macos::charger();
  const Class classe = macos::_classe_sortie();
  ASSERT_NE(classe, nullptr);
  EXPECT_EQ(c.objc_lookUpClass(macos::NOM_CLASSE_SORTIE), classe);

  struct Cas {
    const char* protocole;
    macos::SEL selecteur;
  };
  for (const Cas& cas : {Cas{"SCStreamOutput", c.sel.stream_didOutputSampleBuffer_ofType},
                         Cas{"SCStreamDelegate", c.sel.stream_didStopWithError}}) {
    SCOPED_TRACE(cas.protocole);
    macos::Protocol* p = c.objc_getProtocol(cas.protocole);
    ASSERT_NE(p, nullptr) << "protocole inconnu du runtime";
    EXPECT_TRUE(adopte(classe, p));
    // Optional in both protocols; a required declaration would do as well.
    macos::objc_method_description d =
        c.protocol_getMethodDescription(p, cas.selecteur, macos::NO, macos::YES);
    if (!d.types) d = c.protocol_getMethodDescription(p, cas.selecteur, macos::YES, macos::YES);
    ASSERT_NE(d.types, nullptr) << "méthode non déclarée";
    const macos::Method m = c.class_getInstanceMethod(classe, cas.selecteur);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(c.method_getTypeEncoding(m), d.types);
  }
  // The packet callback's encoding is the one the binding's casts are written for.
  const macos::Method sortie =
      c.class_getInstanceMethod(classe, c.sel.stream_didOutputSampleBuffer_ofType);
  ASSERT_NE(sortie, nullptr);
  EXPECT_NO_THROW(verification::verifier_encodage(c.method_getTypeEncoding(sortie)));
}

class Configuration : public OnThePlatform, public ::testing::WithParamInterface<double> {};

// Every property the binding sets is read back from the platform's own object.
TEST_P(Configuration, HoldsWhatTheBindingSet) {
  const Cadre& c = macos::charger();
  const macos::Bassin bassin;
  const macos::Objet configuration = macos::_configuration(GetParam());
  ASSERT_TRUE(configuration);
  const auto lire_bool = [&](const char* nom) {
    return macos::envoyer<macos::BOOL()>(c, configuration.get(), c.sel_registerName(nom));
  };
  const auto lire_taille = [&](const char* nom) {
    return macos::envoyer<std::size_t()>(c, configuration.get(), c.sel_registerName(nom));
  };
  EXPECT_TRUE(macos::envoyer<macos::BOOL()>(c, configuration.get(), c.sel.capturesAudio));
  EXPECT_EQ(macos::envoyer<macos::NSInteger()>(c, configuration.get(), c.sel.sampleRate),
            static_cast<macos::NSInteger>(GetParam()));
  EXPECT_EQ(macos::envoyer<macos::NSInteger()>(c, configuration.get(), c.sel.channelCount), 1);
  EXPECT_TRUE(lire_bool("excludesCurrentProcessAudio"));
  EXPECT_FALSE(lire_bool("showsCursor"));
  EXPECT_EQ(lire_taille("width"), 2u);
  EXPECT_EQ(lire_taille("height"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rates, Configuration, ::testing::Values(16000.0, 48000.0),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param)) + "Hz";
                         });

struct CasPaquet {
  const char* nom;
  double taux;
  std::int64_t canaux;
  bool entrelace;
};

void PrintTo(const CasPaquet& cas, std::ostream* sortie) {
  *sortie << cas.nom;
}

class PacketTrial : public OnThePlatform, public ::testing::WithParamInterface<CasPaquet> {};

// A real CoreMedia packet through a fresh recorder's reception gives the expected 0.1 s.
TEST_P(PacketTrial, ReceptionGivesTheExpectedBlock) {
  const CasPaquet& cas = GetParam();
  const ResultatEssai r = essai_paquet(cas.taux, cas.canaux, cas.entrelace);
  ASSERT_EQ(r.attendu.size(), 1600u);
  ASSERT_EQ(r.obtenu.size(), 1600u);
  // Both come from the same values by the same steps: only float rounding may differ.
  for (std::size_t i = 0; i < r.attendu.size(); ++i) {
    ASSERT_NEAR(r.obtenu[i], r.attendu[i], 1e-6) << "échantillon " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, PacketTrial,
                         ::testing::Values(CasPaquet{"Mono16kHz", 16000.0, 1, false},
                                           CasPaquet{"Stereo48kHzInterleaved", 48000.0, 2, true},
                                           CasPaquet{"Stereo48kHzSeparateChannels", 48000.0, 2,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace capture_mac
