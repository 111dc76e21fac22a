// Where the registry looks for a component, for each system's rule: first on paths alone, then
// on a folder tree with symbolic links, where the rule must read the real file's place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "launcher/chemins.hpp"
#include "tests/launcher/dossier_temporaire.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::Regle;
using quorvel::REGLE_APPLE;
using quorvel::REGLE_ELF;

struct CasChemin {
  const char* nom;
  const char* fichier;  // the unit's file, resolved
  Regle regle;
  const char* composant;
  const char* attendu;  // the library the registry opens
};

void PrintTo(const CasChemin& cas, std::ostream* flux) {
  *flux << cas.nom;
}

class LibraryPath : public ::testing::TestWithParam<CasChemin> {};

TEST_P(LibraryPath, GivesTheLibraryOfTheRule) {
  const CasChemin& cas = GetParam();
  const fs::path dossier = quorvel::dossier_selon_regle(cas.fichier, cas.regle);
  EXPECT_EQ(quorvel::bibliotheque_du_composant(dossier, cas.composant, cas.regle).string(),
            cas.attendu);
}

constexpr const char* APPLI = "/Applications/Quorvel.app/Contents/MacOS/quorvel";

INSTANTIATE_TEST_SUITE_P(
    Launcher, LibraryPath,
    ::testing::Values(
        CasChemin{"PlainFolderElf", "/opt/quorvel/quorvel", REGLE_ELF, "copilote",
                  "/opt/quorvel/libcopilote.so"},
        CasChemin{"PlainFolderApple", "/opt/quorvel/quorvel", REGLE_APPLE, "copilote",
                  "/opt/quorvel/libcopilote.dylib"},
        CasChemin{"BundleProgramTakesFrameworks", APPLI, REGLE_APPLE, "copilote",
                  "/Applications/Quorvel.app/Contents/Frameworks/libcopilote.dylib"},
        CasChemin{"BundleShapeMeansNothingToElf", APPLI, REGLE_ELF, "copilote",
                  "/Applications/Quorvel.app/Contents/MacOS/libcopilote.so"},
        CasChemin{"LibraryInFrameworksFindsItsNeighbours",
                  "/Applications/Quorvel.app/Contents/Frameworks/liblanceur.dylib", REGLE_APPLE,
                  "moteurs", "/Applications/Quorvel.app/Contents/Frameworks/libmoteurs.dylib"},
        CasChemin{"HelperBundleInsideABundleTakesItsOwnFrameworks",
                  "/Applications/Quorvel.app/Contents/Library/LoginItems/Aide.app/Contents/MacOS/"
                  "aide",
                  REGLE_APPLE, "copilote",
                  "/Applications/Quorvel.app/Contents/Library/LoginItems/Aide.app/Contents/"
                  "Frameworks/libcopilote.dylib"},
        CasChemin{"BundleAtTheRoot", "/Quorvel.app/Contents/MacOS/quorvel", REGLE_APPLE, "av",
                  "/Quorvel.app/Contents/Frameworks/libav.dylib"},
        CasChemin{"MacOSFolderOutsideContents", "/opt/MacOS/quorvel", REGLE_APPLE, "copilote",
                  "/opt/MacOS/libcopilote.dylib"},
        CasChemin{"ContentsOutsideAnApp", "/opt/Quorvel/Contents/MacOS/quorvel", REGLE_APPLE,
                  "copilote", "/opt/Quorvel/Contents/MacOS/libcopilote.dylib"},
        CasChemin{"AppWithoutContents", "/opt/Quorvel.app/MacOS/quorvel", REGLE_APPLE, "copilote",
                  "/opt/Quorvel.app/MacOS/libcopilote.dylib"},
        CasChemin{"OtherFolderOfABundle", "/Applications/Quorvel.app/Contents/Resources/quorvel",
                  REGLE_APPLE, "copilote",
                  "/Applications/Quorvel.app/Contents/Resources/libcopilote.dylib"},
        CasChemin{"ExtensionThatOnlyStartsWithApp", "/opt/Quorvel.apps/Contents/MacOS/quorvel",
                  REGLE_APPLE, "copilote", "/opt/Quorvel.apps/Contents/MacOS/libcopilote.dylib"}),
    [](const ::testing::TestParamInfo<CasChemin>& info) { return std::string(info.param.nom); });

