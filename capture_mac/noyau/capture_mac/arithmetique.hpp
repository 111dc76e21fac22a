#pragma once
// Small arithmetic that several units share.

#include <algorithm>
#include <cmath>

namespace capture_mac {

// Nearest whole number, exact halves to the even neighbour, whatever the rounding mode. `x` is
// finite.
inline double plus_proche_entier(double x) {
  const double bas = std::floor(x);
  const double ecart = x - bas;  // exact
  if (ecart < 0.5) return bas;
  if (ecart > 0.5) return bas + 1.0;
  return std::fmod(bas, 2.0) == 0.0 ? bas : bas + 1.0;
}

// A wait's limit in seconds as a wait can take it: NaN and negatives are no wait, and beyond a
// day the limit means "no limit" for our purposes, where no clock overflows.
inline double borne_attente(double secondes) {
  return std::isnan(secondes) ? 0.0 : std::clamp(secondes, 0.0, 86400.0);
}

}  // namespace capture_mac
