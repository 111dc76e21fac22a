#pragma once
// Calls of the exported CoreMedia and CoreFoundation functions: counted per function, and
// scripted to fail by tests.

#include "interne/systeme.hpp"

namespace doublure::cm {

enum class Fonction {
  CMSampleBufferGetNumSamples,
  CMSampleBufferGetDataBuffer,
  CMSampleBufferGetFormatDescription,
  CMSampleBufferGetPresentationTimeStamp,
  CMBlockBufferGetDataLength,
  CMBlockBufferCopyDataBytes,
  CMBlockBufferReplaceDataBytes,
  CMBlockBufferAssureBlockMemory,
  CMBlockBufferCreateWithMemoryBlock,
  CMAudioFormatDescriptionCreate,
  CMAudioFormatDescriptionGetStreamBasicDescription,
  CMFormatDescriptionGetMediaType,
  CMAudioSampleBufferCreateReadyWithPacketDescriptions,
  CMTimeMake,
  CFRetain,
  CFRelease,
  CFGetRetainCount,
  nombre
};

// Counts one call of `f`, and gives the status that a test has scripted for it (0: none).
OSStatus appel(Fonction f);

void reinitialiser_appels();

}  // namespace doublure::cm
