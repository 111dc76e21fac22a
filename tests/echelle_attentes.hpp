#pragma once
// Real waits for what other threads do on their own time are bounds that only a failure
// reaches; where programs run slower than native (under an emulator), the run stretches them
// by QUORVEL_ECHELLE_ATTENTES. Waits that must run out stay as written.

#include <cstdlib>

namespace quorvel_test {

inline double echelle_attentes() {
  static const double echelle = [] {
    const char* texte = std::getenv("QUORVEL_ECHELLE_ATTENTES");
    const double valeur = texte ? std::strtod(texte, nullptr) : 1.0;
    return valeur > 1.0 ? valeur : 1.0;
  }();
  return echelle;
}

}  // namespace quorvel_test
