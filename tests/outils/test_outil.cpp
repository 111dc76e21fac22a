// The command-line tool, run as a program against the stand-in frameworks, whose "other
// applications" play a 440 Hz tone at -12 dBFS unless told otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct Resultat {
  int statut;  // exit status, or -1 when the program did not exit normally
  std::string sortie;
  std::string erreur;
  bool trop_long = false;  // killed for outliving its limit
  long rss_max_ko = 0;     // peak resident memory of the program
};

std::string lire_fichier(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Where the program's standard output goes: a file, or a pipe read by the test.
enum class Sortie { fichier, tube };

// A program started in the test's folder, reaped (and killed past its limit) by attendre().
struct Enfant {
  pid_t pid = -1;
  int tube = -1;  // read end of its standard output, when it is a pipe
};

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/quorvel-outil-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    dossier_ = modele;
  }
  void TearDown() override { std::system(("rm -rf '" + dossier_ + "'").c_str()); }

  Resultat lancer(std::vector<std::string> arguments) {
    return lancer(OUTIL, std::move(arguments));
  }

  // `programme` with `arguments`, run in the test's own folder.
  Resultat lancer(const char* programme, std::vector<std::string> arguments,
                  Sortie sortie = Sortie::fichier) {
    const Enfant e = demarrer(programme, std::move(arguments), sortie);
    return attendre(e);
  }

  Enfant demarrer(const char* programme, std::vector<std::string> arguments,
                  Sortie sortie = Sortie::fichier) {
    const std::string fichier_sortie = dossier_ + "/sortie.txt";
    const std::string fichier_erreur = dossier_ + "/erreur.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int tube[2] = {-1, -1};
    if (sortie == Sortie::tube) {
      if (::pipe2(tube, O_CLOEXEC) != 0) return {};
      posix_spawn_file_actions_adddup2(&actions, tube[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, fichier_sortie.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, fichier_erreur.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dossier_.c_str());
    arguments.insert(arguments.begin(), programme);
    // Programs built for another architecture start through the emulator that runs the tests.
    if (const char* emulateur = std::getenv("QUORVEL_EMULATEUR")) {
      arguments.insert(arguments.begin(), emulateur);
    }
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // A variable the test sets replaces the inherited one: the first of a name is the one read.
    const auto nom = [](std::string_view entree) { return entree.substr(0, entree.find('=')); };
    for (char** v = environ; *v; ++v) {
      const bool remplacee = std::any_of(environnement_.begin(), environnement_.end(),
                                         [&](const std::string& a) { return nom(a) == nom(*v); });
      if (!remplacee) envp.push_back(*v);
    }
    for (auto& v : environnement_) envp.push_back(v.data());
    envp.push_back(nullptr);
    Enfant e;
    const int rc = ::posix_spawn(&e.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (tube[1] >= 0) ::close(tube[1]);
    if (rc != 0) {
      if (tube[0] >= 0) ::close(tube[0]);
      return {};
    }
    e.tube = tube[0];
    return e;
  }

  // Waits for the program's end; past `limite` it is killed and the result says so, so that a
  // program that does not stop when it should fails the test instead of holding it.
  Resultat attendre(const Enfant& e, std::chrono::seconds limite = std::chrono::seconds(120)) {
    if (e.pid < 0) return {-2, "", "posix_spawn a échoué"};
    std::string lu;
    std::thread lecteur;
    if (e.tube >= 0) {
      lecteur = std::thread([&lu, fd = e.tube] {
        char morceau[4096];
        for (;;) {
          const ssize_t n = ::read(fd, morceau, sizeof morceau);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          lu.append(morceau, static_cast<std::size_t>(n));
        }
        ::close(fd);
      });
    }
    std::mutex m;
    std::condition_variable cv;
    bool fini = false;
    std::atomic<bool> tue{false};
    std::thread garde([&] {
      std::unique_lock verrou(m);
      if (!cv.wait_for(verrou, limite, [&] { return fini; })) {
        tue = true;
        ::kill(e.pid, SIGKILL);
      }
    });
    // Left unreaped until the guard is done with the pid, so that it cannot name another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard verrou(m);
      fini = true;
    }
    cv.notify_one();
    garde.join();
    int etat = 0;
    struct rusage usage {};
    ::wait4(e.pid, &etat, 0, &usage);
    if (lecteur.joinable()) lecteur.join();
    Resultat r{WIFEXITED(etat) ? WEXITSTATUS(etat) : -1,
               e.tube >= 0 ? lu : lire_fichier(dossier_ + "/sortie.txt"),
               lire_fichier(dossier_ + "/erreur.txt")};
    r.trop_long = tue;
    r.rss_max_ko = usage.ru_maxrss;
    return r;
  }

  // The names in `dossier`, but the test's own output files.
  std::set<std::string> contenu(const std::string& dossier) const {
    std::set<std::string> noms;
    for (const auto& f : std::filesystem::directory_iterator(dossier)) {
      const std::string nom = f.path().filename();
      if (nom != "sortie.txt" && nom != "erreur.txt") noms.insert(nom);
    }
    return noms;
  }

  std::string dossier_;
  std::vector<std::string> environnement_;  // added to the programs' environment ("NOM=valeur")
};

// A 16-bit mono PCM WAV file as the tool writes it.
struct Wav {
  std::uint32_t taux = 0;
  std::uint16_t canaux = 0, bits = 0, format = 0;
  std::vector<float> echantillons;
};

std::uint32_t lire_le(const std::string& o, std::size_t i, int n) {
  std::uint32_t v = 0;
  for (int k = 0; k < n; ++k)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(o[i + k])) << (8 * k);
  return v;
}

