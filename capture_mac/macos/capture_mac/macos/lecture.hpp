#pragma once
// The reading of CoreMedia audio packets: what the output object's callback does with each one
// on the delivery queue, before the recorder's reception takes the bytes. The packet's frame
// count, its stream format (read from the stream's first packet and kept for the stream) and
// its block buffer, whose bytes reception copies out once, straight to where it decodes them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/format_son.hpp"
#include "capture_mac/macos/coremedia.hpp"

namespace capture_mac::macos {

// Bits of the stream description's mFormatFlags that decoding consults.
inline constexpr std::uint32_t FLOTTANT = 1;         // samples are floating point
inline constexpr std::uint32_t VOIES_SEPAREES = 32;  // channels one after another

// The eight leading fields of a stream description, by name; the reserved ninth is not read.
struct ChampsDescription {
  double mSampleRate = 0.0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  friend bool operator==(const ChampsDescription&, const ChampsDescription&) = default;
};

// The binding's function `f`; fails with ErreurExecution naming `nom` when the binding lacks it.
[[noreturn]] void _fonction_absente(const char* nom);
template <class F>
F _fonction(F f, const char* nom) {
  if (!f) _fonction_absente(nom);
  return f;
}

// Copies the `longueur` bytes of a packet's block buffer; the copy outlives the packet.
// Fails with ErreurExecution "CMBlockBufferCopyDataBytes : {statut}" on a non-zero status.
std::vector<std::byte> _copier(const ModulesCoreMedia& modules, CMBlockBufferRef donnees,
                               std::size_t longueur);

// The stream description's leading fields. Fails with ErreurExecution when there is none.
ChampsDescription _champs(const AudioStreamBasicDescription* description);

// The packet's stream format. Never fails: when it cannot be read, writes the stack trace to
// standard error and takes the packet for 32-bit floats, channel after channel, at
// `taux_demande`, with as many channels as the byte count suggests for `n` frames.
FormatSon _format(const ModulesCoreMedia& modules, CMSampleBufferRef paquet, std::int64_t n,
                  std::size_t longueur, double taux_demande) noexcept;

// What the reading of one stream's packets keeps from one packet to the next: the format read
// from its first one. All zero bytes: nothing read yet. Touched by one packet at a time.
struct LectureFlux {
  bool format_lu;
  FormatSon format;
};

// One packet of the stream that `lecture` belongs to, read through `modules` and handed to
// `noyau`'s reception. A packet without frames or data is left out; a packet that cannot be
// read counts as a failed one. Never fails.
void lire_paquet(const ModulesCoreMedia* modules, CMSampleBufferRef paquet, Noyau& noyau,
                 LectureFlux& lecture) noexcept;

}  // namespace capture_mac::macos
