#include "largeur.hpp"

#include <algorithm>
#include <atomic>

namespace capture_mac {
namespace {

std::atomic<Largeur> plafond{Largeur::AVX512};

#if defined(__x86_64__)
// Read during static initialisation: the processor's description must be loaded first.
const Largeur largeur_processeur = [] {
  __builtin_cpu_init();
  // The mix-down's 16-bit multiply-add needs BW besides, which processors with VL have too.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw")) {
    return Largeur::AVX512;
  }
  return __builtin_cpu_supports("avx2") ? Largeur::AVX2 : Largeur::ETROITE;
}();
#else
constexpr Largeur largeur_processeur = Largeur::ETROITE;
#endif

}  // namespace

Largeur largeur_disponible() noexcept {
  return largeur_processeur;
}

Largeur largeur_maximale(Largeur nouveau) noexcept {
  return plafond.exchange(nouveau, std::memory_order_relaxed);
}

Largeur largeur_permise() noexcept {
  return std::min(largeur_disponible(), plafond.load(std::memory_order_relaxed));
}

}  // namespace capture_mac