Wav lire_wav(const std::string& octets) {
  Wav w;
  if (octets.size() < 44 || octets.compare(0, 4, "RIFF") != 0 ||
      octets.compare(8, 4, "WAVE") != 0) {
    ADD_FAILURE() << "not a RIFF/WAVE file";
    return w;
  }
  EXPECT_EQ(lire_le(octets, 4, 4), octets.size() - 8) << "RIFF size";
  std::size_t i = 12;
  while (i + 8 <= octets.size()) {
    const std::string id = octets.substr(i, 4);
    const std::uint32_t taille = lire_le(octets, i + 4, 4);
    if (id == "fmt ") {
      w.format = static_cast<std::uint16_t>(lire_le(octets, i + 8, 2));
      w.canaux = static_cast<std::uint16_t>(lire_le(octets, i + 10, 2));
      w.taux = lire_le(octets, i + 12, 4);
      w.bits = static_cast<std::uint16_t>(lire_le(octets, i + 22, 2));
    } else if (id == "data") {
      EXPECT_EQ(i + 8 + taille, octets.size()) << "data size";
      for (std::size_t k = i + 8; k + 1 < i + 8 + taille; k += 2) {
        const auto v = static_cast<std::int16_t>(lire_le(octets, k, 2));
        w.echantillons.push_back(static_cast<float>(v) / 32767.0f);
      }
    }
    i += 8 + taille;
  }
  return w;
}

// Every block of 0.1 s that holds no gap (the first one is partly zeros while capture
// starts) must be the tone: a least-squares fit of a 440 Hz sine finds -12 dBFS and leaves
// nothing but the 16-bit rounding. At least `minimum` blocks must be whole.
void verifier_ton(const std::vector<float>& echantillons, int minimum) {
  int blocs_pleins = 0;
  for (std::size_t debut = 0; debut + 1600 <= echantillons.size(); debut += 1600) {
    int zeros_de_suite = 0, plus_long = 0;
    for (std::size_t i = debut; i < debut + 1600; ++i) {
      zeros_de_suite = echantillons[i] == 0.0f ? zeros_de_suite + 1 : 0;
      plus_long = std::max(plus_long, zeros_de_suite);
    }
    if (plus_long > 3) continue;
    ++blocs_pleins;
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, yy = 0;
    for (std::size_t i = debut; i < debut + 1600; ++i) {
      const double phase = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0;
      const double s = std::sin(phase), c = std::cos(phase), y = echantillons[i];
      ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c, yy += y * y;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    const double residu = std::sqrt(std::max(0.0, yy - a * ys - b * yc) / 1600.0);
    EXPECT_NEAR(std::hypot(a, b), std::pow(10.0, -12.0 / 20.0), 0.001) << "block at " << debut;
    EXPECT_LT(residu, 1e-3) << "block at " << debut << " is not the stand-in's tone";
  }
  EXPECT_GE(blocs_pleins, minimum) << "most of the recording is gaps";
}

TEST_F(Tool, RecordingTwoSecondsWritesTheStandInsToneAt16kHz) {
  const std::string fichier = dossier_ + "/deux.wav";
  const Resultat r = lancer({"enregistrer", "--secondes", "2", fichier});
  ASSERT_EQ(r.statut, 0) << r.erreur;
  EXPECT_EQ(r.erreur, "");
  EXPECT_NE(r.sortie.find("2.0 / 2.0 s"), std::string::npos) << r.sortie;
  const Wav w = lire_wav(lire_fichier(fichier));
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.canaux, 1);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.taux, 16000u);
  ASSERT_EQ(w.echantillons.size(), 32000u);
  verifier_ton(w.echantillons, 10);
}

