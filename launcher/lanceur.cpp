// The process entry: makes `av` resolvable, loads the assistant's main component `copilote`
// and runs it. The same unit built as liblanceur (.so, or .dylib on Apple systems) does the
// first two steps when another program loads it, and leaves `main` to that program.
//
// Nothing here handles a failure: a component that cannot be loaded, a failing start-up or an
// exception out of `main` ends the process as an unhandled failure does, with its description
// on standard error and exit status 1; but not through std::terminate, whose abort leaves a
// core file, and on a Mac brings up the crash reporter.

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "launcher/registre.h"
#include "launcher/unite.hpp"

namespace {

// Writes the description of the exception being handled: its text, or the name of its type
// when it carries none.
void decrire_echec() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    int etat = 0;
    char* lisible = type ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &etat) : nullptr;
    std::fprintf(stderr, "exception de type %s\n",
                 lisible ? lisible : (type ? type->name() : "inconnu"));
    std::free(lisible);
  }
}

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
// No exception may leave it: it runs inside the system's loader.
__attribute__((constructor)) void au_chargement() {
  try {
    if (!quorvel::programme_principal()) demarrer();
  } catch (...) {
    decrire_echec();
    // The host's pending output goes out; its exit handlers do not run, as under an abort.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

}  // namespace

int main() {
  try {
    demarrer();
    // Whatever the assistant returns means nothing to the launcher.
    quorvel_appeler(quorvel_composant("copilote"), "main");
  } catch (...) {
    decrire_echec();
    return 1;
  }
  return 0;
}
