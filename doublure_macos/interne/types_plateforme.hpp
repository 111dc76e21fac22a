#pragma once
// CoreMedia's and CoreAudio's types as the stand-in's frameworks export them, declared here
// from the platform's public documentation, as a framework declares its own. The reference
// types point to the platform's opaque structure tags, so that a caller that declares them too
// passes the same pointers.

#include <cstddef>
#include <cstdint>

extern "C" {
struct __CFAllocator;
struct __CFDictionary;
struct opaqueCMSampleBuffer;
struct OpaqueCMBlockBuffer;
struct opaqueCMFormatDescription;
}

namespace doublure {

using OSStatus = std::int32_t;
using CMItemCount = long;
using CMBlockBufferFlags = std::uint32_t;
using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
using CMTimeFlags = std::uint32_t;
using CMTimeEpoch = std::int64_t;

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

struct AudioStreamPacketDescription {
  std::int64_t mStartOffset;
  std::uint32_t mVariableFramesInPacket;
  std::uint32_t mDataByteSize;
};

struct CMBlockBufferCustomBlockSource {
  std::uint32_t version;
  void* (*AllocateBlock)(void* refCon, std::size_t sizeInBytes);
  void (*FreeBlock)(void* refCon, void* doomedMemoryBlock, std::size_t sizeInBytes);
  void* refCon;
};

struct AudioChannelLayout;  // kept as bytes, never read

using CFTypeRef = const void*;
using CFAllocatorRef = const ::__CFAllocator*;
using CFDictionaryRef = const ::__CFDictionary*;
using CMSampleBufferRef = ::opaqueCMSampleBuffer*;
using CMBlockBufferRef = ::OpaqueCMBlockBuffer*;
using CMFormatDescriptionRef = const ::opaqueCMFormatDescription*;
using CMAudioFormatDescriptionRef = CMFormatDescriptionRef;

}  // namespace doublure