#ifdef LANCEUR
// The README's main job: the launcher starts the example assistant, which listens through the
// capture component for five seconds and writes what it heard to ecoute.wav.
TEST_F(Tool, MainJobWritesFiveSecondsOfTheStandInsTone) {
  const Resultat r = lancer(LANCEUR, {});
  ASSERT_EQ(r.statut, 0) << r.erreur;
  EXPECT_EQ(r.erreur, "");
  EXPECT_NE(r.sortie.find("5.0 s enregistrées dans ecoute.wav"), std::string::npos) << r.sortie;
  const Wav w = lire_wav(lire_fichier(dossier_ + "/ecoute.wav"));
  EXPECT_EQ(w.canaux, 1);
  EXPECT_EQ(w.taux, 16000u);
  ASSERT_EQ(w.echantillons.size(), 80000u);
  verifier_ton(w.echantillons, 30);
}
#endif

TEST_F(Tool, BadArgumentsGiveAClearMessageAndANonZeroStatus) {
  struct Cas {
    std::vector<std::string> arguments;
    const char* message;
  };
  const std::vector<Cas> cas = {
      {{}, "Usage : quorvel-capture"},
      {{"danser"}, "commande inconnue : danser"},
      {{"enregistrer"}, "il manque le fichier WAV"},
      {{"enregistrer", "--secondes", "x", "a.wav"}, "--secondes attend un nombre, pas « x »"},
      {{"enregistrer", "--secondes", "0", "a.wav"}, "--secondes doit être compris"},
      {{"enregistrer", "--secondes"}, "--secondes attend une valeur"},
      {{"enregistrer", "--taux", "-3", "a.wav"}, "--taux doit être"},
      {{"enregistrer", "a.wav", "b.wav"}, "un seul fichier de sortie"},
      {{"enregistrer", "--bruit", "a.wav"}, "option inconnue : --bruit"},
      {{"verifier", "encore"}, "argument inattendu : encore"},
      {{"essai-paquet", "--canaux", "0"}, "--canaux doit être un nombre entier de 1 à 64"},
      {{"essai-paquet", "--taux", "5"}, "--taux doit être compris entre 10 et 1000000"},
      // Requests that give no sample: nothing is recorded, and no check that compared nothing
      // is called passed.
      {{"enregistrer", "--secondes", "1e-9", "a.wav"}, "ne donne aucun échantillon"},
      {{"enregistrer", "--secondes", "0.00003", "a.wav"}, "ne donne aucun échantillon"},
      {{"enregistrer", "--secondes", "0.4", "--taux", "1", "a.wav"}, "ne donne aucun échantillon"},
      {{"essai-paquet", "--taux", "10"}, "aucun échantillon à comparer"},
      {{"essai-paquet", "--taux", "10", "--canaux", "2", "--entrelace"},
       "aucun échantillon à comparer"},
  };
  for (const Cas& c : cas) {
    std::string ligne;
    for (const auto& a : c.arguments) ligne += a + ' ';
    SCOPED_TRACE(ligne);
    const Resultat r = lancer(c.arguments);
    EXPECT_EQ(r.statut, 2);
    EXPECT_NE(r.erreur.find(c.message), std::string::npos) << r.erreur;
    EXPECT_EQ(r.sortie.find("réussi"), std::string::npos) << r.sortie;
    EXPECT_TRUE(contenu(dossier_).empty());
  }
}

