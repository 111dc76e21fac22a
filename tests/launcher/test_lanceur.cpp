// The launcher as a process: each case places copies of the launcher and of test components in
// a fresh folder, as the application's folder would hold them, runs it, and reads what it wrote
// and how it ended.

#ifndef __APPLE__
#include <elf.h>
#endif
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/launcher/dossier_temporaire.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Issue {
  // The exit status, or 128 + the signal's number when a signal ended the process.
  int statut = -1;
  std::string sortie;
  std::string erreurs;

  // How many lines of standard output are exactly `ligne`.
  int lignes(const std::string& ligne) const {
    std::istringstream flux(sortie);
    int n = 0;
    for (std::string l; std::getline(flux, l);) n += l == ligne;
    return n;
  }
};

std::string lire(const fs::path& chemin) {
  std::ifstream fichier(chemin, std::ios::binary);
  return {std::istreambuf_iterator<char>(fichier), std::istreambuf_iterator<char>()};
}

// A temporary folder standing for the application's folder.
class Dossier {
 public:
  const fs::path& chemin() const { return dossier_.chemin(); }

  fs::path placer(const fs::path& source, const std::string& nom) const {
    fs::copy_file(source, chemin_ / nom, fs::copy_options::overwrite_existing);
    return chemin_ / nom;
  }

