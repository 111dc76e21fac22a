// A stand-in for the real `av` library, placed beside the launcher as libav. Its start-up
// enters it in the registry with one operation; preloaded into the launcher's process, it does
// so before the launcher starts.

#include "launcher/registre.h"
#include "tests/launcher/composants/rapport.hpp"

namespace {

int decoder() {
  return 0;
}

[[maybe_unused]] const bool enregistre = [] {
  essai::dire("libav: demarrage");
  quorvel_definir(quorvel_composant("av"), "decoder", &decoder);
  return true;
}();

}  // namespace
