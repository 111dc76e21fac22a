#pragma once
// Where the launcher's unit runs: as the process's program, or as liblanceur.so in a program
// that loaded it.

#include <string>

namespace quorvel {

// Whether the unit is the process's main program rather than a library loaded into another.
bool programme_principal();

// The folder that holds the unit's file, where components are looked for.
const std::string& dossier_du_lanceur();

}  // namespace quorvel
