#pragma once
// An in-memory stand-in for the CoreMedia calls of packet reception, for the benchmarks: a
// packet is its own block buffer and format description.

#include <cstddef>
#include <cstring>
#include <vector>

#include "capture_mac/coremedia.hpp"

namespace capture_mac::banc {

struct Paquet {
  CMItemCount trames = 0;
  std::vector<std::byte> octets;
  AudioStreamBasicDescription description{};
};

inline Paquet& de(const void* ref) {
  return *static_cast<Paquet*>(const_cast<void*>(ref));
}

inline const ModulesCoreMedia& liaison() {
  static const ModulesCoreMedia m = [] {
    ModulesCoreMedia r;
    r.CMSampleBufferGetNumSamples = [](CMSampleBufferRef p) { return de(p).trames; };
    r.CMSampleBufferGetDataBuffer = [](CMSampleBufferRef p) {
      return reinterpret_cast<CMBlockBufferRef>(p);
    };
    r.CMBlockBufferGetDataLength = [](CMBlockBufferRef b) { return de(b).octets.size(); };
    r.CMBlockBufferCopyDataBytes = [](CMBlockBufferRef b, std::size_t decalage,
                                      std::size_t longueur, void* destination) -> OSStatus {
      std::memcpy(destination, de(b).octets.data() + decalage, longueur);
      return 0;
    };
    r.CMSampleBufferGetFormatDescription = [](CMSampleBufferRef p) {
      return reinterpret_cast<CMFormatDescriptionRef>(p);
    };
    r.CMAudioFormatDescriptionGetStreamBasicDescription = [](CMAudioFormatDescriptionRef f) {
      return static_cast<const AudioStreamBasicDescription*>(&de(f).description);
    };
    return r;
  }();
  return m;
}

inline CMSampleBufferRef ref(Paquet& p) {
  return reinterpret_cast<CMSampleBufferRef>(&p);
}

}  // namespace capture_mac::banc