// A folder tree that a test makes and removes:
//   Quorvel.app/Contents/MacOS/quorvel         the program in its bundle
//   Quorvel.app/Contents/Frameworks/
//   outils/quorvel                             the program outside any bundle
//   bin/quorvel -> ../Quorvel.app/Contents/MacOS/quorvel
//   Lien.app -> Quorvel.app
//   ailleurs/quorvel -> ../outils/quorvel
//   Faux.app/Contents/MacOS/quorvel -> ../../../outils/quorvel
class Arbre {
 public:
  Arbre() {
    fs::create_directories(racine_ / "Quorvel.app/Contents/MacOS");
    fs::create_directories(racine_ / "Quorvel.app/Contents/Frameworks");
    fs::create_directories(racine_ / "outils");
    fs::create_directories(racine_ / "bin");
    fs::create_directories(racine_ / "ailleurs");
    fs::create_directories(racine_ / "Faux.app/Contents/MacOS");
    std::ofstream(racine_ / "Quorvel.app/Contents/MacOS/quorvel") << "programme";
    std::ofstream(racine_ / "outils/quorvel") << "programme";
    fs::create_symlink("../Quorvel.app/Contents/MacOS/quorvel", racine_ / "bin/quorvel");
    fs::create_directory_symlink("Quorvel.app", racine_ / "Lien.app");
    fs::create_symlink("../outils/quorvel", racine_ / "ailleurs/quorvel");
    fs::create_symlink("../../../outils/quorvel", racine_ / "Faux.app/Contents/MacOS/quorvel");
  }

  const fs::path& racine() const { return racine_; }

 private:
  const essai::DossierTemporaire dossier_{"quorvel-chemins"};
  const fs::path& racine_ = dossier_.chemin();
};

struct CasLien {
  const char* nom;
  const char* fichier;  // as the loader gives it, below the tree's root
  Regle regle;
  const char* attendu;  // the components' folder below the tree's root
};

void PrintTo(const CasLien& cas, std::ostream* flux) {
  *flux << cas.nom;
}

class SymbolicLink : public ::testing::TestWithParam<CasLien> {};

TEST_P(SymbolicLink, RuleReadsTheRealFile) {
  const CasLien& cas = GetParam();
  const Arbre arbre;
  EXPECT_EQ(quorvel::dossier_des_composants(arbre.racine() / cas.fichier, cas.regle),
            arbre.racine() / cas.attendu);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, SymbolicLink,
    ::testing::Values(CasLien{"ProgramInItsBundle", "Quorvel.app/Contents/MacOS/quorvel",
                              REGLE_APPLE, "Quorvel.app/Contents/Frameworks"},
                      CasLien{"LinkToTheBundlesProgram", "bin/quorvel", REGLE_APPLE,
                              "Quorvel.app/Contents/Frameworks"},
                      CasLien{"LinkToTheBundlesProgramUnderElf", "bin/quorvel", REGLE_ELF,
                              "Quorvel.app/Contents/MacOS"},
                      CasLien{"BundleReachedThroughALinkedFolder",
                              "Lien.app/Contents/MacOS/quorvel", REGLE_APPLE,
                              "Quorvel.app/Contents/Frameworks"},
                      CasLien{"DotDotInThePath", "bin/../Quorvel.app/Contents/MacOS/quorvel",
                              REGLE_APPLE, "Quorvel.app/Contents/Frameworks"},
                      CasLien{"LinkToAPlainFolder", "ailleurs/quorvel", REGLE_ELF, "outils"},
                      CasLien{"LinkInABundleShapeToAPlainFolder", "Faux.app/Contents/MacOS/quorvel",
                              REGLE_APPLE, "outils"}),
    [](const ::testing::TestParamInfo<CasLien>& info) { return std::string(info.param.nom); });

TEST(Paths, MissingFileOfTheUnitIsAFilesystemError) {
  const Arbre arbre;
  EXPECT_THROW(quorvel::dossier_des_composants(arbre.racine() / "bin/absent", REGLE_APPLE),
               fs::filesystem_error);
}

}  // namespace
