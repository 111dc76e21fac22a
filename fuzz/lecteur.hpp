#pragma once
// Reads a fuzzer's input from the front, field after field; past the end every field reads as
// zero, so that any input, however short, makes a case. The layout is simple enough for the
// seed script (fuzz/graines.py) to write by hand.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace capture_mac::fuzz {

class Lecteur {
 public:
  Lecteur(const std::uint8_t* donnees, std::size_t taille) : reste_(donnees, taille) {}

  template <class T>
  T lire() {
    T valeur{};
    const std::size_t n = sizeof(T) < reste_.size() ? sizeof(T) : reste_.size();
    if (n > 0) std::memcpy(&valeur, reste_.data(), n);  // inputs are little-endian; so is x86-64
    reste_ = reste_.subspan(n);
    return valeur;
  }
  bool booleen() { return (lire<std::uint8_t>() & 1) != 0; }
  // Up to `n` bytes, fewer when the input ends first.
  std::span<const std::uint8_t> octets(std::size_t n) {
    const std::size_t pris = n < reste_.size() ? n : reste_.size();
    const auto r = reste_.first(pris);
    reste_ = reste_.subspan(pris);
    return r;
  }
  std::size_t restant() const { return reste_.size(); }
  bool fini() const { return reste_.empty(); }

 private:
  std::span<const std::uint8_t> reste_;
};

// A sample rate: u8 kind, then a raw f64 (0), a u32 in Hz (1), a u32 in mHz (2), or a u8 index
// into 16000, 44100, 48000, 8000, 32000, 192000, 0, 22050 Hz (3).
inline double taux(Lecteur& l) {
  static constexpr double USUELS[] = {16000, 44100, 48000, 8000, 32000, 192000, 0, 22050};
  switch (l.lire<std::uint8_t>() % 4) {
    case 0:
      return l.lire<double>();
    case 1:
      return l.lire<std::uint32_t>();
    case 2:
      return l.lire<std::uint32_t>() / 1000.0;
    default:
      return USUELS[l.lire<std::uint8_t>() % 8];
  }
}

// A broken invariant: says which, and stops the run so that the fuzzer keeps the input.
[[noreturn]] inline void violation(const char* condition, const char* fichier, int ligne) {
  std::fprintf(stderr, "%s:%d : invariant violé : %s\n", fichier, ligne, condition);
  std::abort();
}

}  // namespace capture_mac::fuzz

#define EXIGER(condition) \
  ((condition) ? void() : ::capture_mac::fuzz::violation(#condition, __FILE__, __LINE__))