// Each case would record for an hour if the target were checked only at the end: the guard's
// limit turns that into a failure. Every case fails as root too.
TEST_F(Tool, RecordingToAnUnwritablePlaceFailsBeforeRecording) {
  ASSERT_TRUE(std::ofstream(dossier_ + "/simple_fichier") << "x");
  struct Cas {
    const char* nom;
    std::string chemin;
    int statut;
    std::string message;
  };
  const std::string dossier = dossier_;
  const std::vector<Cas> cas = {
      {"a folder", dossier, 1, "impossible d'écrire " + dossier + " : " + std::strerror(EISDIR)},
      {"a missing folder", dossier + "/absent/a.wav", 1,
       "impossible d'écrire " + dossier + "/absent/a.wav : " + std::strerror(ENOENT)},
      {"a file taken for a folder", dossier + "/simple_fichier/a.wav", 1,
       "impossible d'écrire " + dossier + "/simple_fichier/a.wav : " + std::strerror(ENOTDIR)},
      {"a name ending with a slash", dossier + "/nouveau.wav/", 1, std::strerror(EISDIR)},
      {"a full device", "/dev/full", 1,
       std::string("impossible d'écrire /dev/full : ") + std::strerror(ENOSPC)},
      {"an empty name", "", 2, "le nom du fichier WAV est vide"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "3600", c.chemin});
    const Resultat r = attendre(e, std::chrono::seconds(30));
    EXPECT_FALSE(r.trop_long) << "still recording: the target was not checked first";
    EXPECT_EQ(r.statut, c.statut);
    EXPECT_NE(r.erreur.find(c.message), std::string::npos) << r.erreur;
    EXPECT_EQ(r.erreur.find("std::"), std::string::npos) << r.erreur;
    EXPECT_EQ(r.erreur.find("Erreur"), std::string::npos) << r.erreur;
    EXPECT_EQ(r.sortie.find("dBFS"), std::string::npos) << r.sortie;
    EXPECT_EQ(contenu(dossier_), std::set<std::string>{"simple_fichier"});
  }
}

// A small file system of its own, mounted for the test, that fills up during the recording.
class FullDisk : public Tool {
 protected:
  void SetUp() override {
    Tool::SetUp();
    montage_ = dossier_ + "/petit";
    ASSERT_EQ(::mkdir(montage_.c_str(), 0700), 0);
    if (::mount("tmpfs", montage_.c_str(), "tmpfs", 0, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    monte_ = true;
  }
  void TearDown() override {
    if (monte_) ::umount2(montage_.c_str(), MNT_DETACH);
    Tool::TearDown();
  }
  std::string montage_;
  bool monte_ = false;
};

TEST_F(FullDisk, KeepsThePreviousFileAndLeavesNoTemporaryFile) {
  const std::string fichier = montage_ + "/ancien.wav";
  const std::string ancien(20000, 'a');
  ASSERT_TRUE(std::ofstream(fichier) << ancien);
  // 96 000 bytes a second: the 44 kB left are gone within the first half second.
  const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "20", "--taux", "48000", fichier});
  const Resultat r = attendre(e, std::chrono::seconds(60));
  EXPECT_FALSE(r.trop_long);
  EXPECT_EQ(r.statut, 1);
  EXPECT_NE(r.erreur.find("impossible d'écrire " + fichier + " : " + std::strerror(ENOSPC)),
            std::string::npos)
      << r.erreur;
  EXPECT_EQ(lire_fichier(fichier), ancien);
  EXPECT_EQ(contenu(montage_), std::set<std::string>{"ancien.wav"});
}

