// The two self-checks, through the stand-in frameworks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/verifications.hpp"
#include "tests/macos/outils_macos.hpp"

namespace capture_mac {
namespace {

using test::AvecDoublure;
using test::D;

class SelfCheck : public AvecDoublure {
 protected:
  void TearDown() override {
    ::doublure_version_macos("14.5");
    AvecDoublure::TearDown();
  }
  // Neither self-check starts a stream, asks for the permission or touches the status record.
  void rien_de_touche() {
    // The first two counts cover capture itself, the next two cover the permission prompt and work
    // posted to the main queue. The last three read the status record: no request noted, no alert
    // and no failure start time.
    EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_FLUX_CREES), 0);
    EXPECT_EQ(D().doublure_sck_compte(DOUBLURE_SCK_REQUETES_CONTENU), 0);
    EXPECT_EQ(D().doublure_autorisation_demandes(), 0);
    EXPECT_EQ(D().doublure_file_principale_en_attente(), 0);
    EXPECT_FALSE(_etat.demande_faite.load());
    EXPECT_EQ(alerte(), std::nullopt);
    EXPECT_EQ(_etat.echecs_depuis.lire(), std::nullopt);
  }
};

// Runs verifier once per version and compares the whole text, so a change of wording in the report
// or in the error has to be made here too. The empty version counts as too old, and its message
// then has two spaces after "macOS".
TEST_F(SelfCheck, VersionsBefore13FailAndLaterOnesPass) {
  struct Cas {
    const char* version;
    bool passe;
  };
  for (const Cas& c :
       {Cas{"10.15.7", false}, Cas{"12.7.4", false}, Cas{"", false}, Cas{"13.0", true},
        Cas{"13.6.1", true}, Cas{"15.1", true}, Cas{"26.0", true}}) {
    SCOPED_TRACE(c.version);
    ::doublure_version_macos(c.version);
    if (c.passe) {
      EXPECT_EQ(verifier(), std::string("ScreenCaptureKit prêt (macOS ") + c.version +
                                ", file à part), autorisation de capture donnée");
    } else {
      try {
        verifier();
        // Reached only when verifier returns; without it a version wrongly accepted would pass
        // unnoticed.
        ADD_FAILURE() << "macOS " << c.version << " accepted";
      } catch (const ErreurExecution& e) {
        EXPECT_EQ(std::string(e.what()), std::string("macOS ") + c.version +
                                             " : il faut macOS 13 ou plus pour capter le son "
                                             "des applis");
      }
    }
  }
  rien_de_touche();
}

TEST(ProductVersion, OnlyTheFirstTwoNumericPartsCount) {
  struct Cas {
    const char* version;
    bool passe;
  };
  // The results fit a comparison of the numeric parts, in order, with 13 then 0. "13" and "13.x"
  // give 13 alone, which is shorter and so falls below 13.0, while "14" is already above it.
  // "x.14" passes because the part that is no number is skipped, and 14 comes first. The 23-digit
  // part must count as large rather than overflow.
  for (const Cas& c :
       {Cas{"13", false}, Cas{"13.", false}, Cas{"13.x", false}, Cas{"12.99", false},
        Cas{"9.100", false}, Cas{"14", true}, Cas{"013.00", true}, Cas{"13.0.x.y", true},
        Cas{"x.14", true}, Cas{"99999999999999999999999.1", true}, Cas{"abc", false}}) {
    EXPECT_EQ(verification::version_suffisante(c.version), c.passe) << c.version;
  }
}

