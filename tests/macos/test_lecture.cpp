// Reading CoreMedia packets: the copy of their bytes, their stream description and format.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capture_mac/macos/lecture.hpp"
#include "tests/kit/coremedia_factice.hpp"
#include "tests/kit/echec.hpp"

namespace capture_mac::macos {
namespace {

using essai::description;
using essai::echec;
using essai::liaison;
using essai::PaquetFactice;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The two integers and the two flags are neighbours of the same type, so swapped arguments still
// compile: the order is rate, channels, bits, float, interleaved.
FormatSon format_attendu(double taux, std::int64_t canaux, std::int64_t bits, bool flottant,
                         bool entrelace) {
  FormatSon f;
  f.taux = taux;
  f.canaux = canaux;
  f.bits = bits;
  f.flottant = flottant;
  f.entrelace = entrelace;
  return f;
}

// --- _copier ---------------------------------------------------------------------------------

TEST(Copy, CopiesTheWholeBlockFromTheStart) {
  PaquetFactice p =
      essai::paquet(description(16000, 1, 32, 9), 3, std::vector<float>{1.0f, 2.0f, 3.0f});
  const auto bloc = liaison().CMSampleBufferGetDataBuffer(p.ref());
  const std::vector<std::byte> copie = _copier(liaison(), bloc, p.octets.size());
  EXPECT_EQ(copie, p.octets);
  // One call has to fetch the whole block, from offset 0: three floats of 4 bytes make the 12
  // bytes checked below.
  EXPECT_EQ(p.copies, 1);
  EXPECT_EQ(p.decalage_copie, 0u);
  EXPECT_EQ(p.longueur_copie, 12u);
}

TEST(Copy, FailsWithTheCopysStatus) {
  // A negative, a positive and the lowest status: each nonzero value must throw, with the number
  // written in full in the message.
  for (OSStatus statut : {-12701, 1, std::numeric_limits<OSStatus>::min()}) {
    PaquetFactice p = essai::paquet(description(16000, 1, 32, 9), 1, std::vector<float>{1.0f});
    p.statut_copie = statut;
    const auto bloc = liaison().CMSampleBufferGetDataBuffer(p.ref());
    EXPECT_EQ(echec([&] { _copier(liaison(), bloc, 4); }),
              "ErreurExecution: CMBlockBufferCopyDataBytes : " + std::to_string(statut));
  }
}

TEST(Copy, FailsWhenTheBindingLacksTheFunction) {
  // No function is bound here. The block passed is null too, so the missing function has to be
  // reported before the block matters.
  ModulesCoreMedia vide;
  EXPECT_THAT(echec([&] { _copier(vide, nullptr, 4); }),
              HasSubstr("ErreurExecution: la liaison CoreMedia n'a pas la fonction "
                        "CMBlockBufferCopyDataBytes"));
}

// --- _champs and _format ---------------------------------------------------------------------

TEST(Fields, ReadsTheFirstEightFieldsByName) {
  // Each field holds a different value, so two fields read in the wrong order would show. The half
  // in the rate would be lost by a conversion to an integer. The ninth value, 8, fills the
  // reserved field, which is not checked.
  AudioStreamBasicDescription d{44100.5, 1, 2, 3, 4, 5, 6, 7, 8};
  const ChampsDescription c = _champs(&d);
  EXPECT_EQ(c.mSampleRate, 44100.5);
  EXPECT_EQ(c.mFormatID, 1u);
  EXPECT_EQ(c.mFormatFlags, 2u);
  EXPECT_EQ(c.mBytesPerPacket, 3u);
  EXPECT_EQ(c.mFramesPerPacket, 4u);
  EXPECT_EQ(c.mBytesPerFrame, 5u);
  EXPECT_EQ(c.mChannelsPerFrame, 6u);
  EXPECT_EQ(c.mBitsPerChannel, 7u);
  EXPECT_THAT(echec([] { _champs(nullptr); }), HasSubstr("ErreurExecution: "));
}

// The name becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
struct CasFormat {
  const char* nom;
  AudioStreamBasicDescription description;
  FormatSon attendu;
};

AudioStreamBasicDescription avec_identifiant(AudioStreamBasicDescription d, std::uint32_t id) {
  d.mFormatID = id;
  return d;
}

class FormatRead : public ::testing::TestWithParam<CasFormat> {};

TEST_P(FormatRead, FollowsTheFlagsAndTheBitCount) {
  const CasFormat& c = GetParam();
  PaquetFactice p;
  p.trames = 10;
  p.description = c.description;
  testing::internal::CaptureStderr();
  // The last two arguments serve the fallback: 400 bytes for 10 frames of 4-byte floats would
  // suggest ten channels. No case expects ten, so a fallback taken by mistake fails the
  // comparison.
  const FormatSon f = _format(liaison(), p.ref(), 10, 400, 16000.0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  EXPECT_EQ(f, c.attendu);
}

// Bit 1 of the flags means float and bit 32 means channel after channel: 41 is 9 + 32, while 2 | 4
// | 8 has neither and so gives interleaved integers. Zero channels are read as one, and zero bits
// as 32.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, FormatRead,
    ::testing::Values(
        // The self-check's packets: flags 9 interleaved, 41 channel after channel.
        CasFormat{"floats_interleaved", description(48000, 2, 32, 9),
                  format_attendu(48000, 2, 32, true, true)},
        CasFormat{"floats_planar", description(48000, 2, 32, 41),
                  format_attendu(48000, 2, 32, true, false)},
        CasFormat{"mono", description(16000, 1, 32, 9), format_attendu(16000, 1, 32, true, true)},
        CasFormat{"zero_channels_zero_bits", description(22050, 0, 0, 9),
                  format_attendu(22050, 1, 32, true, true)},
        // Signed integer and big-endian flags are not consulted.
        CasFormat{"int16", description(44100, 2, 16, 2 | 4 | 8),
                  format_attendu(44100, 2, 16, false, true)},
        // The format identifier is not consulted either.
        CasFormat{"format_id_ignored",
                  avec_identifiant(description(8000, 6, 64, 1 | 32), 0x61616320),
                  format_attendu(8000, 6, 64, true, false)}),
    [](const auto& info) { return std::string(info.param.nom); });

// An unreadable format: 32-bit floats, channel after channel, at the rate asked for, with as
// many channels as the byte count suggests, and always a stack trace.
TEST(FallbackFormat, GuessesTheChannelsFromTheLength) {
  struct Cas {
    std::size_t longueur;
    std::int64_t canaux;
  };
  // This must stay a constant expression: the braces below turn multiples of it into an unsigned
  // length, which is a narrowing error for a run-time value.
  const std::int64_t n = 7;
  // The guess is length / (4 · frames), with halves going to the even number and a minimum of one.
  // With 7 frames, 42 bytes give 1.5 → 2, 70 give 2.5 → 2, 98 give 3.5 → 4, and 14 give 0.5 → 0,
  // raised to 1.
  for (const Cas c : {Cas{4 * n, 1}, Cas{8 * n, 2}, Cas{6 * n, 2}, Cas{10 * n, 2}, Cas{14 * n, 4},
                      Cas{2 * n, 1}, Cas{0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.longueur << " octets");
    PaquetFactice p;
    p.trames = n;
    p.avec_description_format = false;
    testing::internal::CaptureStderr();
    const FormatSon f = _format(liaison(), p.ref(), n, c.longueur, 24000.0);
    const std::string erreurs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f, format_attendu(24000.0, c.canaux, 32, true, false));
    EXPECT_THAT(erreurs, HasSubstr("Trace"));
  }
}

TEST(FallbackFormat, SaysWhyTheFormatCouldNotBeRead) {
  struct Cas {
    const char* nom;
    bool avec_description_format;
    bool avec_description_flux;
    bool liaison_complete;
  };
  // Each case breaks a different step of the reading, and all must end in the same fallback.
  for (const Cas c : {Cas{"sans description de format", false, true, true},
                      Cas{"sans description de flux", true, false, true},
                      Cas{"liaison incomplete", true, true, false}}) {
    SCOPED_TRACE(c.nom);
    PaquetFactice p;
    p.trames = 4;
    p.avec_description_format = c.avec_description_format;
    // Rate, bits and layout all differ from the fallback's, so a format taken from this
    // description could not pass for the guess.
    if (c.avec_description_flux) p.description = description(48000, 2, 16, 0);
    ModulesCoreMedia m = liaison();
    // Only this case's own copy of the binding loses the function.
    if (!c.liaison_complete) m.CMAudioFormatDescriptionGetStreamBasicDescription = nullptr;
    testing::internal::CaptureStderr();
    const FormatSon f = _format(m, p.ref(), 4, 32, 16000.0);
    const std::string erreurs = testing::internal::GetCapturedStderr();
    // 32 bytes over 4 frames of 4-byte floats make two channels.
    EXPECT_EQ(f, format_attendu(16000.0, 2, 32, true, false));
    EXPECT_THAT(erreurs, HasSubstr("Trace"));
    // The trace shows the error as a type with its quoted message, unlike the "type: message" form
    // that the copy tests compare.
    EXPECT_THAT(erreurs, HasSubstr("ErreurExecution(\""));
    if (!c.liaison_complete) {
      EXPECT_THAT(erreurs, HasSubstr("CMAudioFormatDescriptionGetStreamBasicDescription"));
    }
  }
}

}  // namespace
}  // namespace capture_mac::macos