// A recording in place of an existing file replaces it once complete, with the mode the file
// had; through a link, the file the link names is replaced and the link stays.
TEST_F(Tool, RecordingReplacesTheFileItNamesAndKeepsItsMode) {
  struct Cas {
    const char* nom;
    bool par_lien;
    bool existe;  // whether the file named is there before the recording
  };
  for (const Cas c : {Cas{"the file itself", false, true}, Cas{"a link to it", true, true},
                      Cas{"a link to a name not yet taken", true, false}}) {
    SCOPED_TRACE(c.nom);
    ASSERT_TRUE(std::filesystem::create_directory(dossier_ + "/sous"));
    const std::string fichier = dossier_ + "/sous/vise.wav", lien = dossier_ + "/lien.wav";
    if (c.existe) {
      ASSERT_TRUE(std::ofstream(fichier) << "ancien contenu");
      ASSERT_EQ(::chmod(fichier.c_str(), 0640), 0);
    }
    if (c.par_lien) {
      ASSERT_EQ(::symlink("sous/vise.wav", lien.c_str()), 0);
    }
    const Resultat r = lancer({"enregistrer", "--secondes", "0.3", c.par_lien ? lien : fichier});
    ASSERT_EQ(r.statut, 0) << r.erreur;
    const Wav w = lire_wav(lire_fichier(fichier));
    EXPECT_EQ(w.echantillons.size(), 4800u);
    struct stat etat {};
    ASSERT_EQ(::stat(fichier.c_str(), &etat), 0);
    if (c.existe) {
      EXPECT_EQ(etat.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(contenu(dossier_ + "/sous"), std::set<std::string>{"vise.wav"});
    if (c.par_lien) {
      ASSERT_EQ(::lstat(lien.c_str(), &etat), 0);
      EXPECT_TRUE(S_ISLNK(etat.st_mode));
    }
    std::filesystem::remove_all(dossier_ + "/sous");
    std::filesystem::remove(lien);
  }
}

// The size of the temporary file that the tool fills beside `cible`, once it holds at least
// `octets`; absent if the program ends or `limite` passes first. Woken by the file's changes.
std::optional<std::uintmax_t> attendre_octets(const std::string& dossier, const std::string& cible,
                                              std::uintmax_t octets, std::chrono::seconds limite) {
  const int veille = ::inotify_init1(IN_CLOEXEC);
  if (veille < 0 || ::inotify_add_watch(veille, dossier.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return std::nullopt;
  }
  const auto fin = std::chrono::steady_clock::now() + limite;
  std::optional<std::uintmax_t> trouve;
  while (!trouve) {
    for (const auto& f : std::filesystem::directory_iterator(dossier)) {
      const std::string nom = f.path().filename();
      if (nom.starts_with("." + cible + ".") && f.file_size() >= octets) trouve = f.file_size();
    }
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
        fin - std::chrono::steady_clock::now());
    if (trouve || reste.count() <= 0) break;
    pollfd p{veille, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(reste.count())) > 0) {
      char evenements[4096];
      [[maybe_unused]] const auto lu = ::read(veille, evenements, sizeof evenements);
    }
  }
  ::close(veille);
  return trouve;
}

struct CasSignal {
  const char* nom;
  int signal;
  int statut;
  const char* message;
};

void PrintTo(const CasSignal& c, std::ostream* os) {
  *os << c.nom;
}

class Interruption : public Tool, public ::testing::WithParamInterface<CasSignal> {};

// Stopped after a second of a ten-second recording: a valid WAV file of what was recorded, and
// the shell's status for the signal.
TEST_P(Interruption, KeepsAValidWavOfWhatWasRecorded) {
  const CasSignal& c = GetParam();
  const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "10", "coupe.wav"});
  ASSERT_GT(e.pid, 0);
  const auto avant = attendre_octets(dossier_, "coupe.wav", 44 + 32000, std::chrono::seconds(30));
  if (avant) ::kill(e.pid, c.signal);
  const Resultat r = attendre(e, std::chrono::seconds(60));
  ASSERT_TRUE(avant) << "the recording never reached one second\n" << r.sortie << r.erreur;
  EXPECT_FALSE(r.trop_long);
  EXPECT_EQ(r.statut, c.statut) << r.erreur;
  EXPECT_NE(r.sortie.find(c.message), std::string::npos) << r.sortie;
  const Wav w = lire_wav(lire_fichier(dossier_ + "/coupe.wav"));
  EXPECT_EQ(w.taux, 16000u);
  const double secondes = static_cast<double>(w.echantillons.size()) / 16000.0;
  const double deja = static_cast<double>(*avant - 44) / 32000.0;
  // The block in progress when the signal came may finish: 0.1 s, and room for a late wake.
  EXPECT_GE(secondes, deja);
  EXPECT_LE(secondes, deja + 1.0);
  EXPECT_LT(secondes, 3.0);
  EXPECT_EQ(contenu(dossier_), std::set<std::string>{"coupe.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interruption,
    ::testing::Values(CasSignal{"CtrlC", SIGINT, 130, "enregistrement interrompu par Ctrl-C"},
                      CasSignal{"Sigterm", SIGTERM, 143, "enregistrement interrompu par SIGTERM"},
                      CasSignal{"Sighup", SIGHUP, 129, "enregistrement interrompu par SIGHUP"}),
    [](const auto& info) { return std::string(info.param.nom); });

// A Mac where capture was never allowed. The stand-in's record of the permission is a file
// shared by the programs that the test starts, and each program's stand-in reports at its end
// what was asked of it.
class FirstRun : public Tool {
 protected:
  void SetUp() override {
    Tool::SetUp();
    autorisation_ = dossier_ + "/.autorisation";
    rapport_ = dossier_ + "/.rapport";
    environnement_ = {"DOUBLURE_AUTORISATION=" + autorisation_, "DOUBLURE_RAPPORT=" + rapport_};
  }
  void enregistrer_autorisation(const char* mot) {
    ASSERT_TRUE(std::ofstream(autorisation_) << mot << "\n");
  }
  // The last program's report, taken: name, value.
  std::map<std::string, long> rapport() {
    std::map<std::string, long> r;
    std::ifstream f(rapport_);
    std::string nom;
    long valeur = 0;
    while (f >> nom >> valeur) r[nom] = valeur;
    std::filesystem::remove(rapport_);
    return r;
  }
  // One request, made on the program's main thread: the only thread whose run loop serves the
  // main queue on a Mac.
  void demande_unique_sur_le_fil_principal() {
    auto r = rapport();
    EXPECT_EQ(r["demandes"], 1);
    EXPECT_GT(r["processus"], 0);
    EXPECT_EQ(r["fil_demande"], r["processus"]) << "the request was not served on the main thread";
  }
  std::string autorisation_, rapport_;
};

std::size_t zeros(const std::vector<float>& echantillons) {
  return static_cast<std::size_t>(std::count(echantillons.begin(), echantillons.end(), 0.0f));
}

// The first recording asks; the user allows, which macOS applies from the next launch on: this
// run records silence, the next one hears the other applications without asking again.
TEST_F(FirstRun, TheToolAsksOnceOnTheMainThreadAndItsNextRunHears) {
  enregistrer_autorisation("sur_demande");
  const Resultat premier = lancer({"enregistrer", "--secondes", "1", "premier.wav"});
  ASSERT_EQ(premier.statut, 0) << premier.erreur;
  demande_unique_sur_le_fil_principal();
  EXPECT_EQ(lire_fichier(autorisation_), "donnee\n");
  const Wav avant = lire_wav(lire_fichier(dossier_ + "/premier.wav"));
  ASSERT_EQ(avant.echantillons.size(), 16000u);
  EXPECT_EQ(zeros(avant.echantillons), 16000u) << "heard before the permission took effect";

  const Resultat second = lancer({"enregistrer", "--secondes", "2", "second.wav"});
  ASSERT_EQ(second.statut, 0) << second.erreur;
  const auto r = rapport();
  EXPECT_EQ(r.at("demandes"), 0);
  EXPECT_GT(r.at("verifications"), 0);
  const Wav apres = lire_wav(lire_fichier(dossier_ + "/second.wav"));
  ASSERT_EQ(apres.echantillons.size(), 32000u);
  verifier_ton(apres.echantillons, 10);
}

// Refused: the recording goes on in silence, and Ctrl-C still ends it after the block in
// progress.
TEST_F(FirstRun, ARefusedRecordingStillEndsOnCtrlC) {
  enregistrer_autorisation("refusee");
  const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "10", "coupe.wav"});
  ASSERT_GT(e.pid, 0);
  const auto avant = attendre_octets(dossier_, "coupe.wav", 44 + 32000, std::chrono::seconds(30));
  if (avant) ::kill(e.pid, SIGINT);
  const Resultat r = attendre(e, std::chrono::seconds(60));
  ASSERT_TRUE(avant) << "the recording never reached one second\n" << r.sortie << r.erreur;
  EXPECT_FALSE(r.trop_long);
  EXPECT_EQ(r.statut, 130) << r.erreur;
  EXPECT_NE(r.sortie.find("enregistrement interrompu par Ctrl-C"), std::string::npos) << r.sortie;
  const Wav w = lire_wav(lire_fichier(dossier_ + "/coupe.wav"));
  const double secondes = static_cast<double>(w.echantillons.size()) / 16000.0;
  const double deja = static_cast<double>(*avant - 44) / 32000.0;
  EXPECT_GE(secondes, deja);
  EXPECT_LE(secondes, deja + 1.0);
  EXPECT_EQ(zeros(w.echantillons), w.echantillons.size());
  demande_unique_sur_le_fil_principal();
  EXPECT_EQ(lire_fichier(autorisation_), "refusee\n");
}

