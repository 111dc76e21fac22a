#pragma once
// What the test components and the test host write on standard output about an entry, in the
// form the launcher's tests expect.

#include <cstdio>
#include <string>

#include "launcher/registre.h"

namespace essai {

inline void dire(const std::string& ligne) {
  std::printf("%s\n", ligne.c_str());
  std::fflush(stdout);
}

// "nom=av operations=0 bibliotheque=aucune", with the library's file name only, as the
// folder changes from one run to the next.
inline std::string decrire(const char* nom, std::size_t operations, const char* bibliotheque) {
  std::string fichier = "aucune";
  if (bibliotheque) {
    fichier = bibliotheque;
    fichier.erase(0, fichier.rfind('/') + 1);
  }
  return std::string("nom=") + nom + " operations=" + std::to_string(operations) +
         " bibliotheque=" + fichier;
}

inline std::string decrire(const QuorvelComposant* composant) {
  return decrire(quorvel_nom(composant), quorvel_nombre_operations(composant),
                 quorvel_bibliotheque(composant));
}

}  // namespace essai
