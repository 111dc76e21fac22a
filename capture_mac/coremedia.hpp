#pragma once
// CoreMedia as the capture reaches it: the few types and C functions it calls, declared here
// from the platform's public documentation, and the binding table that holds the functions.
// Packet reception knows CoreMedia only through such a table; the macOS binding fills one from
// the loaded framework, tests fill one of their own.

#include <cstddef>
#include <cstdint>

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

namespace capture_mac {

// The CoreMedia functions that packet reception and the packet self-check call, under the
// platform's names and C signatures.
struct ModulesCoreMedia {
  // Packet access, on the delivery queue.
  CMItemCount (*CMSampleBufferGetNumSamples)(CMSampleBufferRef) = nullptr;
  CMBlockBufferRef (*CMSampleBufferGetDataBuffer)(CMSampleBufferRef) = nullptr;
  std::size_t (*CMBlockBufferGetDataLength)(CMBlockBufferRef) = nullptr;
  OSStatus (*CMBlockBufferCopyDataBytes)(CMBlockBufferRef, std::size_t, std::size_t,
                                         void*) = nullptr;
  CMFormatDescriptionRef (*CMSampleBufferGetFormatDescription)(CMSampleBufferRef) = nullptr;
  const AudioStreamBasicDescription* (*CMAudioFormatDescriptionGetStreamBasicDescription)(
      CMAudioFormatDescriptionRef) = nullptr;

  // Packet creation, for the self-check.
  CMTime (*CMTimeMake)(std::int64_t, std::int32_t) = nullptr;
  OSStatus (*CMBlockBufferCreateWithMemoryBlock)(CFAllocatorRef, void*, std::size_t,
                                                 CFAllocatorRef,
                                                 const CMBlockBufferCustomBlockSource*,
                                                 std::size_t, std::size_t, CMBlockBufferFlags,
                                                 CMBlockBufferRef*) = nullptr;
  OSStatus (*CMBlockBufferReplaceDataBytes)(const void*, CMBlockBufferRef, std::size_t,
                                            std::size_t) = nullptr;
  OSStatus (*CMAudioFormatDescriptionCreate)(CFAllocatorRef, const AudioStreamBasicDescription*,
                                             std::size_t, const AudioChannelLayout*, std::size_t,
                                             const void*, CFDictionaryRef,
                                             CMAudioFormatDescriptionRef*) = nullptr;
  OSStatus (*CMAudioSampleBufferCreateReadyWithPacketDescriptions)(
      CFAllocatorRef, CMBlockBufferRef, CMFormatDescriptionRef, CMItemCount, CMTime,
      const AudioStreamPacketDescription*, CMSampleBufferRef*) = nullptr;

  // CoreFoundation's reference counting, for what the creation calls hand over.
  CFTypeRef (*CFRetain)(CFTypeRef) = nullptr;
  void (*CFRelease)(CFTypeRef) = nullptr;
};

}  // namespace capture_mac
