#pragma once
// Decoding: the little-endian bytes of one packet, as its stream format says, made into mono
// 32-bit float samples.

#include <cstddef>
#include <cstdint>
#include <span>

#include "bloc.hpp"
#include "format_son.hpp"

namespace capture_mac {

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

}  // namespace capture_mac
