#pragma once
// One packet of any platform made into the recorder's samples: its bytes decoded as its stream
// format says, mixed down to mono and brought to the recorder's rate, in storage reused from
// packet to packet. Packet reception (Noyau::recevoir) runs this once per packet on the
// session's delivery thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bloc.hpp"
#include "decodage.hpp"
#include "format_son.hpp"
#include "reechantillonneur.hpp"
#include "seance.hpp"

namespace capture_mac {

// What packet reception reuses from one packet to the next, so that a stream in steady state
// allocates nothing: the copied bytes, the mono samples, the storage of the blocks that it
// appends, and its own copies of the stream's format and resampler, which change only with
// the stream's format. Touched by one packet at a time.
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

// A packet's bytes, decoded as `format_son` for `n` frames and brought to the recorder's rate:
// one block, its storage from `zones`. Bytes that must be copied out are copied once, straight
// into the block when they are already its samples (mono 32-bit float at the recorder's rate),
// else into `zones.octets`; `copies` says that _copier_a_part has already put them there.
// Fails as the copy, en_mono and the resampler do, in that order.
Bloc _convertir(const OctetsPaquet& octets, bool copies, std::int64_t n,
                const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                ZonesReception& zones);
// Copies bytes that must be copied out into `zones.octets`. Fails as the copy does.
void _copier_a_part(const OctetsPaquet& octets, ZonesReception& zones);

// The same from bytes in memory. Fails as en_mono and the resampler do.
Bloc _convertir_octets(std::span<const std::byte> donnees, std::int64_t n,
                       const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                       ZonesReception& zones);

// Mono samples at the stream's rate brought to the recorder's: one block, its storage from
// `zones`. Fails as the resampler does.
Bloc _reechantillonner(std::span<const float> mono, Reechantillonneur& reechantillonneur,
                       ZonesReception& zones);
}  // namespace capture_mac
