// The stand-in declares the platform's types itself, as the frameworks do, and the capture
// component declares them on its own side: a mistake made on one side only shows here, field
// by field.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "../../doublure_macos/interne/types_plateforme.hpp"
#include "../../doublure_macos/objc/runtime.hpp"
#include "capture_mac/macos/coremedia.hpp"
#include "capture_mac/macos/types.hpp"

namespace {

namespace composant = capture_mac::macos;

struct Disposition {
  std::string nom;
  std::size_t decalage_doublure, taille_doublure;
  std::size_t decalage_composant, taille_composant;
};

#define QUORVEL_CHAMP(doublure_t, composant_t, champ)                                 \
  Disposition {                                                                       \
#composant_t "::" #champ, offsetof(doublure_t, champ), sizeof(doublure_t::champ), \
        offsetof(composant_t, champ), sizeof(composant_t::champ)                      \
  }
#define QUORVEL_ENTIER(doublure_t, composant_t)                 \
  Disposition {                                                 \
#composant_t, 0, sizeof(doublure_t), 0, sizeof(composant_t) \
  }
#define QUORVEL_STRUCTURE(doublure_t, composant_t)                                      \
  Disposition{#composant_t " (taille)", 0, sizeof(doublure_t), 0, sizeof(composant_t)}, \
      Disposition {                                                                     \
#composant_t " (alignement)", 0, alignof(doublure_t), 0, alignof(composant_t)       \
  }

TEST(Declarations, EachFieldHasTheSamePlaceAndSizeOnBothSides) {
  using D_ASBD = doublure::AudioStreamBasicDescription;
  using D_CMTime = doublure::CMTime;
  const Disposition table[] = {
      QUORVEL_STRUCTURE(D_CMTime, CMTime),
      QUORVEL_CHAMP(D_CMTime, CMTime, value),
      QUORVEL_CHAMP(D_CMTime, CMTime, timescale),
      QUORVEL_CHAMP(D_CMTime, CMTime, flags),
      QUORVEL_CHAMP(D_CMTime, CMTime, epoch),
      QUORVEL_STRUCTURE(D_ASBD, AudioStreamBasicDescription),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mSampleRate),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mFormatID),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mFormatFlags),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mBytesPerPacket),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mFramesPerPacket),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mBytesPerFrame),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mChannelsPerFrame),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mBitsPerChannel),
      QUORVEL_CHAMP(D_ASBD, AudioStreamBasicDescription, mReserved),
      QUORVEL_STRUCTURE(::objc_method_description, composant::objc_method_description),
      QUORVEL_CHAMP(::objc_method_description, composant::objc_method_description, name),
      QUORVEL_CHAMP(::objc_method_description, composant::objc_method_description, types),
      QUORVEL_ENTIER(doublure::OSStatus, OSStatus),
      QUORVEL_ENTIER(doublure::CMItemCount, CMItemCount),
      QUORVEL_ENTIER(doublure::CMBlockBufferFlags, CMBlockBufferFlags),
      QUORVEL_ENTIER(doublure::CMTimeScale, CMTimeScale),
      QUORVEL_ENTIER(doublure::CMTimeValue, CMTimeValue),
      QUORVEL_ENTIER(doublure::CMTimeFlags, CMTimeFlags),
      QUORVEL_ENTIER(doublure::CMTimeEpoch, CMTimeEpoch),
      QUORVEL_ENTIER(::BOOL, composant::BOOL),
      QUORVEL_ENTIER(::NSInteger, composant::NSInteger),
      QUORVEL_ENTIER(::NSUInteger, composant::NSUInteger),
  };
  for (const Disposition& d : table) {
    SCOPED_TRACE(d.nom);
    EXPECT_EQ(d.decalage_doublure, d.decalage_composant);
    EXPECT_EQ(d.taille_doublure, d.taille_composant);
  }
}

// Signedness travels with the bits: a status or a count read with the wrong sign is another
// number.
TEST(Declarations, IntegersHaveTheSameSignednessOnBothSides) {
  EXPECT_EQ(std::is_signed_v<doublure::OSStatus>, std::is_signed_v<OSStatus>);
  EXPECT_EQ(std::is_signed_v<doublure::CMItemCount>, std::is_signed_v<CMItemCount>);
  EXPECT_EQ(std::is_signed_v<doublure::CMTimeScale>, std::is_signed_v<CMTimeScale>);
  EXPECT_EQ(std::is_signed_v<doublure::CMTimeValue>, std::is_signed_v<CMTimeValue>);
  EXPECT_EQ(std::is_signed_v<::BOOL>, std::is_signed_v<composant::BOOL>);
  EXPECT_EQ(std::is_signed_v<::NSInteger>, std::is_signed_v<composant::NSInteger>);
}

// The reference types name the platform's opaque tags on both sides: the same pointers.
TEST(Declarations, ReferencesAreTheSameTypes) {
  EXPECT_TRUE((std::is_same_v<doublure::CMSampleBufferRef, CMSampleBufferRef>));
  EXPECT_TRUE((std::is_same_v<doublure::CMBlockBufferRef, CMBlockBufferRef>));
  EXPECT_TRUE((std::is_same_v<doublure::CMFormatDescriptionRef, CMFormatDescriptionRef>));
  EXPECT_TRUE((std::is_same_v<doublure::CFAllocatorRef, CFAllocatorRef>));
  EXPECT_TRUE((std::is_same_v<doublure::CFDictionaryRef, CFDictionaryRef>));
  EXPECT_TRUE((std::is_same_v<doublure::CFTypeRef, CFTypeRef>));
}

}  // namespace
