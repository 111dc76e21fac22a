#include "reechantillonneur.hpp"

#include "erreurs.hpp"

namespace capture_mac {
// Placeholder until the resampler lands: passes equal rates through, refuses the rest.
Reechantillonneur::Reechantillonneur(double source, double cible)
    : pas_(source / cible), entier_(false) {}
Bloc Reechantillonneur::traiter(const Bloc& x) {
  if (pas_ == 1.0) return x;
  throw ErreurExecution("rééchantillonnage pas encore disponible");
}
}  // namespace capture_mac
