#pragma once
// How wide the vector loops of the resampler and the mix-down may go: the widest vectors that
// this processor offers, within a cap that tests lower to run the narrower loops on processors
// that would otherwise never take them.

namespace capture_mac {

enum class Largeur { ETROITE, AVX2, AVX512 };

// The widest this processor offers.
Largeur largeur_disponible() noexcept;
// Caps the width; returns the previous cap. For tests and benchmarks.
Largeur largeur_maximale(Largeur plafond) noexcept;
// The widest this processor offers within the cap.
Largeur largeur_permise() noexcept;

}  // namespace capture_mac
