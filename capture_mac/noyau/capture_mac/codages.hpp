#pragma once
// The four sample types that decoding reads, as little-endian bytes on any host: how one sample
// is read, and the precision its means are computed in. The integer scalings are by powers of
// two, hence exact, so the sums come out the same whether or not the compiler fuses them into
// multiply-adds.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace capture_mac::codages {

template <class U>
U inverser_octets(U u) {
  U r = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    r = static_cast<U>((r << 8) | (u & 0xFF));
    u = static_cast<U>(u >> 8);
  }
  return r;
}

// A little-endian value of type T at `p`, on any host. Packet bytes carry no alignment
// promise, hence memcpy.
template <class T, class U>
T lire_le(const std::byte* p) {
  static_assert(sizeof(T) == sizeof(U));
  U brut;
  std::memcpy(&brut, p, sizeof brut);
  if constexpr (std::endian::native == std::endian::big) brut = inverser_octets(brut);
  T valeur;
  std::memcpy(&valeur, &brut, sizeof valeur);
  return valeur;
}

struct Flottant32 {
  using Valeur = float;
  static constexpr std::size_t largeur = 4;
  static float lire(const std::byte* p) { return lire_le<float, std::uint32_t>(p); }
};
struct Flottant64 {
  using Valeur = double;
  static constexpr std::size_t largeur = 8;
  static double lire(const std::byte* p) { return lire_le<double, std::uint64_t>(p); }
};
struct Entier16 {
  using Valeur = double;
  static constexpr std::size_t largeur = 2;
  static std::int16_t entier(const std::byte* p) { return lire_le<std::int16_t, std::uint16_t>(p); }
  static double lire(const std::byte* p) { return static_cast<double>(entier(p)) / 32768.0; }
};
struct Entier32 {
  using Valeur = double;
  static constexpr std::size_t largeur = 4;
  static double lire(const std::byte* p) {
    return static_cast<double>(lire_le<std::int32_t, std::uint32_t>(p)) / 2147483648.0;
  }
};

}  // namespace capture_mac::codages
