#pragma once
// The format of one stream's packets, read from its first packet.

#include <cstdint>

namespace capture_mac {

// Bits of the stream description's mFormatFlags that decoding consults.
inline constexpr std::uint32_t FLOTTANT = 1;         // samples are floating point
inline constexpr std::uint32_t VOIES_SEPAREES = 32;  // channels one after another

struct FormatSon {
  double taux = 0.0;        // frames per second
  std::int64_t canaux = 1;  // channels per frame
  std::int64_t bits = 32;   // bits of one sample of one channel
  bool flottant = true;     // floating-point samples
  bool entrelace = true;    // true: frame after frame; false: channel after channel
  friend bool operator==(const FormatSon&, const FormatSon&) = default;
};

}  // namespace capture_mac
