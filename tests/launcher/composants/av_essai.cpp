// A stand-in for the real `av` library, placed beside the launcher as libav. Its start-up
// reports itself and gives its entry one operation. Preloaded into the launcher's process, its
// loading asks the registry for it, so that it is entered and started before the launcher
// starts.

#include "launcher/registre.h"
#include "tests/launcher/composants/rapport.hpp"

namespace {

int decoder() {
  return 0;
}

[[maybe_unused]] const bool demande = [] {
  quorvel_composant("av");
  return true;
}();

}  // namespace

QUORVEL_DEMARRAGE(av, entree) {
  essai::dire("libav: demarrage");
  quorvel_definir(entree, "decoder", &decoder);
}
