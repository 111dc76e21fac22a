// A stand-in for the assistant's further component `moteurs`, placed beside the launcher as
// libmoteurs. Its start-up reports itself on standard output and gives its entry one
// operation; with ESSAI_MOTEURS=echec_demarrage it throws instead.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "launcher/registre.h"
#include "tests/launcher/composants/rapport.hpp"

namespace {

int calculer() {
  return 0;
}

}  // namespace

QUORVEL_DEMARRAGE(moteurs, entree) {
  essai::dire("moteurs: demarrage");
  const char* mode = std::getenv("ESSAI_MOTEURS");
  if (mode && std::string(mode) == "echec_demarrage") {
    throw std::runtime_error("d\u00e9marrage des moteurs d'essai impossible");
  }
  quorvel_definir(entree, "calculer", &calculer);
}