// Each case breaks one thing in the loader, takes the error that charger raises directly as the
// reference, then requires the same kind and message from both self-checks. The reference is read
// at run time, so only the missing name is fixed here.
TEST_F(SelfCheck, ALoadingFailurePassesThroughBothSelfChecksUnchanged) {
  struct Cas {
    const char* nom;
    void (*preparer)();
    const char* nomme;
  };
  // The two checks return different types; dropping the results lets both fit one signature and
  // share the loop below.
  const std::function<void()> appels[] = {[] { (void)verifier(); }, [] { (void)essai_paquet(); }};
  for (const Cas& c :
       {Cas{"CoreMedia", [] { macos::essais::cacher_symbole("CMTimeMake"); }, "CMTimeMake"},
        Cas{"CoreGraphics",
            [] { macos::essais::deplacer(macos::Bibliotheque::CoreGraphics, "libabsente_cg.so"); },
            "libabsente_cg.so"},
        Cas{"ScreenCaptureKit",
            [] {
              macos::essais::deplacer(macos::Bibliotheque::ScreenCaptureKit, "libabsente_sck.so");
            },
            "libabsente_sck.so"}}) {
    SCOPED_TRACE(c.nom);
    // Clears what the previous case hid or moved. Otherwise the missing CMTimeMake could still be
    // the failure reported in the CoreGraphics case.
    macos::essais::tout_remettre();
    c.preparer();
    std::string genre, message;
    try {
      (void)macos::charger();
      ADD_FAILURE() << "loaded";
    } catch (const Erreur& e) {
      genre = e.genre();
      message = e.what();
    }
    EXPECT_NE(message.find(c.nomme), std::string::npos) << message;
    for (std::size_t i = 0; i < std::size(appels); ++i) {
      SCOPED_TRACE(i == 0 ? "verifier" : "essai_paquet");
      try {
        appels[i]();
        ADD_FAILURE() << "no failure";
      } catch (const Erreur& e) {
        EXPECT_EQ(e.genre(), genre);
        EXPECT_EQ(e.what(), message);
      }
    }
  }
  // The last case leaves ScreenCaptureKit pointing at an absent library, so the loader is put back
  // before anything else uses it.
  macos::essais::tout_remettre();
  rien_de_touche();
}

// Neither lack is an error: verifier still returns its report, with "file celle de macOS" in place
// of "file à part" and the permission given as not yet granted. The permission is looked up at
// least once, while rien_de_touche shows that it was not requested.
TEST_F(SelfCheck, NoQueueAndNoPermissionOnlyChangeTheReportAndPromptNobody) {
  D().doublure_dispatch_refuser_files(1);
  D().doublure_autorisation_donner(0);
  EXPECT_EQ(verifier(),
            "ScreenCaptureKit prêt (macOS 14.5, file celle de macOS), autorisation de capture pas "
            "encore donnée");
  EXPECT_GE(D().doublure_autorisation_verifications(), 1);
  rien_de_touche();
  EXPECT_EQ(vivants_en_plus(), 0);
}

TEST(OutputEncoding, SplitsIntoWholeTypesWithoutOffsets) {
  using V = std::vector<std::string>;
  struct Cas {
    const char* encodage;
    V elements;
  };
  // The numbers after a type, such as 40, 0 and 8, are sizes or offsets and are dropped, even a
  // negative one like -8. Digits that belong to a type stay: the 4 and 2 of the arrays, the 3 of
  // b3. Prefixes (r^), a quoted class name and the ? of @? stay with their type, and an unclosed
  // brace makes the rest one element.
  for (const Cas& c : {
           Cas{"v40@0:8@16^{opaqueCMSampleBuffer=}24q32",
               V{"v", "@", ":", "@", "^{opaqueCMSampleBuffer=}", "q"}},
           Cas{"v32@0:8@16@24", V{"v", "@", ":", "@", "@"}},
           Cas{"v@:@^{opaqueCMSampleBuffer=}l",
               V{"v", "@", ":", "@", "^{opaqueCMSampleBuffer=}", "l"}},
           Cas{"{CMTime=qiIq}24@0:8@\"NSString\"16r^v-8[4{p=[2i](u=ic)}]b3@?",
               V{"{CMTime=qiIq}", "@", ":", "@\"NSString\"", "r^v", "[4{p=[2i](u=ic)}]", "b3",
                 "@?"}},
           Cas{"", V{}},
           Cas{"^{ouvert", V{"^{ouvert"}},
       }) {
    EXPECT_EQ(verification::elements_encodage(c.encodage), c.elements) << c.encodage;
  }
}