#ifdef LANCEUR
// The example assistant, through the launcher, which calls its `main` on the main thread.
TEST_F(FirstRun, TheExampleAssistantAsksOnceOnTheMainThread) {
  enregistrer_autorisation("sur_demande");
  const Resultat r = lancer(LANCEUR, {});
  ASSERT_EQ(r.statut, 0) << r.erreur;
  EXPECT_NE(r.sortie.find("5.0 s enregistrées dans ecoute.wav"), std::string::npos) << r.sortie;
  demande_unique_sur_le_fil_principal();
  EXPECT_EQ(lire_fichier(autorisation_), "donnee\n");
  const Wav w = lire_wav(lire_fichier(dossier_ + "/ecoute.wav"));
  ASSERT_EQ(w.echantillons.size(), 80000u);
  EXPECT_EQ(zeros(w.echantillons), 80000u);
}
#endif

// Whether the process has taken delivery of `signal` (no longer pending) within a few seconds.
bool attendre_remis(pid_t pid, int signal) {
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < fin) {
    std::ifstream statut("/proc/" + std::to_string(pid) + "/status");
    std::string ligne;
    bool en_attente = false;
    while (std::getline(statut, ligne)) {
      if (ligne.starts_with("SigPnd:") || ligne.starts_with("ShdPnd:")) {
        en_attente |= (std::stoull(ligne.substr(7), nullptr, 16) & bit) != 0;
      }
    }
    if (!en_attente) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Ctrl-C twice in a row: the program ends at once, removes its temporary file, and the file
// that the user named keeps what it had.
TEST_F(Tool, ASecondCtrlCEndsAtOnceAndLeavesTheOldFile) {
  ASSERT_TRUE(std::ofstream(dossier_ + "/coupe.wav") << "ancien contenu");
  const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "10", "coupe.wav"});
  ASSERT_GT(e.pid, 0);
  const auto avant = attendre_octets(dossier_, "coupe.wav", 44 + 16000, std::chrono::seconds(30));
  if (avant) {
    ::kill(e.pid, SIGINT);
    // A second signal sent while the first is still pending would merge with it.
    ASSERT_TRUE(attendre_remis(e.pid, SIGINT));
    ::kill(e.pid, SIGINT);
  }
  const Resultat r = attendre(e, std::chrono::seconds(60));
  ASSERT_TRUE(avant) << "the recording never reached half a second\n" << r.sortie << r.erreur;
  EXPECT_FALSE(r.trop_long);
  EXPECT_EQ(r.statut, 130) << r.erreur;
  EXPECT_EQ(lire_fichier(dossier_ + "/coupe.wav"), "ancien contenu");
  EXPECT_EQ(contenu(dossier_), std::set<std::string>{"coupe.wav"});
}

