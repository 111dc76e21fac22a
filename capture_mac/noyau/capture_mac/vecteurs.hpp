#pragma once
// The stereo mix-down's vector loops: frames [0, f) of two channels of little-endian samples
// mixed down into `sortie`, as many as the vectors take; each returns how many it did, the rest
// being left to the scalar loop. Interleaved, or channel after channel with `par_voie` samples
// per channel. The widest vectors that largeur_permise() allows.

#include <cstddef>

namespace capture_mac::vecteurs {

std::size_t flottants32_stereo(const std::byte* octets, float* sortie, std::size_t f,
                               bool entrelace, std::size_t par_voie);
std::size_t entiers16_stereo(const std::byte* octets, float* sortie, std::size_t f, bool entrelace,
                             std::size_t par_voie);

}  // namespace capture_mac::vecteurs