TEST(OutputEncoding, AnUnexpectedEncodingFailsListingEveryElement) {
  struct Cas {
    const char* encodage;
    const char* liste;
  };
  // One departure per case: an unsigned Q as last argument, an untyped pointer for the buffer, and
  // a missing last argument. The message lists the elements without offsets, after the selector's
  // own final colon and a separating one.
  for (const Cas& c :
       {Cas{"v40@0:8@16^{opaqueCMSampleBuffer=}24Q32", "v, @, :, @, ^{opaqueCMSampleBuffer=}, Q"},
        Cas{"v40@0:8@16^v24q32", "v, @, :, @, ^v, q"}, Cas{"v32@0:8@16@24", "v, @, :, @, @"}}) {
    try {
      verification::verifier_encodage(c.encodage);
      ADD_FAILURE() << c.encodage << " accepted";
    } catch (const ErreurExecution& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("signature inattendue pour stream:didOutputSampleBuffer:ofType: : ") +
                    c.liste);
    }
  }
  // The accepted forms: q or l as last argument, and the buffer's structure with or without its
  // "=" sign, with or without offsets.
  EXPECT_NO_THROW(verification::verifier_encodage("v40@0:8@16^{opaqueCMSampleBuffer=}24q32"));
  EXPECT_NO_THROW(verification::verifier_encodage("v@:@^{opaqueCMSampleBuffer}l"));
}

TEST_F(SelfCheck, AConfigurationThatDoesNotHoldWhatWasSetFails) {
  for (int ignore : {DOUBLURE_REGLAGE_SON, DOUBLURE_REGLAGE_TAUX, DOUBLURE_REGLAGE_CANAUX}) {
    SCOPED_TRACE(ignore);
    ::doublure_sck_reglages_ignores(ignore);
    try {
      verifier();
      ADD_FAILURE() << "configuration accepted";
    } catch (const ErreurExecution& e) {
      EXPECT_EQ(std::string(e.what()), "configuration de ScreenCaptureKit refusée");
    }
  }
  ::doublure_sck_reglages_ignores(0);
  // With nothing ignored the same call passes, which ties the failures above to the ignored
  // settings. The count below then shows that the refused configurations were released as well.
  EXPECT_NO_THROW(verifier());
  rien_de_touche();
  EXPECT_EQ(vivants_en_plus(), 0);
}

// In a process of its own, where the output class is made for the first time from a protocol
// that declares `types`: exits 0 when verifier gives `attendu` ("" for the report), with a
// line on standard error otherwise.
[[noreturn]] void verifier_sortie_declaree(const char* types, const std::string& attendu) {
  // The exit code tells which expectation broke: 2 for a class already made, 3 for an encoding
  // wrongly accepted, 4 for a wrong or unexpected error. _Exit ends the process without running
  // static destructors or exit handlers.
  const auto fin = [](int code, const std::string& raison) {
    std::fprintf(stderr, "%s\n", raison.c_str());
    std::_Exit(code);
  };
  // If the class already existed, the encoding declared just after would come too late to shape
  // it, and the result would say nothing about `types`.
  if (macos::charger().objc_lookUpClass("QuorvelSortieAudio")) fin(2, "la classe existe déjà");
  ::doublure_sck_encodage_sortie(types);
  try {
    const std::string rapport = verifier();
    if (!attendu.empty()) fin(3, "acceptée : " + rapport);
  } catch (const ErreurExecution& e) {
    // When a report is expected `attendu` is empty, so any message differs from it and ends here
    // with 4.
    if (e.what() != attendu) fin(4, std::string("refusée : ") + e.what());
  }
  std::_Exit(0);
}

TEST_F(SelfCheck, TheOutputClassTakesTheDeclaredEncodingAndAnUnexpectedOneFails) {
  // This style runs the test program again for each death test instead of going on from a fork of
  // the current process, so the child begins with no output class made by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string debut = "signature inattendue pour stream:didOutputSampleBuffer:ofType: : ";
  struct Cas {
    const char* types;
    std::string attendu;
  };
  for (const Cas& c : {Cas{"v40@0:8@16^v24q32", debut + "v, @, :, @, ^v, q"},
                       Cas{"v40@0:8@16^{opaqueCMSampleBuffer=}24Q32",
                           debut + "v, @, :, @, ^{opaqueCMSampleBuffer=}, Q"},
                       Cas{"v36@0:8@16^{opaqueCMSampleBuffer=}24l32", ""}}) {
    SCOPED_TRACE(c.types);
    // The empty pattern matches whatever the child wrote; the exit code alone decides.
    EXPECT_EXIT(verifier_sortie_declaree(c.types, c.attendu), ::testing::ExitedWithCode(0), "");
  }
}

class PacketTrial : public SelfCheck {};

