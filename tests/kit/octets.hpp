#pragma once
// Sample values as the little-endian bytes that packets carry.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace capture_mac::essai {

// Values written as little-endian bytes, whatever the host's byte order.
template <class T>
std::vector<std::byte> octets_le(const std::vector<T>& valeurs) {
  using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  std::vector<std::byte> sortie;
  sortie.reserve(valeurs.size() * sizeof(T));
  for (const T& v : valeurs) {
    U u;
    std::memcpy(&u, &v, sizeof u);
    for (std::size_t i = 0; i < sizeof u; ++i) {
      sortie.push_back(static_cast<std::byte>(u & 0xFF));
      u = static_cast<U>(u >> 8);
    }
  }
  return sortie;
}

}  // namespace capture_mac::essai
