#include "launcher/chemins.hpp"

#include <string>

namespace quorvel {

namespace fs = std::filesystem;

fs::path dossier_selon_regle(const fs::path& fichier_reel, const Regle& regle) {
  const fs::path dossier = fichier_reel.parent_path();
  if (regle.paquets && dossier.filename() == "MacOS") {
    const fs::path contenu = dossier.parent_path();
    if (contenu.filename() == "Contents" && contenu.parent_path().extension() == ".app") {
      return contenu / "Frameworks";
    }
  }
  return dossier;
}

fs::path dossier_des_composants(const fs::path& fichier, const Regle& regle) {
  // A link to the program in a bundle stands for the bundle's program: the rule reads the
  // real file's place, never the link's.
  return dossier_selon_regle(fs::canonical(fichier), regle);
}

fs::path bibliotheque_du_composant(const fs::path& dossier, std::string_view nom,
                                   const Regle& regle) {
  return dossier / ("lib" + std::string(nom) + std::string(regle.suffixe));
}

}  // namespace quorvel