// Builds a packet for each rate and layout, then reads it back through CoreMedia's own accessors:
// sample data, format description and timestamp.
TEST_F(PacketTrial, TheTestPacketHoldsTheSignalAsLaidOut) {
  const macos::ModulesCoreMedia& cm = macos::charger().coremedia;
  using Horodatage = CMTime (*)(CMSampleBufferRef);
  // The symbol comes back untyped, so this signature must match the function's real one, including
  // the CMTime returned by value.
  const auto horodatage =
      reinterpret_cast<Horodatage>(D().symbole("CMSampleBufferGetPresentationTimeStamp"));
  ASSERT_NE(horodatage, nullptr);
  struct Cas {
    double taux;
    std::int64_t canaux;
    bool entrelace;
    long trames;
    std::uint32_t drapeaux, par_trame;
  };
  // A packet holds a tenth of a second, rounded down: 22050.5 Hz gives 2205 frames. Bytes per
  // frame are 4 times the channels when interleaved (12 for three channels) and 4 when each
  // channel is separate. With one channel the `entrelace` choice changes nothing, hence two
  // identical results at 16 kHz.
  for (const Cas& c : {Cas{16000, 1, false, 1600, 9, 4}, Cas{16000, 1, true, 1600, 9, 4},
                       Cas{48000, 2, true, 4800, 9, 8}, Cas{48000, 2, false, 4800, 41, 4},
                       Cas{22050.5, 3, true, 2205, 9, 12}}) {
    SCOPED_TRACE(c.taux);
    verification::PaquetEssai essai(cm, c.taux, c.canaux, c.entrelace);
    CMSampleBufferRef p = essai.paquet();
    EXPECT_EQ(cm.CMSampleBufferGetNumSamples(p), c.trames);
    CMBlockBufferRef b = cm.CMSampleBufferGetDataBuffer(p);
    const std::size_t longueur = cm.CMBlockBufferGetDataLength(b);
    // Four bytes per float, whatever the layout: 4800 frames of 2 channels make 38400 bytes.
    ASSERT_EQ(longueur, 4u * static_cast<std::size_t>(c.trames * c.canaux));
    std::vector<float> valeurs(longueur / 4);
    ASSERT_EQ(cm.CMBlockBufferCopyDataBytes(b, 0, longueur, valeurs.data()), 0);
    const auto& s = essai.signal();
    for (std::size_t v = 0; v < s.size(); ++v) {
      for (std::size_t i = 0; i < s[v].size(); i += 97) {
        // Separate channels lie one after the other, interleaved ones alternate frame by frame.
        // For channel 1, frame 97 of the 48 kHz stereo packet, the value is at 4800 + 97 = 4897
        // when separate and at 97 * 2 + 1 = 195 when interleaved.
        const std::size_t position =
            c.canaux > 1 && !c.entrelace ? v * s[v].size() + i : i * s.size() + v;
        ASSERT_EQ(valeurs[position], s[v][i]) << "channel " << v << " frame " << i;
      }
    }
    EXPECT_EQ(s[0].front(), -0.5f);
    EXPECT_EQ(s[0].back(), 0.5f);
    // Holds for the three-channel case alone.
    if (s.size() > 2) {
      EXPECT_EQ(s[2][7], 0.2f);
    }
    const AudioStreamBasicDescription* d = cm.CMAudioFormatDescriptionGetStreamBasicDescription(
        cm.CMSampleBufferGetFormatDescription(p));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->mSampleRate, c.taux);
    EXPECT_EQ(d->mFormatID, 1819304813u);
    EXPECT_EQ(d->mFormatFlags, c.drapeaux);
    EXPECT_EQ(d->mBytesPerPacket, c.par_trame);
    EXPECT_EQ(d->mFramesPerPacket, 1u);
    EXPECT_EQ(d->mBytesPerFrame, c.par_trame);
    EXPECT_EQ(d->mChannelsPerFrame, static_cast<std::uint32_t>(c.canaux));
    EXPECT_EQ(d->mBitsPerChannel, 32u);
    EXPECT_EQ(d->mReserved, 0u);
    const CMTime t = horodatage(p);
    EXPECT_EQ(t.value, 0);
    // The timescale is an integer, so 22050.5 becomes 22050 here while the format description
    // keeps the fraction.
    EXPECT_EQ(t.timescale, static_cast<std::int32_t>(c.taux));
  }
  EXPECT_EQ(vivants_en_plus(), 0);
}