#ifdef LANCEUR
// Ctrl-C during the main job's listening: the example assistant writes what it heard until then,
// says so, and ends by the signal, as the shell expects of a program that took Ctrl-C.
TEST_F(Tool, CtrlCInTheMainJobKeepsWhatWasHeard) {
  const Enfant e = demarrer(LANCEUR, {});
  ASSERT_GT(e.pid, 0);
  // Sent once the example says that it listens, which it does once it catches Ctrl-C.
  bool ecoute = false;
  for (int essai = 0; essai < 30000 && !ecoute; ++essai) {
    ecoute = lire_fichier(dossier_ + "/sortie.txt").find("\u00c9coute du ") != std::string::npos;
    if (!ecoute) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ecoute) ::kill(e.pid, SIGINT);
  const Resultat r = attendre(e, std::chrono::seconds(60));
  ASSERT_TRUE(ecoute) << "the example never said that it listens\n" << r.sortie << r.erreur;
  EXPECT_FALSE(r.trop_long);
  EXPECT_EQ(r.statut, -1) << "ended by exit instead of the signal\n" << r.sortie << r.erreur;
  EXPECT_NE(r.sortie.find("\u00c9coute interrompue par Ctrl-C : "), std::string::npos) << r.sortie;
  const Wav w = lire_wav(lire_fichier(dossier_ + "/ecoute.wav"));
  EXPECT_EQ(w.taux, 16000u);
  EXPECT_LT(static_cast<double>(w.echantillons.size()) / 16000.0, 3.0);
  EXPECT_EQ(contenu(dossier_), std::set<std::string>{"ecoute.wav"});
}
#endif

