// Decoding: the little-endian samples of one packet, of any channel count and layout, mixed
// down to mono 32-bit floats in one pass.

#include "decodage.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "codages.hpp"
#include "erreurs.hpp"
#include "vecteurs.hpp"

namespace capture_mac {
namespace {

using codages::Entier16;
using codages::Entier32;
using codages::Flottant32;
using codages::Flottant64;

// Channel k of frame i lies at byte i * pas_trame + k * pas_voie. The channel count and the
// layout are template parameters so that the stereo loops have constant strides and trip
// counts; C = 0 means a count known only at run time. The mean is summed in channel order and
// divided in the precision of the sample type.
template <class Codage, std::size_t C, bool Entrelace>
void moyennes(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
              std::size_t par_voie) {
  using V = typename Codage::Valeur;
  constexpr std::size_t L = Codage::largeur;
  const std::size_t c = C != 0 ? C : canaux;
  const std::size_t pas_trame = Entrelace ? c * L : L;
  const std::size_t pas_voie = Entrelace ? L : par_voie * L;
  std::size_t debut = 0;
  if constexpr (std::is_same_v<Codage, Flottant32>) {
    debut = vecteurs::flottants32(octets, sortie, f, c, Entrelace, par_voie);
  } else if constexpr (std::is_same_v<Codage, Entier16>) {
    debut = vecteurs::entiers16(octets, sortie, f, c, Entrelace, par_voie);
  }
  if constexpr (std::is_same_v<Codage, Entier16>) {
    // Summed as integers and scaled once. Each value v / 32768 is exact in 64-bit float and so
    // are their sums, so the mean in 64-bit float is the exact quotient of the integer sum by
    // 32768 c, rounded once: the same bits as the formula taken value by value.
    for (std::size_t i = debut; i < f; ++i) {
      const std::byte* p = octets + i * pas_trame;
      std::int64_t somme = Codage::entier(p);
      for (std::size_t k = 1; k < c; ++k) somme += Codage::entier(p + k * pas_voie);
      if constexpr (C == 2) {
        // |somme| <= 65536 is exact in 32-bit float and the scaling by a power of two too.
        sortie[i] = static_cast<float>(static_cast<std::int32_t>(somme)) * (1.0f / 65536.0f);
      } else {
        sortie[i] =
            static_cast<float>(static_cast<double>(somme) / (32768.0 * static_cast<double>(c)));
      }
    }
    return;
  }
  const V diviseur = static_cast<V>(c);
  for (std::size_t i = debut; i < f; ++i) {
    const std::byte* p = octets + i * pas_trame;
    V somme = Codage::lire(p);
    for (std::size_t k = 1; k < c; ++k) somme += Codage::lire(p + k * pas_voie);
    sortie[i] = static_cast<float>(somme / diviseur);
  }
}

// How many mono samples `valeurs` decoded values give for a frame count `trames` (>= 0).
std::size_t nombre_mono(std::size_t valeurs, std::size_t trames, std::int64_t canaux) {
  if (canaux <= 1) return std::min(trames, valeurs);
  return std::min(trames, valeurs / static_cast<std::size_t>(canaux));
}

// Decodes and mixes down in one pass, straight into `sortie`, which has room for
// nombre_mono(valeurs, trames, canaux) samples. `valeurs` is N, the number of samples in
// `octets`; `trames` is the packet's frame count, already made >= 0.
template <class Codage>
void reduire(const std::byte* octets, std::size_t valeurs, std::size_t trames, std::int64_t canaux,
             bool entrelace, float* s) {
  constexpr std::size_t L = Codage::largeur;
  const std::size_t f = nombre_mono(valeurs, trames, canaux);
  if (f == 0) return;

  if (canaux <= 1) {
    if constexpr (std::is_same_v<Codage, Flottant32> &&
                  std::endian::native == std::endian::little) {
      // The stream's usual format: the samples are already what the block holds, and already
      // in place when written over their bytes.
      if (static_cast<const void*>(s) != octets) std::memcpy(s, octets, f * sizeof(float));
    } else if constexpr (std::is_same_v<Codage, Entier16>) {
      // v / 32768 is exact in 32-bit float: the same bits as through 64-bit float.
      for (std::size_t i = 0; i < f; ++i) {
        s[i] = static_cast<float>(Codage::entier(octets + i * L)) * (1.0f / 32768.0f);
      }
    } else {
      for (std::size_t i = 0; i < f; ++i) s[i] = static_cast<float>(Codage::lire(octets + i * L));
    }
    return;
  }

  const auto c = static_cast<std::size_t>(canaux);
  // N / c is both the number of whole frames (interleaved) and the length of each channel's
  // run (channel after channel); values beyond them are left out.
  const std::size_t par_voie = valeurs / c;
  if (c == 2) {
    (entrelace ? moyennes<Codage, 2, true> : moyennes<Codage, 2, false>)(octets, s, f, c, par_voie);
  } else {
    (entrelace ? moyennes<Codage, 0, true> : moyennes<Codage, 0, false>)(octets, s, f, c, par_voie);
  }
}

// The decoding that `format_son` selects: bytes per sample and the pass that mixes down.
struct Decodage {
  std::size_t largeur;
  void (*reduction)(const std::byte*, std::size_t, std::size_t, std::int64_t, bool, float*);
};

Decodage decodage(const FormatSon& f) {
  if (f.flottant && f.bits == 32) return {Flottant32::largeur, &reduire<Flottant32>};
  if (f.flottant && f.bits == 64) return {Flottant64::largeur, &reduire<Flottant64>};
  if (f.bits == 16) return {Entier16::largeur, &reduire<Entier16>};
  if (f.bits == 32) return {Entier32::largeur, &reduire<Entier32>};
  throw ValeurInvalide("format audio inattendu : " + std::to_string(f.bits) + " bits");
}

// The number of values in `octets` bytes; fails for a byte count that is not whole samples.
std::size_t nombre_valeurs(std::size_t octets, std::size_t largeur) {
  if (octets % largeur != 0) {
    throw ValeurInvalide("données audio tronquées : " + std::to_string(octets) +
                         " octets ne font pas un nombre entier d'échantillons de " +
                         std::to_string(largeur) + " octets");
  }
  return octets / largeur;
}

std::size_t trames_positives(std::int64_t n) {
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

bool sur_place(const FormatSon& f) {
  // A frame's sample must not be written past bytes that later frames still read: each frame's
  // bytes (interleaved) or first channel's bytes (channel after channel) must be at least as
  // wide as a float. Mono integers of 16 bits, or 16-bit channels laid one after the other,
  // are not. 16-bit samples are decoded as integers whatever the float flag says.
  return f.bits != 16 || (f.canaux >= 2 && f.entrelace);
}

std::size_t trames_mono(std::size_t octets, std::int64_t n, const FormatSon& format_son) {
  const Decodage d = decodage(format_son);
  return nombre_mono(nombre_valeurs(octets, d.largeur), trames_positives(n), format_son.canaux);
}

std::size_t en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son,
                    float* sortie) {
  const Decodage d = decodage(format_son);
  const std::size_t valeurs = nombre_valeurs(donnees.size(), d.largeur);
  const std::size_t trames = trames_positives(n);
  d.reduction(donnees.data(), valeurs, trames, format_son.canaux, format_son.entrelace, sortie);
  return nombre_mono(valeurs, trames, format_son.canaux);
}

Bloc en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son) {
  std::vector<float> sortie(trames_mono(donnees.size(), n, format_son));
  if (sortie.empty()) return Bloc();
  en_mono(donnees, n, format_son, sortie.data());
  return Bloc(std::move(sortie));
}

}  // namespace capture_mac
