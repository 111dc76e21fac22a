// Mono conversion of arbitrary bytes under arbitrary formats, checked against a plain
// reference: the decodable formats give exactly the frames the bytes and the frame count
// allow, each the mean of its channels; the others, and byte counts that are not a whole number
// of samples, fail with ValeurInvalide and nothing else.
//
// Input: u8 bit count choice, u8 flags (bit 0 float, bit 1 interleaved), i16 channels (i64
// follows when it is -32768), i32 frame count (i64 follows when it is INT32_MIN), then the
// packet bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/paquets.hpp"
#include "fuzz/lecteur.hpp"

using namespace capture_mac;
using capture_mac::fuzz::Lecteur;

namespace {

// One decoded sample, as the mean of its frame is computed: float for 32-bit floats, double
// for the rest.
struct Echantillons {
  std::vector<float> f32;
  std::vector<double> f64;
  bool en_simple = false;
  std::size_t size() const { return en_simple ? f32.size() : f64.size(); }
  double operator[](std::size_t i) const { return en_simple ? f32[i] : f64[i]; }
};

template <class T>
T lu(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Echantillons decoder(std::span<const std::uint8_t> octets, std::int64_t bits, bool flottant) {
  Echantillons e;
  if (flottant && bits == 32) {
    e.en_simple = true;
    for (std::size_t i = 0; i + 4 <= octets.size(); i += 4) e.f32.push_back(lu<float>(&octets[i]));
  } else if (flottant && bits == 64) {
    for (std::size_t i = 0; i + 8 <= octets.size(); i += 8) e.f64.push_back(lu<double>(&octets[i]));
  } else if (bits == 16) {
    for (std::size_t i = 0; i + 2 <= octets.size(); i += 2)
      e.f64.push_back(lu<std::int16_t>(&octets[i]) / 32768.0);
  } else {
    for (std::size_t i = 0; i + 4 <= octets.size(); i += 4)
      e.f64.push_back(lu<std::int32_t>(&octets[i]) / 2147483648.0);
  }
  return e;
}

bool memes_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  Lecteur l(donnees, taille);
  static constexpr std::int64_t BITS[] = {16, 32, 64, 8, 24, 0, -32};
  const std::uint8_t choix = l.lire<std::uint8_t>() % 8;
  FormatSon format;
  format.bits = choix < 7 ? BITS[choix] : l.lire<std::int64_t>();
  const std::uint8_t drapeaux = l.lire<std::uint8_t>();
  format.flottant = (drapeaux & 1) != 0;
  format.entrelace = (drapeaux & 2) != 0;
  const std::int16_t canaux = l.lire<std::int16_t>();
  format.canaux = canaux == INT16_MIN ? l.lire<std::int64_t>() : canaux;
  const std::int32_t trames = l.lire<std::int32_t>();
  const std::int64_t n = trames == INT32_MIN ? l.lire<std::int64_t>() : trames;
  const std::span<const std::uint8_t> octets = l.octets(l.restant());
  const std::span<const std::byte> paquet(reinterpret_cast<const std::byte*>(octets.data()),
                                          octets.size());

  const bool decodable = (format.flottant && (format.bits == 32 || format.bits == 64)) ||
                         format.bits == 16 || format.bits == 32;
  const std::size_t largeur = format.bits == 16 ? 2 : format.bits == 64 ? 8 : 4;
  if (!decodable || octets.size() % largeur != 0) {
    try {
      (void)en_mono(paquet, n, format);
    } catch (const ValeurInvalide& e) {
      if (!decodable) {
        EXIGER(std::string_view(e.what()).find(
                   "format audio inattendu : " + std::to_string(format.bits) + " bits") !=
               std::string_view::npos);
      }
      return 0;
    }
    capture_mac::fuzz::violation("un paquet indécodable a été décodé", __FILE__, __LINE__);
  }

  const Bloc sortie = en_mono(paquet, n, format);
  const Echantillons e = decoder(octets, format.bits, format.flottant);
  const std::size_t valeurs = e.size();
  const std::size_t demandees = n > 0 ? static_cast<std::size_t>(n) : 0;

  if (format.canaux <= 1) {
    const std::size_t f = std::min(demandees, valeurs);
    EXIGER(sortie.size() == f);
    for (std::size_t i = 0; i < f; ++i) {
      const float attendu = e.en_simple ? e.f32[i] : static_cast<float>(e.f64[i]);
      EXIGER(memes_bits(sortie[i], attendu));
    }
    return 0;
  }

  const auto c = static_cast<std::size_t>(format.canaux);
  const std::size_t par_voie = valeurs / c;
  const std::size_t f = std::min(demandees, par_voie);
  EXIGER(sortie.size() == f);
  // The order of the additions is left free for wide interleaved frames: there the result
  // only has to lie within the rounding of a sum of c terms.
  const bool ordre_libre = format.entrelace && c >= 8;
  for (std::size_t i = 0; i < f; ++i) {
    const auto indice = [&](std::size_t k) {
      return format.entrelace ? i * c + k : k * par_voie + i;
    };
    float attendu;
    double plus_grand = 0.0;
    bool fini = true;
    for (std::size_t k = 0; k < c; ++k) {
      const double v = e[indice(k)];
      fini = fini && std::isfinite(v);
      plus_grand = std::max(plus_grand, std::fabs(v));
    }
    if (e.en_simple) {
      float somme = e.f32[indice(0)];
      for (std::size_t k = 1; k < c; ++k) somme += e.f32[indice(k)];
      attendu = somme / static_cast<float>(c);
    } else {
      double somme = e.f64[indice(0)];
      for (std::size_t k = 1; k < c; ++k) somme += e.f64[indice(k)];
      attendu = static_cast<float>(somme / static_cast<double>(c));
    }
    if (!format.flottant) {
      // Integer samples lie in [-1, 1), and so does every mean of them.
      EXIGER(std::fabs(sortie[i]) <= 1.0f);
    }
    if (!ordre_libre) {
      EXIGER(memes_bits(sortie[i], attendu));
    } else if (fini && plus_grand <= 1e30) {
      const double marge = plus_grand * static_cast<double>(c + 2) * std::ldexp(1.0, -23) + 1e-45;
      EXIGER(std::isfinite(sortie[i]));
      EXIGER(std::fabs(static_cast<double>(sortie[i]) - static_cast<double>(attendu)) <= marge);
    }
  }
  return 0;
}