// The samples go to the file as they come: the peak memory of a long recording is the one of a
// short one. At 384 kHz, keeping the recording would take 6 bytes a sample more.
TEST_F(Tool, MemoryStaysFlatWhateverTheDuration) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers hold freed memory: resident sizes say nothing here";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers hold freed memory: resident sizes say nothing here";
#endif
#endif
  if (std::getenv("QUORVEL_EMULATEUR")) GTEST_SKIP() << "the emulator's memory is not the tool's";
  const Resultat court = lancer({"enregistrer", "--secondes", "0.5", "--taux", "384000", "c.wav"});
  const Resultat long_ = lancer({"enregistrer", "--secondes", "3.5", "--taux", "384000", "l.wav"});
  ASSERT_EQ(court.statut, 0) << court.erreur;
  ASSERT_EQ(long_.statut, 0) << long_.erreur;
  EXPECT_EQ(lire_wav(lire_fichier(dossier_ + "/l.wav")).echantillons.size(), 1'344'000u);
  // Three more seconds kept would be 384000 x 3 x 6 bytes, about 6.9 MB.
  EXPECT_LT(long_.rss_max_ko - court.rss_max_ko, 2048)
      << court.rss_max_ko << " kB, then " << long_.rss_max_ko << " kB";
}

// Away from a terminal the meter is one line at the end, never lines joined by carriage returns.
TEST_F(Tool, OutputAwayFromATerminalHasNoCarriageReturns) {
  for (const Sortie sortie : {Sortie::fichier, Sortie::tube}) {
    SCOPED_TRACE(sortie == Sortie::tube ? "pipe" : "file");
    const Resultat r = lancer(OUTIL, {"enregistrer", "--secondes", "1", "un.wav"}, sortie);
    ASSERT_EQ(r.statut, 0) << r.erreur;
    EXPECT_EQ(r.sortie.find('\r'), std::string::npos);
    const auto fin_ligne = r.sortie.find('\n');
    ASSERT_NE(fin_ligne, std::string::npos) << r.sortie;
    const std::string compteur = r.sortie.substr(0, fin_ligne);
    EXPECT_NE(compteur.find("dBFS"), std::string::npos) << compteur;
    EXPECT_NE(compteur.find("1.0 / 1.0 s"), std::string::npos) << compteur;
    EXPECT_EQ(r.sortie.substr(fin_ligne + 1), "1.00 s enregistrées dans un.wav\n");
  }
}

TEST_F(Tool, SelfChecksReportAndPass) {
  const Resultat v = lancer({"verifier"});
  EXPECT_EQ(v.statut, 0) << v.sortie << v.erreur;
  EXPECT_EQ(v.sortie,
            "ScreenCaptureKit prêt (macOS 14.5, file à part), autorisation de capture donnée\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"essai-paquet"},
           {"essai-paquet", "--taux", "48000", "--canaux", "2"},
           {"essai-paquet", "--taux", "44100", "--canaux", "2", "--entrelace"}}) {
    const Resultat e = lancer(args);
    EXPECT_EQ(e.statut, 0) << e.sortie << e.erreur;
    EXPECT_NE(e.sortie.find("obtenu  : 1600 échantillons"), std::string::npos) << e.sortie;
    EXPECT_NE(e.sortie.find("réussi"), std::string::npos) << e.sortie;
  }
  const Resultat aide = lancer({"essai-paquet", "--help"});
  EXPECT_EQ(aide.statut, 0);
  EXPECT_NE(aide.sortie.find("Usage : quorvel-capture essai-paquet"), std::string::npos);
}

// The self-check is the chosen platform's: without its sound server, or for a platform that
// does not exist, it fails with a line that says why, never with another platform's report.
TEST_F(Tool, SelfCheckIsTheChosenPlatformsAndFailsWithoutIt) {
  struct Cas {
    std::vector<std::string> environnement;
    const char* raison;
  };
  for (const Cas& c :
       {Cas{{"QUORVEL_PLATEFORME=pulse", "PULSE_SERVER=unix:/nulle/part"}, "PulseAudio"},
        Cas{{"QUORVEL_PLATEFORME=bogus"}, "plateforme de capture inconnue"}}) {
    SCOPED_TRACE(c.environnement.front());
    environnement_ = c.environnement;
    // libpulse publishes a lazily made mutex of its own through atomics that ThreadSanitizer
    // cannot see in an uninstrumented library; the tool itself is still checked.
    const std::string suppressions = dossier_ + "/tsan.supp";
    std::ofstream(suppressions) << "race:libpulsecommon\n";
    environnement_.push_back("TSAN_OPTIONS=suppressions=" + suppressions);
    const Resultat v = lancer({"verifier"});
    EXPECT_EQ(v.statut, 1) << v.sortie;
    EXPECT_EQ(v.sortie, "");
    EXPECT_EQ(v.erreur.rfind("échec de la vérification : ", 0), 0u) << v.erreur;
    EXPECT_NE(v.erreur.find(c.raison), std::string::npos) << v.erreur;
  }
}

}  // namespace
