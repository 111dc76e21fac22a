#pragma once
// The mix-down's vector loops: frames [0, f) of 2, 4, 6 or 8 channels of little-endian samples
// mixed down into `sortie`, as many as the vectors take; each returns how many it did, the rest
// being left to the scalar loop, and 0 for other channel counts. Interleaved, or channel after
// channel with `par_voie` samples per channel. The widest vectors that largeur_permise() allows.

#include <cstddef>

namespace capture_mac::vecteurs {

std::size_t flottants32(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
                        bool entrelace, std::size_t par_voie);
std::size_t entiers16(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
                      bool entrelace, std::size_t par_voie);

}  // namespace capture_mac::vecteurs
