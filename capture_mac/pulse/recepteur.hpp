#pragma once
// What a capture session reaches of the recorder: the packets, and a stop that came on its own.
// Both are called on the session's own thread, one call at a time, never after the session's
// destruction returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "capture_mac/format_son.hpp"

namespace capture_mac::pulse {

class Recepteur {
 public:
  virtual ~Recepteur() = default;
  // One packet: `trames` frames of `format`, little-endian bytes valid only during the call.
  virtual void recevoir(std::span<const std::byte> octets, std::int64_t trames,
                        const FormatSon& format) noexcept = 0;
  // The session stopped on its own after it was live: the library's error code and text.
  virtual void arret(std::optional<std::int64_t> code, const std::string& texte) noexcept = 0;
};

}  // namespace capture_mac::pulse
