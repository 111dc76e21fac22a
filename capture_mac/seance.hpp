#pragma once
// What a capture session of any platform reaches of the recorder: the packets, with their
// format, and a stop that came on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "format_son.hpp"

namespace capture_mac {

// Called on the session's own thread or queue, one call at a time per session. Neither call
// waits, and neither stops or destroys a session.
class Recepteur {
 public:
  virtual ~Recepteur() = default;
  // One packet: `trames` frames of `format`, little-endian bytes valid only during the call.
  virtual void recevoir(std::span<const std::byte> octets, std::int64_t trames,
                        const FormatSon& format) noexcept = 0;
  // The session stopped on its own after it was live: the platform's code (absent when it has
  // none) and its text.
  virtual void arret(std::optional<std::int64_t> code, const std::string& texte) noexcept = 0;
};

}  // namespace capture_mac
