#pragma once
// Packet decoding: the bytes of one CoreMedia audio packet, its stream format, and the mono
// 32-bit float samples made from them. Packet reception (Noyau::_recevoir) chains these once
// per packet on the delivery queue; the packet self-check uses them too.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bloc.hpp"
#include "coremedia.hpp"
#include "format_son.hpp"
#include "reechantillonneur.hpp"

namespace capture_mac {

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
std::vector<std::byte> _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc,
                               std::size_t longueur);
// The same copy into the first `longueur` bytes of `destination`, grown when shorter.
void _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
             std::vector<std::byte>& destination);
void _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
             std::vector<float>& destination);

// The stream description's leading fields. Fails with ErreurExecution when there is none.
ChampsDescription _champs(const AudioStreamBasicDescription* description);

// The packet's stream format. Never fails: when it cannot be read, writes the stack trace to
// standard error and takes the packet for 32-bit floats, channel after channel, at
// `taux_demande`, with as many channels as the byte count suggests for `n` frames.
FormatSon _format(const ModulesCoreMedia& modules, CMSampleBufferRef paquet, std::int64_t n,
                  std::size_t longueur, double taux_demande) noexcept;

// At most `n` mono samples: the mean of the channels of each frame that `donnees` holds,
// decoded as little-endian samples of `format_son`. Fails with ValeurInvalide for a sample
// type it cannot decode ("format audio inattendu : {bits} bits") and for a byte count that is
// not a whole number of samples.
Bloc en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son);
// How many samples en_mono gives for `octets` bytes; fails as en_mono does.
std::size_t trames_mono(std::size_t octets, std::int64_t n, const FormatSon& format_son);
// The same samples written to `sortie`, which has room for trames_mono of them; returns how
// many were written. `sortie` may also be where `donnees` starts, when sur_place(format_son):
// the samples are then written over the bytes they are made from.
std::size_t en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son,
                    float* sortie);
// Whether en_mono can write its samples over its bytes: every sample size but 16 bits, which
// take less room than the samples made from them unless two channels are interleaved.
bool sur_place(const FormatSon& format_son);

// What packet reception reuses from one packet to the next, so that a stream in steady state
// allocates nothing: the copied bytes, the mono samples, the storage of the blocks that it
// appends, and its own copies of the stream's format and resampler, which change only at a
// start. Touched by one packet at a time.
struct ZonesReception {
  // Float-sized, so that the mix-down can write its samples over the bytes: one buffer fewer
  // for a packet to bring into the cache.
  std::vector<float> octets;
  // The mono samples, for formats that cannot be mixed down over their bytes.
  std::vector<float> mono;
  // Only the packet holding these zones makes blocks from it.
  Reserve reserve{256, Reserve::Preneurs::UN_A_LA_FOIS};
  std::optional<FormatSon> format;
  std::uint64_t vue_format = 0;
  std::shared_ptr<Reechantillonneur> reechantillonneur;
  std::uint64_t vue_reechantillonneur = 0;
  // Set by the packet that uses these zones. Taken without waiting: a late packet of a stream
  // being let go, still running beside the new stream's, uses zones of its own.
  std::atomic<bool> occupees{false};
};

// The `longueur` bytes of a packet's block buffer, decoded as `format_son` and brought to the
// recorder's rate: one block, its storage from `zones`. A null `bloc` means they are already
// in `zones.octets`. Fails as _copier, en_mono and the resampler do, in that order.
Bloc _convertir(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
                std::int64_t n, const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                ZonesReception& zones);

// The same from bytes already out of the packet: `donnees` decoded as `format_son` for `n`
// frames, brought to the recorder's rate. Fails as en_mono and the resampler do.
Bloc _convertir_octets(std::span<const std::byte> donnees, std::int64_t n,
                       const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                       ZonesReception& zones);

// Mono samples at the stream's rate brought to the recorder's: one block, its storage from
// `zones`. Fails as the resampler does.
Bloc _reechantillonner(std::span<const float> mono, Reechantillonneur& reechantillonneur,
                       ZonesReception& zones);
}  // namespace capture_mac
