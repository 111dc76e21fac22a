// A program that loads the launcher's unit (the library named by its argument) instead of
// running it, then reports what the registry holds for `av` and `copilote`.

#include <dlfcn.h>

#include <cstdio>

#include "launcher/registre.h"
#include "tests/launcher/composants/rapport.hpp"

namespace {

template <class Fonction>
Fonction* fonction(void* bibliotheque, const char* nom) {
  return reinterpret_cast<Fonction*>(dlsym(bibliotheque, nom));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage : %s BIBLIOTHEQUE_DU_LANCEUR\n", argv[0]);
    return 2;
  }
  // Loaded local to itself, as a host would by default.
  void* lanceur = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lanceur) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto* trouver = fonction<decltype(quorvel_trouver)>(lanceur, "quorvel_trouver");
  auto* nom = fonction<decltype(quorvel_nom)>(lanceur, "quorvel_nom");
  auto* operations =
      fonction<decltype(quorvel_nombre_operations)>(lanceur, "quorvel_nombre_operations");
  auto* bibliotheque = fonction<decltype(quorvel_bibliotheque)>(lanceur, "quorvel_bibliotheque");
  if (!trouver || !nom || !operations || !bibliotheque) {
    std::fprintf(stderr, "interface du registre incompl\u00e8te\n");
    return 4;
  }
  for (const char* cherche : {"av", "copilote"}) {
    const QuorvelComposant* entree = trouver(cherche);
    essai::dire(std::string("hote: ") + cherche + " " +
                (entree ? essai::decrire(nom(entree), operations(entree), bibliotheque(entree))
                        : "absent"));
  }
  return 0;
}
