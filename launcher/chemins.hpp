#pragma once
// Where the registry looks for a component's library, given the file that holds the launcher's
// unit. Free of any platform call, so that every system's rule is checked on any of them.
//
// The components of a unit lie beside its real file (symbolic links resolved). On Apple
// systems a unit inside an application bundle, X.app/Contents/MacOS/, takes them from the
// bundle's libraries folder, X.app/Contents/Frameworks/, and only from there: the bundle keeps
// nothing but programs in Contents/MacOS.

#include <filesystem>
#include <string_view>

namespace quorvel {

// How one system names and places component libraries.
struct Regle {
  // Ending of a library's file name.
  std::string_view suffixe;
  // Whether a unit in X.app/Contents/MacOS/ takes its components from X.app/Contents/Frameworks/.
  bool paquets;
};

inline constexpr Regle REGLE_ELF{".so", false};
inline constexpr Regle REGLE_APPLE{".dylib", true};
#ifdef __APPLE__
inline constexpr Regle REGLE_DU_SYSTEME = REGLE_APPLE;
#else
inline constexpr Regle REGLE_DU_SYSTEME = REGLE_ELF;
#endif

// The components' folder for a unit whose file is `fichier_reel`, an absolute path with no
// symbolic link in it. Reads nothing on disk.
std::filesystem::path dossier_selon_regle(const std::filesystem::path& fichier_reel,
                                          const Regle& regle);

// The same for any path to the unit's file, resolved first against the current folder and the
// symbolic links on disk. Raises std::filesystem::filesystem_error when the file is not there.
std::filesystem::path dossier_des_composants(const std::filesystem::path& fichier,
                                             const Regle& regle);

// The library of component `nom` in `dossier`: lib<nom> followed by the rule's ending.
std::filesystem::path bibliotheque_du_composant(const std::filesystem::path& dossier,
                                                std::string_view nom, const Regle& regle);

}  // namespace quorvel
