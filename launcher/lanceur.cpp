// The process entry: makes `av` resolvable, loads the assistant's main component `copilote`
// and runs it. The same unit built as liblanceur (.so, or .dylib on Apple systems) does the
// first two steps when another program loads it, and leaves `main` to that program.
//
// Nothing here handles a failure: a component that cannot be loaded, a failing start-up or an
// exception out of `main` leaves the process entry uncaught, so that its description goes to
// standard error and the process ends with a non-zero status.

#include "launcher/registre.h"
#include "launcher/unite.hpp"

namespace {

void demarrer() {
  // `av` names a media decoding library that the application does not carry: an empty entry
  // makes the name resolve before anything the assistant loads can ask for it. An entry
  // already there (the real library, or one entered earlier) stays, and the new one is
  // dropped.
  quorvel_enregistrer("av");
  // Loading runs the assistant's own start-up.
  quorvel_composant("copilote");
}

// Loaded by another program: the start-up comes with the load.
__attribute__((constructor)) void au_chargement() {
  if (!quorvel::programme_principal()) demarrer();
}

}  // namespace

int main() {
  demarrer();
  // Whatever the assistant returns means nothing to the launcher.
  quorvel_appeler(quorvel_composant("copilote"), "main");
  return 0;
}
