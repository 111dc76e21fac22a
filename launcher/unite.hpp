#pragma once
// Where the launcher's unit runs: as the process's program, or as liblanceur (.so, or .dylib on
// Apple systems) in a program that loaded it.

#include <filesystem>

namespace quorvel {

// Whether the unit is the process's main program rather than a library loaded into another.
bool programme_principal();

// The folder where components are looked for: beside the unit's real file, or the bundle's
// Frameworks folder (launcher/chemins.hpp).
const std::filesystem::path& dossier_des_composants();

}  // namespace quorvel
