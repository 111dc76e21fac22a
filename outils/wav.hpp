#pragma once
// Writes mono samples to a WAV file, as 16-bit PCM.

#include <cstdint>
#include <span>
#include <string>

namespace outils {

// Samples outside -1.0 to 1.0 are clipped. Fails with std::runtime_error when the file cannot
// be written.
void ecrire_wav(const std::string& chemin, std::span<const float> echantillons, std::uint32_t taux);

}  // namespace outils
