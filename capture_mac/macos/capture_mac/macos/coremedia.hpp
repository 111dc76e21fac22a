#pragma once
// CoreMedia as the capture reaches it: the few types and C functions it calls, declared here
// from the platform's public documentation, and the binding table that holds the functions.
// The reading of packets knows CoreMedia only through such a table; the loader fills one from
// the loaded framework, tests fill one of their own.

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {
using OSStatus = std::int32_t;
using CMItemCount = long;  // a signed long on the platform
using CMBlockBufferFlags = std::uint32_t;
using CMTimeScale = std::int32_t;
using CMTimeValue = std::int64_t;
using CMTimeEpoch = std::int64_t;
using CMTimeFlags = std::uint32_t;

struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
};

struct AudioStreamBasicDescription {
  double mSampleRate;
  std::uint32_t mFormatID;
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};

using CFTypeRef = const void*;
using CFAllocatorRef = const struct __CFAllocator*;
using CFDictionaryRef = const struct __CFDictionary*;
using CMSampleBufferRef = struct opaqueCMSampleBuffer*;
using CMBlockBufferRef = struct OpaqueCMBlockBuffer*;
using CMFormatDescriptionRef = const struct opaqueCMFormatDescription*;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;
struct CMBlockBufferCustomBlockSource;
struct AudioChannelLayout;
struct AudioStreamPacketDescription;
}

static_assert(sizeof(CMTime) == 24);
static_assert(sizeof(AudioStreamBasicDescription) == 40);

namespace capture_mac::macos {

// The CoreMedia functions that packet reception and the packet self-check call, one line each:
// the library that defines it, its platform name, its C signature. The macOS binding binds every
// one of them, and fails to load without any.
#define CAPTURE_MAC_COREMEDIA(X)                                                                  \
  /* Packet access, on the delivery queue. */                                                     \
  X(CoreMedia, CMSampleBufferGetNumSamples, CMItemCount (*)(CMSampleBufferRef))                   \
  X(CoreMedia, CMSampleBufferGetDataBuffer, CMBlockBufferRef (*)(CMSampleBufferRef))              \
  X(CoreMedia, CMBlockBufferGetDataLength, std::size_t (*)(CMBlockBufferRef))                     \
  X(CoreMedia, CMBlockBufferCopyDataBytes,                                                        \
    OSStatus (*)(CMBlockBufferRef, std::size_t, std::size_t, void*))                              \
  X(CoreMedia, CMSampleBufferGetFormatDescription, CMFormatDescriptionRef (*)(CMSampleBufferRef)) \
  X(CoreMedia, CMAudioFormatDescriptionGetStreamBasicDescription,                                 \
    const AudioStreamBasicDescription* (*)(CMAudioFormatDescriptionRef))                          \
  /* Packet creation, for the self-check. */                                                      \
  X(CoreMedia, CMTimeMake, CMTime (*)(std::int64_t, std::int32_t))                                \
  X(CoreMedia, CMBlockBufferCreateWithMemoryBlock,                                                \
    OSStatus (*)(CFAllocatorRef, void*, std::size_t, CFAllocatorRef,                              \
                 const CMBlockBufferCustomBlockSource*, std::size_t, std::size_t,                 \
                 CMBlockBufferFlags, CMBlockBufferRef*))                                          \
  X(CoreMedia, CMBlockBufferReplaceDataBytes,                                                     \
    OSStatus (*)(const void*, CMBlockBufferRef, std::size_t, std::size_t))                        \
  X(CoreMedia, CMAudioFormatDescriptionCreate,                                                    \
    OSStatus (*)(CFAllocatorRef, const AudioStreamBasicDescription*, std::size_t,                 \
                 const AudioChannelLayout*, std::size_t, const void*, CFDictionaryRef,            \
                 CMAudioFormatDescriptionRef*))                                                   \
  X(CoreMedia, CMAudioSampleBufferCreateReadyWithPacketDescriptions,                              \
    OSStatus (*)(CFAllocatorRef, CMBlockBufferRef, CMFormatDescriptionRef, CMItemCount, CMTime,   \
                 const AudioStreamPacketDescription*, CMSampleBufferRef*))                        \
  /* CoreFoundation's reference counting, for what the creation calls hand over. */               \
  X(CoreFoundation, CFRetain, CFTypeRef (*)(CFTypeRef))                                           \
  X(CoreFoundation, CFRelease, void (*)(CFTypeRef))

// The table of those functions, under their platform names; null where not bound.
struct ModulesCoreMedia {
#define CAPTURE_MAC_CHAMP(bibliotheque, nom, type) std::type_identity_t<type> nom = nullptr;
  CAPTURE_MAC_COREMEDIA(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
};

}  // namespace capture_mac::macos