TEST_F(PacketTrial, ReceptionGivesWhatIsExpected) {
  struct Cas {
    double taux;
    std::int64_t canaux;
    bool entrelace;
    std::size_t attendus;
  };
  // Counts are for the 16 kHz output, listed by hand because a tenth of a second does not always
  // give 1600: at 8 kHz, 800 frames give 1598, which is 2 * (800 - 1).
  for (const Cas& c :
       {Cas{16000, 1, false, 1600}, Cas{48000, 2, true, 1600}, Cas{48000, 2, false, 1600},
        Cas{44100, 1, false, 1600}, Cas{8000, 1, false, 1598}, Cas{32000, 4, false, 1600}}) {
    SCOPED_TRACE(std::to_string(c.taux) + " Hz, " + std::to_string(c.canaux) + " channels");
    const ResultatEssai r = essai_paquet(c.taux, c.canaux, c.entrelace);
    // Both sizes are settled before the loop, which indexes the two vectors together. The
    // comparison is exact, with no tolerance.
    ASSERT_EQ(r.attendu.size(), c.attendus);
    ASSERT_EQ(r.obtenu.size(), c.attendus);
    for (std::size_t i = 0; i < c.attendus; ++i) ASSERT_EQ(r.obtenu[i], r.attendu[i]) << i;
  }
  rien_de_touche();
}

TEST_F(PacketTrial, ExpectedSamplesAreComputedFromTheSignal) {
  // 16 kHz: the ramp itself.
  const ResultatEssai seize = essai_paquet();
  ASSERT_EQ(seize.attendu.size(), 1600u);
  EXPECT_EQ(seize.attendu[0], -0.5f);
  EXPECT_EQ(seize.attendu[1599], 0.5f);
  // The step is 1/1599 because 1600 values have 1599 gaps, which puts the last one at 0.5. The sum
  // is done in double and narrowed once, as exact equality leaves no room for another rounding.
  EXPECT_EQ(seize.attendu[800], static_cast<float>(-0.5 + 800.0 * (1.0 / 1599.0)));
  // 48 kHz stereo: means of three successive values of (ramp + 0.1) / 2.
  const ResultatEssai stereo = essai_paquet(48000, 2, true);
  ASSERT_EQ(stereo.attendu.size(), 1600u);
  // Mono mix of one 48 kHz frame: the ramp on the first channel, a constant 0.1 on the second,
  // averaged in float.
  const auto melange = [](std::size_t i) {
    const float rampe = static_cast<float>(-0.5 + static_cast<double>(i) * (1.0 / 4799.0));
    return (rampe + 0.1f) / 2.0f;
  };
  for (std::size_t g = 0; g < 1600; g += 123) {
    // Output g covers frames 3g to 3g + 2, so g = 123 averages frames 369, 370 and 371. Summing in
    // this order and dividing once matters, since float rounding depends on it.
    const float somme = melange(3 * g) + melange(3 * g + 1) + melange(3 * g + 2);
    EXPECT_EQ(stereo.attendu[g], somme / 3.0f) << g;
  }
}

TEST_F(PacketTrial, AFailingCreationCallStopsTheChain) {
  // A null name counts calls to every CoreMedia function together; taking the difference leaves
  // out those made before.
  const long avant = D().doublure_coremedia_appels(nullptr);
  ASSERT_EQ(::doublure_coremedia_echouer("CMBlockBufferCreateWithMemoryBlock", 1, -12702), 0);
  try {
    essai_paquet();
    ADD_FAILURE() << "no failure";
  } catch (const PaquetImpossible& e) {
    EXPECT_STREQ(e.what(), "CoreMedia : code -12702");
    // A status code is the whole reason, so there is no exception to carry as cause, unlike the
    // failures raised in the wrapping test below.
    EXPECT_EQ(e.cause(), nullptr);
  }
  EXPECT_EQ(D().doublure_coremedia_appels(nullptr) - avant, 1) << "CoreMedia was called again";
  ASSERT_EQ(::doublure_coremedia_echouer("CMAudioFormatDescriptionCreate", 1, -12710), 0);
  EXPECT_THROW(essai_paquet(), PaquetImpossible);
  // The chain stopped at the format description, before the sample buffer was made. The live count
  // that follows shows that what had been made by then was released.
  EXPECT_EQ(D().doublure_coremedia_appels("CMAudioSampleBufferCreateReadyWithPacketDescriptions"),
            0);
  EXPECT_EQ(vivants_en_plus(), 0);
}