  // Runs `programme` with the folder as its current folder and the test's environment plus
  // `ajouts` ("NOM=valeur", replacing any variable of that name).
  Issue executer(const fs::path& programme, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& ajouts) const {
    std::vector<std::string> args{programme.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Programs built for another architecture start through the emulator that runs the tests.
    if (const char* emulateur = std::getenv("QUORVEL_EMULATEUR")) {
      args.insert(args.begin(), emulateur);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string variable(*e);
      bool remplacee = false;
      for (const std::string& ajout : ajouts) {
        remplacee |= variable.compare(0, ajout.find('=') + 1, ajout, 0, ajout.find('=') + 1) == 0;
      }
      if (!remplacee) env.push_back(variable);
    }
    env.insert(env.end(), ajouts.begin(), ajouts.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const fs::path fichier_sortie = chemin_ / "sortie.txt";
    const fs::path fichier_erreurs = chemin_ / "erreurs.txt";
    const int sortie = open(fichier_sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int erreurs =
        open(fichier_erreurs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sortie < 0 || erreurs < 0) throw std::system_error(errno, std::generic_category(), "open");
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      if (chdir(chemin_.c_str()) == 0 && dup2(sortie, 1) >= 0 && dup2(erreurs, 2) >= 0) {
        execve(argv[0], argv.data(), envp.data());
      }
      _exit(127);
    }
    close(sortie);
    close(erreurs);
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    int etat = 0;
    while (waitpid(pid, &etat, 0) < 0) {
      if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    Issue issue;
    issue.statut = WIFEXITED(etat) ? WEXITSTATUS(etat) : 128 + WTERMSIG(etat);
    issue.sortie = lire(fichier_sortie);
    issue.erreurs = lire(fichier_erreurs);
    return issue;
  }

 private:
  const essai::DossierTemporaire dossier_{"quorvel-lanceur"};
  const fs::path& chemin_ = dossier_.chemin();
};

// The platform's ending of library names, as the build gives it.
const std::string SUFFIXE = SUFFIXE_BIBLIOTHEQUE;
const std::string COPILOTE = "libcopilote" + SUFFIXE;
const std::string AV = "libav" + SUFFIXE;
const std::string MOTEURS = "libmoteurs" + SUFFIXE;

#ifdef __APPLE__
const std::string PRECHARGE = "DYLD_INSERT_LIBRARIES=";
#else
const std::string PRECHARGE = "LD_PRELOAD=";
#endif
// The whole line; the test's folder stands for DOSSIER.
const std::string DOSSIER = "{dossier}";
const std::string COPILOTE_ABSENT =
    "composant \u00ab copilote \u00bb introuvable : le lanceur le charge depuis " + DOSSIER + "/" +
    COPILOTE +
    " ; y placer la biblioth\u00e8que partag\u00e9e de ce composant, fournie avec l'assistant";

const std::string AV_VIDE = "av nom=av operations=0 bibliotheque=aucune";
const std::string AV_REEL = "av nom=av operations=1 bibliotheque=" + AV;
const std::string APPEL_MAIN = "main: appel fil_principal=oui";
const std::string AV_CHARGE = "libav: demarrage";
const std::string MOTEURS_DEMARRE = "moteurs: demarrage";
const std::string FIN_MAIN = "main: fin";

enum class Lancement {
  Programme,  // the launcher runs as the process's program
  Hote,       // a host program loads liblanceur
};

struct Cas {
  const char* nom;
  Lancement lancement = Lancement::Programme;
  bool copilote = true;           // libcopilote beside the launcher
  bool av_sur_disque = false;     // libav beside the launcher
  bool av_precharge = false;      // libav preloaded, so that it enters itself before start-up
  bool moteurs = false;           // libmoteurs beside the launcher
  const char* mode = "";          // ESSAI_COPILOTE
  const char* mode_moteurs = "";  // ESSAI_MOTEURS
  int statut = 0;                 // exit status; a signal counts as 128 + its number
  std::vector<std::pair<std::string, int>> lignes;  // line of standard output -> how many times
  // Part of the one line on standard error; nothing at all there when empty.
  std::string erreur = "";
};

void PrintTo(const Cas& cas, std::ostream* flux) {
  *flux << cas.nom;
}

// Runs the launcher from `dossier`, or a host that loads its library there.
Issue lancer(const Dossier& dossier, Lancement lancement, const std::vector<std::string>& env) {
  if (lancement == Lancement::Programme) {
    return dossier.executer(dossier.placer(LANCEUR, "quorvel"), {}, env);
  }
  const fs::path bibliotheque = dossier.placer(BIBLIOTHEQUE_LANCEUR, "liblanceur" + SUFFIXE);
  return dossier.executer(HOTE, {bibliotheque.string()}, env);
}

// The failure's description alone, on one line: the launcher adds nothing of its own.
void une_ligne(const Issue& issue, const std::string& trace) {
  EXPECT_EQ(std::count(issue.erreurs.begin(), issue.erreurs.end(), '\n'), 1) << trace;
  EXPECT_EQ(issue.erreurs.empty() ? '\0' : issue.erreurs.back(), '\n') << trace;
}

class LauncherStart : public ::testing::TestWithParam<Cas> {};

TEST_P(LauncherStart, EndsAsTheCaseSays) {
  const Cas& cas = GetParam();
  Dossier dossier;
  if (cas.copilote) dossier.placer(FICHIER_COPILOTE_ESSAI, COPILOTE);
  if (cas.av_sur_disque || cas.av_precharge) dossier.placer(FICHIER_AV_ESSAI, AV);
  if (cas.moteurs) dossier.placer(FICHIER_MOTEURS_ESSAI, MOTEURS);

  std::vector<std::string> env{std::string("ESSAI_COPILOTE=") + cas.mode,
                               std::string("ESSAI_MOTEURS=") + cas.mode_moteurs};
  if (cas.av_precharge) {
    // Under an emulator the preload is for the emulated program, not for the emulator.
    const bool emule = std::getenv("QUORVEL_EMULATEUR") != nullptr;
    env.push_back((emule ? "QEMU_SET_ENV=" + PRECHARGE : PRECHARGE) +
                  (dossier.chemin() / AV).string());
    // g++'s shared ASan runtime wants to be first in the list, before preloaded libraries.
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                  ":verify_asan_link_order=0");
  }

  const Issue issue = lancer(dossier, cas.lancement, env);
  const std::string trace = "sortie:\n" + issue.sortie + "\nerreurs:\n" + issue.erreurs;
  EXPECT_EQ(issue.statut, cas.statut) << trace;
  for (const auto& [ligne, fois] : cas.lignes) {
    EXPECT_EQ(issue.lignes(ligne), fois) << "\u00ab " << ligne << " \u00bb\n" << trace;
  }
  if (!cas.erreur.empty()) {
    std::string erreur = cas.erreur;
    if (const auto ici = erreur.find(DOSSIER); ici != std::string::npos) {
      erreur.replace(ici, DOSSIER.size(), dossier.chemin().string());
    }
    EXPECT_NE(issue.erreurs.find(erreur), std::string::npos)
        << "attendu sur la sortie d'erreur : " << erreur << "\n"
        << trace;
    une_ligne(issue, trace);
  } else {
    // The launcher has no message of its own.
    EXPECT_EQ(issue.erreurs, "") << trace;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, LauncherStart,
    ::testing::Values(
        Cas{.nom = "NoAvAtStartYieldsAnEmptyPlaceholder",
            .lignes = {{"demarrage: " + AV_VIDE, 1}, {"main: " + AV_VIDE, 1}, {APPEL_MAIN, 1}}},
        Cas{.nom = "PlaceholderWinsOverAnAvLibraryNotYetLoaded",
            .av_sur_disque = true,
            .lignes = {{"demarrage: " + AV_VIDE, 1}, {"main: " + AV_VIDE, 1}, {AV_CHARGE, 0}}},
        Cas{.nom = "AvEntryPresentAtStartIsLeftAlone",
            .av_precharge = true,
            .lignes = {{AV_CHARGE, 1},
                       {"demarrage: " + AV_REEL, 1},
                       {"main: " + AV_REEL, 1},
                       {APPEL_MAIN, 1}}},
        Cas{.nom = "ResultOfMainIsIgnored1", .mode = "retour=1", .lignes = {{APPEL_MAIN, 1}}},
        Cas{.nom = "ResultOfMainIsIgnored42", .mode = "retour=42", .lignes = {{APPEL_MAIN, 1}}},
        Cas{.nom = "MissingCopiloteSaysWhereItGoes",
            .copilote = false,
            .statut = 1,
            .lignes = {{APPEL_MAIN, 0}},
            .erreur = COPILOTE_ABSENT},
        Cas{.nom = "FailingStartUpFailsWithItsDescription",
            .mode = "echec_demarrage",
            .statut = 1,
            .lignes = {{"demarrage: " + AV_VIDE, 1}, {APPEL_MAIN, 0}},
            .erreur = "d\u00e9marrage du copilote d'essai impossible"},
        Cas{.nom = "ExceptionOutOfMainFailsWithItsDescription",
            .mode = "exception_main",
            .statut = 1,
            .lignes = {{APPEL_MAIN, 1}},
            .erreur = "panne dans main du copilote d'essai"},
        Cas{.nom = "NonStandardExceptionOutOfMainFailsWithItsType",
            .mode = "exception_entier",
            .statut = 1,
            .lignes = {{APPEL_MAIN, 1}},
            .erreur = "int"},
        Cas{.nom = "AssistantCatchesAFailingStartUpOfMoteursAndGoesOn",
            .moteurs = true,
            .mode = "moteurs",
            .mode_moteurs = "echec_demarrage",
            .lignes = {{MOTEURS_DEMARRE, 1},
                       {"main: moteurs echec d\u00e9marrage des moteurs d'essai impossible", 3},
                       {"main: moteurs trouve=non", 1},
                       {FIN_MAIN, 1}}},
        Cas{.nom = "MoteursStartsOnceForEveryRequest",
            .moteurs = true,
            .mode = "moteurs",
            .lignes = {{MOTEURS_DEMARRE, 1},
                       {"main: moteurs nom=moteurs operations=1 bibliotheque=" + MOTEURS, 3},
                       {"main: moteurs trouve=oui", 1},
                       {FIN_MAIN, 1}}},
        Cas{.nom = "LoadedByAnotherProgramStartsButDoesNotCallMain",
            .lancement = Lancement::Hote,
            .lignes = {{"demarrage: " + AV_VIDE, 1},
                       {APPEL_MAIN, 0},
                       {"hote: " + AV_VIDE, 1},
                       {"hote: copilote nom=copilote operations=1 bibliotheque=" + COPILOTE, 1}}},
        Cas{.nom = "LoadedByAnotherProgramWithoutCopiloteFails",
            .lancement = Lancement::Hote,
            .copilote = false,
            .statut = 1,
            .lignes = {{"hote: " + AV_VIDE, 0}},
            .erreur = COPILOTE_ABSENT},
        Cas{.nom = "LoadedByAnotherProgramWithAFailingStartUpFails",
            .lancement = Lancement::Hote,
            .mode = "echec_demarrage",
            .statut = 1,
            .lignes = {{"demarrage: " + AV_VIDE, 1}, {"hote: " + AV_VIDE, 0}},
            .erreur = "d\u00e9marrage du copilote d'essai impossible"}),
    [](const ::testing::TestParamInfo<Cas>& info) { return std::string(info.param.nom); });

// A component's file damaged as a row says: the first bytes of a copy, or a copy with a field
// of its headers changed. The loader would map segments past the end of a truncated file and
// die of SIGBUS inside it.
struct Degat {
  const char* nom;
  std::function<void(std::string&)> abimer;
  // Part of the line, where the file is ELF; a Mac's loader gives its own reason.
  std::string raison;
};

void PrintTo(const Degat& cas, std::ostream* flux) {
  *flux << cas.nom;
}

std::function<void(std::string&)> garder(std::size_t octets) {
  return [octets](std::string& fichier) { fichier.resize(octets); };
}

const std::string TRONQUE = "au-del\u00e0 de la fin du fichier";

#ifndef __APPLE__
using EnTete = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using EnTeteProgramme = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;

// The file with its ELF header changed by `changer`.
std::function<void(std::string&)> entete(std::function<void(EnTete&)> changer) {
  return [changer](std::string& fichier) {
    EnTete e;
    std::memcpy(&e, fichier.data(), sizeof e);
    changer(e);
    std::memcpy(fichier.data(), &e, sizeof e);
  };
}

// The file with its last loaded segment reaching past the file's end.
void segment_au_dela(std::string& fichier) {
  EnTete e;
  std::memcpy(&e, fichier.data(), sizeof e);
  std::size_t dernier = 0;
  for (std::size_t i = 0; i < e.e_phnum; ++i) {
    EnTeteProgramme p;
    std::memcpy(&p, fichier.data() + e.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type == PT_LOAD) dernier = e.e_phoff + i * sizeof p;
  }
  ASSERT_NE(dernier, 0u) << "aucun segment charg\u00e9";
  EnTeteProgramme p;
  std::memcpy(&p, fichier.data() + dernier, sizeof p);
  p.p_filesz += fichier.size();
  p.p_memsz += fichier.size();
  std::memcpy(fichier.data() + dernier, &p, sizeof p);
}
#endif

class LauncherDamagedComponent : public ::testing::TestWithParam<Degat> {};

TEST_P(LauncherDamagedComponent, FailsWithOneLineNamingTheFile) {
  const Degat& cas = GetParam();
  std::string octets = lire(FICHIER_COPILOTE_ESSAI);
  ASSERT_GT(octets.size(), 12001u);
  cas.abimer(octets);
  Dossier dossier;
  const fs::path copilote = dossier.chemin() / COPILOTE;
  {
    std::ofstream fichier(copilote, std::ios::binary);
    fichier << octets;
    ASSERT_TRUE(fichier.flush());
  }
  for (const Lancement lancement : {Lancement::Programme, Lancement::Hote}) {
    SCOPED_TRACE(lancement == Lancement::Programme ? "programme" : "h\u00f4te");
    const Issue issue = lancer(dossier, lancement, {});
    const std::string trace = "sortie:\n" + issue.sortie + "\nerreurs:\n" + issue.erreurs;
    // 1, not a signal's 128 + its number.
    EXPECT_EQ(issue.statut, 1) << trace;
    EXPECT_EQ(issue.lignes(APPEL_MAIN), 0) << trace;
    une_ligne(issue, trace);
    EXPECT_NE(issue.erreurs.find(copilote.string()), std::string::npos) << trace;
#ifndef __APPLE__
    EXPECT_NE(issue.erreurs.find(cas.raison), std::string::npos) << cas.raison << "\n" << trace;
#endif
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, LauncherDamagedComponent,
    ::testing::Values(
        Degat{"Empty", garder(0), "fichier vide"},
        Degat{"First64Bytes", garder(64), "la table des en-t\u00eates de programme finit"},
        Degat{"First1000Bytes", garder(1000), TRONQUE},
        Degat{"First4096Bytes", garder(4096), TRONQUE},
        Degat{"First12000Bytes", garder(12000), TRONQUE},
        Degat{"OneByteShort", [](std::string& f) { f.pop_back(); }, TRONQUE}
#ifndef __APPLE__
        ,
        Degat{"BadMagic", [](std::string& f) { f[1] = 'X'; }, "pas une biblioth\u00e8que ELF"},
        Degat{"OtherClass", entete([](EnTete& e) {
                e.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64;
              }),
              sizeof(void*) == 8 ? "ELF 32 bits" : "ELF 64 bits"},
        Degat{"OtherByteOrder", entete([](EnTete& e) {
                e.e_ident[EI_DATA] = e.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
              }),
              "ordre des octets"},
        Degat{"OtherMachine", entete([](EnTete& e) {
                e.e_machine = e.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
              }),
              "autre machine"},
        Degat{"ProgramHeadersPastTheEnd", entete([](EnTete& e) { e.e_phoff = 1u << 30; }),
              "la table des en-t\u00eates de programme finit"},
        Degat{"SegmentPastTheEnd", segment_au_dela, "le segment charg\u00e9"}
#endif
        ),
    [](const ::testing::TestParamInfo<Degat>& info) { return std::string(info.param.nom); });

}  // namespace