// Creation calls that raise what the current case asks for.
struct Lanceur {
  // The CoreMedia table holds plain function pointers, which cannot carry captured state, so the
  // action passes through this static. It must be set before a replaced call runs.
  static inline std::function<void()> lancer;
  static OSStatus remplacer(const void*, CMBlockBufferRef, std::size_t, std::size_t) {
    lancer();
    return 0;
  }
  static CMTime horodatage(std::int64_t, std::int32_t) {
    lancer();
    return {};
  }
};

// The kind and message of a wrapped cause, told apart without the component's own naming.
std::string decrire_cause(const std::exception_ptr& cause) {
  // Rethrowing a null pointer is undefined, so absence is answered first. Rethrowing is then what
  // gives back the original type, and the catch-all has to come last.
  if (!cause) return "aucune";
  try {
    std::rethrow_exception(cause);
  } catch (const ValeurInvalide& e) {
    return std::string("ValeurInvalide / ") + e.what();
  } catch (const std::length_error& e) {
    return std::string("length_error / ") + e.what();
  } catch (int v) {
    return "int / " + std::to_string(v);
  } catch (...) {
    return "autre";
  }
}

// Replaces one CoreMedia call by one that throws, and checks both the wrapper's message and the
// exception kept inside it.
TEST_F(PacketTrial, AFailureRaisedWhileMakingThePacketIsWrappedWithItsCause) {
  struct Cas {
    const char* nom;
    bool a_l_horodatage;  // raised by the last call of the chain rather than the second
    std::function<void()> lancer;
    const char* message;
    const char* cause;
  };
  // The message is the kind, then the text. A thrown int has no text, so its message ends right
  // after the separator, but the value 7 can still be recovered from the cause.
  const Cas cas[] = {
      {"ours", false, [] { throw ValeurInvalide("octets refusés"); },
       "ValeurInvalide : octets refusés", "ValeurInvalide / octets refusés"},
      {"standard", true, [] { throw std::length_error("trop long"); },
       "std::length_error : trop long", "length_error / trop long"},
      {"no exception", false, [] { throw 7; }, "exception inconnue : ", "int / 7"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    // A copy of the table, so the replacement lasts for this case and the loaded functions stay as
    // they were.
    macos::ModulesCoreMedia cm = macos::charger().coremedia;
    Lanceur::lancer = c.lancer;
    if (c.a_l_horodatage) {
      cm.CMTimeMake = &Lanceur::horodatage;
    } else {
      cm.CMBlockBufferReplaceDataBytes = &Lanceur::remplacer;
    }
    try {
      // The constructor itself throws, so the object's destructor does not run; what was made up
      // to then must be released on the way out.
      verification::PaquetEssai essai(cm, 16000, 1, false);
      ADD_FAILURE() << "no failure";
    } catch (const PaquetImpossible& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(decrire_cause(e.cause()), c.cause);
    }
  }
  Lanceur::lancer = nullptr;
  // What the chain had made before the failure is released.
  EXPECT_EQ(vivants_en_plus(), 0);
}

// A failure on the receiving side is not raised to the caller: the result comes back with nothing
// obtained, the expected samples still complete, and the reason written on standard error.
TEST_F(PacketTrial, AnUndecodablePacketReturnsNothingAndOneTrace) {
  ASSERT_EQ(::doublure_coremedia_echouer("CMBlockBufferCopyDataBytes", 1, -12700), 0);
  test::ErreurStandard err;
  const ResultatEssai r = essai_paquet();
  EXPECT_TRUE(r.obtenu.empty());
  EXPECT_EQ(r.attendu.size(), 1600u);
  const std::string trace = err.texte();
  EXPECT_NE(trace.find("CMBlockBufferCopyDataBytes : -12700"), std::string::npos) << trace;
  // Searching from position 1 skips the word that opens the first trace, so a match means a second
  // one.
  EXPECT_EQ(trace.find("Trace", 1), std::string::npos) << "more than one trace: " << trace;
}

TEST_F(PacketTrial, RejectsArgumentsOutsideItsRange) {
  // At 9.99 Hz a tenth of a second holds less than one whole frame. NaN needs care because every
  // ordered comparison with it is false, so a lone "too small" test would let it in; HUGE_VAL
  // stands for infinity.
  for (double taux : {0.0, 9.99, -16000.0, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(essai_paquet(taux), ValeurInvalide) << taux;
  }
  EXPECT_THROW(essai_paquet(16000, 0), ValeurInvalide);
}

}  // namespace
}  // namespace capture_mac
