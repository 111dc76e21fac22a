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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
#include <functional>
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

// Where the program's standard output goes: a file, a pipe read by the test, or a device that
// is always full.
enum class Sortie { fichier, tube, plein };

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
    } else if (sortie == Sortie::plein) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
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
      {{"enregistrer", "--secondes", "0.02", "--taux", "24", "a.wav"},
       "ne donne aucun échantillon"},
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
      // A pseudo file system's file, whose folder takes no new file: said so, not "no such file".
      {"a file of /proc", "/proc/version", 1,
       "impossible d'écrire /proc/version : impossible de créer un fichier dans /proc"},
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

// Whether `condition` holds within `limite`, asked again at each change in `dossier` (a file
// made or written there).
bool attendre_dans(const std::string& dossier, const std::function<bool()>& condition,
                   std::chrono::seconds limite) {
  const int veille = ::inotify_init1(IN_CLOEXEC);
  if (veille < 0 || ::inotify_add_watch(veille, dossier.c_str(), IN_MODIFY | IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return false;
  }
  const auto fin = std::chrono::steady_clock::now() + limite;
  bool vrai = false;
  for (;;) {
    vrai = condition();
    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(
        fin - std::chrono::steady_clock::now());
    if (vrai || reste.count() <= 0) break;
    pollfd p{veille, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(reste.count())) > 0) {
      char evenements[4096];
      [[maybe_unused]] const auto lu = ::read(veille, evenements, sizeof evenements);
    }
  }
  ::close(veille);
  return vrai;
}

// The size of the temporary file that the tool fills beside `cible`, once it holds at least
// `octets`; absent if the program ends or `limite` passes first. Woken by the file's changes.
std::optional<std::uintmax_t> attendre_octets(const std::string& dossier, const std::string& cible,
                                              std::uintmax_t octets, std::chrono::seconds limite) {
  std::optional<std::uintmax_t> trouve;
  attendre_dans(
      dossier,
      [&] {
        for (const auto& f : std::filesystem::directory_iterator(dossier)) {
          const std::string nom = f.path().filename();
          if (nom.starts_with("." + cible + ".") && f.file_size() >= octets) {
            trouve = f.file_size();
          }
        }
        return trouve.has_value();
      },
      limite);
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

// A stand-in cut short beside the tool is refused by the framework loader with one line that
// names it: the system's loader would map its segments past the file's end and die of SIGBUS.
TEST_F(Tool, ATruncatedStandInBesideTheToolFailsWithOneLineNamingIt) {
  // The loader names a main program by its argv[0], which under the emulator is the
  // emulator's script: "beside the tool" is then the script's folder, not the copy's.
  if (std::getenv("QUORVEL_EMULATEUR")) {
    GTEST_SKIP() << "under the emulator the tool's own path is the emulator's script";
  }
  const std::string outil = dossier_ + "/quorvel-capture";
  std::filesystem::copy_file(OUTIL, outil);
  const std::string doublure = lire_fichier(DOUBLURE);
  const std::string copie = dossier_ + "/" + std::filesystem::path(DOUBLURE).filename().string();
  for (const std::size_t octets : {std::size_t{4096}, doublure.size() - 1}) {
    SCOPED_TRACE(octets);
    {
      std::ofstream fichier(copie, std::ios::binary | std::ios::trunc);
      fichier << doublure.substr(0, octets);
      ASSERT_TRUE(fichier.flush());
    }
    const Resultat v = lancer(outil.c_str(), {"verifier"});
    EXPECT_EQ(v.statut, 1) << v.sortie << v.erreur;
    EXPECT_EQ(v.sortie, "");
    EXPECT_EQ(std::count(v.erreur.begin(), v.erreur.end(), '\n'), 1) << v.erreur;
    EXPECT_EQ(v.erreur.rfind("échec de la vérification : impossible de charger ", 0), 0u)
        << v.erreur;
    EXPECT_NE(v.erreur.find("(" + copie + ") : "), std::string::npos) << v.erreur;
    EXPECT_NE(v.erreur.find("au-delà de la fin du fichier"), std::string::npos) << v.erreur;
  }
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

// The tool records at the recorder's whole rates, from the lowest that a 48 kHz stream can be
// resampled to (23.4375 Hz) up to 10 MHz: its help says so, a rate outside is refused before
// anything is written, and both ends record.
class RateRange : public Tool {};

TEST_F(RateRange, HelpNamesTheRangeOutsideIsRefusedAndBothEndsRecord) {
  const char* const plage = "un nombre entier de hertz de 24 à 10000000";
  const Resultat aide = lancer({"enregistrer", "--help"});
  EXPECT_EQ(aide.statut, 0);
  EXPECT_NE(aide.sortie.find("un nombre entier de 24 à 10000000"), std::string::npos)
      << aide.sortie;

  for (const char* taux : {"23", "1", "0.001", "1e-300", "23.5", "10000001", "1e12"}) {
    SCOPED_TRACE(taux);
    const Resultat r = lancer({"enregistrer", "--secondes", "3", "--taux", taux, "a.wav"});
    EXPECT_EQ(r.statut, 2);
    EXPECT_EQ(r.erreur.rfind(std::string("quorvel-capture : --taux doit être ") + plage + "\n", 0),
              0u)
        << r.erreur;
    EXPECT_EQ(r.sortie, "");
    EXPECT_TRUE(contenu(dossier_).empty());
  }

  struct Bout {
    const char* taux;
    const char* secondes;
    std::size_t echantillons;
  };
  for (const Bout& b : {Bout{"24", "1", 24}, Bout{"10000000", "0.01", 100000}}) {
    SCOPED_TRACE(b.taux);
    const Resultat r = lancer({"enregistrer", "--secondes", b.secondes, "--taux", b.taux, "b.wav"});
    ASSERT_EQ(r.statut, 0) << r.erreur;
    EXPECT_EQ(r.erreur, "");
    const Wav w = lire_wav(lire_fichier(dossier_ + "/b.wav"));
    EXPECT_EQ(w.taux, static_cast<std::uint32_t>(std::stoul(b.taux)));
    EXPECT_EQ(w.echantillons.size(), b.echantillons);
  }
}

// A stream beyond a Mac's rates, which the stand-in can declare: at 96 kHz every packet fails the
// resampler's step down to 24 Hz, and the tool says so rather than write the silence it would
// make; down to 16 kHz it records.
TEST_F(RateRange, ARecordingWhosePacketsAllFailIsNotWritten) {
  environnement_ = {"DOUBLURE_TAUX_SON=96000"};
  ASSERT_TRUE(std::ofstream(dossier_ + "/a.wav") << "ancien");
  const Resultat r = lancer({"enregistrer", "--secondes", "1", "--taux", "24", "a.wav"});
  EXPECT_EQ(r.statut, 1) << r.sortie;
  EXPECT_NE(r.erreur.find("rapport de taux hors limites : 96000 Hz vers 24 Hz"), std::string::npos)
      << r.erreur;
  EXPECT_NE(r.erreur.find("quorvel-capture : aucun des paquets de son reçus n'a pu être lu : rien "
                          "n'est écrit dans a.wav\n"),
            std::string::npos)
      << r.erreur;
  EXPECT_EQ(r.sortie.find("enregistrées"), std::string::npos) << r.sortie;
  EXPECT_EQ(lire_fichier(dossier_ + "/a.wav"), "ancien");
  EXPECT_EQ(contenu(dossier_), std::set<std::string>{"a.wav"});

  const Resultat lu = lancer({"enregistrer", "--secondes", "1", "b.wav"});
  ASSERT_EQ(lu.statut, 0) << lu.erreur;
  const Wav w = lire_wav(lire_fichier(dossier_ + "/b.wav"));
  ASSERT_EQ(w.echantillons.size(), 16000u);
  verifier_ton(w.echantillons, 5);
}

#ifdef SERVEUR_SON
// On the sound server's platform with no server to answer, the tool says so in one line before
// it records, and leaves the file as it was; asked to go on, it records the silence.
TEST_F(Tool, WithoutASoundServerItSaysSoBeforeRecordingAnything) {
  const std::string suppressions = dossier_ + "/tsan.supp";
  std::ofstream(suppressions) << "race:libpulsecommon\n";
  environnement_ = {"QUORVEL_PLATEFORME=pulse", "PULSE_SERVER=unix:/nulle/part",
                    "TSAN_OPTIONS=suppressions=" + suppressions};
  ASSERT_TRUE(std::ofstream(dossier_ + "/garde.wav") << "ancien contenu");
  const Resultat r = lancer({"enregistrer", "--secondes", "0.2", "garde.wav"});
  EXPECT_EQ(r.statut, 1) << r.erreur;
  EXPECT_EQ(std::count(r.erreur.begin(), r.erreur.end(), '\n'), 1) << r.erreur;
  EXPECT_NE(r.erreur.find("aucun serveur de son utilisable ici (PulseAudio"), std::string::npos)
      << r.erreur;
  EXPECT_NE(r.erreur.find("--quand-meme"), std::string::npos) << r.erreur;
  EXPECT_EQ(lire_fichier(dossier_ + "/garde.wav"), "ancien contenu");
  EXPECT_EQ(contenu(dossier_), (std::set<std::string>{"garde.wav", "tsan.supp"}));

  const Resultat q = lancer({"enregistrer", "--secondes", "0.2", "--quand-meme", "garde.wav"});
  EXPECT_EQ(q.statut, 0) << q.erreur;
  EXPECT_NE(q.erreur.find("enregistrement quand même, du silence"), std::string::npos) << q.erreur;
  const Wav w = lire_wav(lire_fichier(dossier_ + "/garde.wav"));
  ASSERT_EQ(w.echantillons.size(), 3200u);
  EXPECT_TRUE(
      std::all_of(w.echantillons.begin(), w.echantillons.end(), [](float v) { return v == 0.0f; }));
}
#endif

// The environment that makes the tool's capture start and never get an answer: the stand-in
// with its start's answer kept back, or a sound server that takes the connection and says
// nothing.
struct CasDemarrageMuet {
  const char* nom;
  bool serveur;  // the sound server's platform, else the stand-in's
};

// Interrupted while its capture is still starting, the tool has not a sample to write: the file
// that the user named keeps what it had, and the tool ends at once, not at the attempt's limit
// (10 s on the stand-in; the guard here is shorter).
TEST_F(Tool, AnInterruptBeforeTheFirstSampleLeavesTheOldFileAsItWas) {
  std::vector<CasDemarrageMuet> cas = {{"a Mac whose start never answers", false}};
#ifdef SERVEUR_SON
  cas.push_back({"a server that never answers", true});
#endif
  for (const CasDemarrageMuet& c : cas) {
    SCOPED_TRACE(c.nom);
    ASSERT_TRUE(std::ofstream(dossier_ + "/garde.wav") << "ancien contenu");
    int serveur = -1;
    if (c.serveur) {
      const std::string prise = dossier_ + "/serveur";
      serveur = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un adresse{};
      adresse.sun_family = AF_UNIX;
      ASSERT_LT(prise.size(), sizeof adresse.sun_path);
      std::memcpy(adresse.sun_path, prise.c_str(), prise.size() + 1);
      ASSERT_EQ(::bind(serveur, reinterpret_cast<const sockaddr*>(&adresse), sizeof adresse), 0);
      ASSERT_EQ(::listen(serveur, 8), 0);
      // libpulse publishes a lazily made mutex of its own through atomics that ThreadSanitizer
      // cannot see in an uninstrumented library; the tool itself is still checked.
      const std::string suppressions = dossier_ + "/tsan.supp";
      std::ofstream(suppressions) << "race:libpulsecommon\n";
      environnement_ = {"QUORVEL_PLATEFORME=pulse", "PULSE_SERVER=unix:" + prise,
                        "TSAN_OPTIONS=suppressions=" + suppressions};
    } else {
      // Under an emulator the preload is for the emulated program, not for the emulator.
      const bool emule = std::getenv("QUORVEL_EMULATEUR") != nullptr;
      const char* options = std::getenv("ASAN_OPTIONS");
      environnement_ = {
          "QUORVEL_PLATEFORME=macos",
          std::string(emule ? "QEMU_SET_ENV=" : "") + "LD_PRELOAD=" + DEMARRAGE_MUET,
          // g++'s shared ASan runtime wants to be first, before preloaded libraries.
          std::string("ASAN_OPTIONS=") + (options ? options : "") + ":verify_asan_link_order=0"};
    }
    const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "10", "garde.wav"});
    ASSERT_GT(e.pid, 0);
    bool pret = false;
    if (c.serveur) {
      // The attempt has begun once the server has a connection waiting.
      pollfd p{serveur, POLLIN, 0};
      pret = ::poll(&p, 1, 30'000) == 1;
    } else {
      // The handlers are in place once the temporary file is there.
      pret = attendre_octets(dossier_, "garde.wav", 0, std::chrono::seconds(30)).has_value();
    }
    if (pret) ::kill(e.pid, SIGINT);
    const Resultat r = attendre(e, std::chrono::seconds(pret ? 5 : 60));
    if (serveur >= 0) ::close(serveur);
    std::filesystem::remove(dossier_ + "/serveur");
    std::filesystem::remove(dossier_ + "/tsan.supp");
    ASSERT_TRUE(pret) << "the recording never began its start\n" << r.sortie << r.erreur;
    EXPECT_FALSE(r.trop_long) << "the interrupt waited for the start attempt";
    EXPECT_EQ(r.statut, 130) << r.erreur;
    // The program ends with its recording thread still inside the platform: nothing of it may
    // be torn down under that thread.
    EXPECT_EQ(r.erreur.find("Sanitizer"), std::string::npos) << r.erreur;
    EXPECT_EQ(r.sortie,
              "enregistrement interrompu par Ctrl-C (SIGINT) avant le premier échantillon : "
              "garde.wav reste tel qu'il était\n");
    EXPECT_EQ(lire_fichier(dossier_ + "/garde.wav"), "ancien contenu");
    EXPECT_EQ(contenu(dossier_), std::set<std::string>{"garde.wav"});
    std::filesystem::remove(dossier_ + "/garde.wav");
  }
}

// The names through which the system reaches the program's standard output: a pipe there
// receives the WAV itself, streamed; the tool's own lines then go to standard error.
TEST_F(Tool, RecordingToStandardOutputThroughItsNamesStreamsTheWav) {
  for (const char* nom : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(nom);
    const Resultat r = lancer(OUTIL, {"enregistrer", "--secondes", "1", nom}, Sortie::tube);
    ASSERT_EQ(r.statut, 0) << r.erreur;
    const Wav w = lire_wav(r.sortie);
    EXPECT_EQ(w.taux, 16000u);
    ASSERT_EQ(w.echantillons.size(), 16000u);
    verifier_ton(w.echantillons, 5);
    EXPECT_NE(r.erreur.find("1.00 s enregistrées dans " + std::string(nom)), std::string::npos)
        << r.erreur;
    EXPECT_TRUE(contenu(dossier_).empty());
  }
}

// A FIFO is opened once it has a reader, and while it has none, Ctrl-C ends the wait.
TEST_F(Tool, AFifoIsWrittenOnceReadAndItsWaitEndsOnCtrlC) {
  const std::string fifo = dossier_ + "/attente.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto attend = [&] {
    return lire_fichier(dossier_ + "/erreur.txt").find("attend un lecteur") != std::string::npos;
  };
  {
    SCOPED_TRACE("no reader, then Ctrl-C");
    const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "10", "attente.fifo"});
    ASSERT_GT(e.pid, 0);
    const bool pret = attendre_dans(dossier_, attend, std::chrono::seconds(30));
    if (pret) ::kill(e.pid, SIGINT);
    const Resultat r = attendre(e, std::chrono::seconds(pret ? 5 : 60));
    ASSERT_TRUE(pret) << r.sortie << r.erreur;
    EXPECT_FALSE(r.trop_long) << "Ctrl-C did not end the wait for a reader";
    EXPECT_EQ(r.statut, 130) << r.erreur;
    EXPECT_NE(r.sortie.find("interrompu par Ctrl-C (SIGINT) avant le premier échantillon"),
              std::string::npos)
        << r.sortie;
    EXPECT_EQ(contenu(dossier_), std::set<std::string>{"attente.fifo"});
  }
  {
    SCOPED_TRACE("a reader that comes once the tool waits");
    const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "0.5", "attente.fifo"});
    ASSERT_GT(e.pid, 0);
    const bool pret = attendre_dans(dossier_, attend, std::chrono::seconds(30));
    std::string lu;
    if (pret) {
      std::ifstream lecteur(fifo, std::ios::binary);
      lu.assign(std::istreambuf_iterator<char>(lecteur), std::istreambuf_iterator<char>());
    }
    const Resultat r = attendre(e, std::chrono::seconds(60));
    ASSERT_TRUE(pret) << r.sortie << r.erreur;
    ASSERT_EQ(r.statut, 0) << r.erreur;
    EXPECT_EQ(lire_wav(lu).echantillons.size(), 8000u);
    EXPECT_EQ(contenu(dossier_), std::set<std::string>{"attente.fifo"});
  }
}

// What the tool says on standard output counts: when it cannot be written, the exit says so.
TEST_F(Tool, AStandardOutputThatCannotBeWrittenFailsTheExit) {
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"verifier"},
                                             {"essai-paquet"},
                                             {"enregistrer", "--help"},
                                             {"enregistrer", "--secondes", "0.3", "court.wav"}}) {
    SCOPED_TRACE(arguments.front() + " " + arguments.back());
    const Resultat r = lancer(OUTIL, arguments, Sortie::plein);
    EXPECT_EQ(r.statut, 1) << r.erreur;
    EXPECT_NE(r.erreur.find(std::string("impossible d'écrire la sortie standard : ") +
                            std::strerror(ENOSPC)),
              std::string::npos)
        << r.erreur;
  }
  // The recording itself was made all the same.
  EXPECT_EQ(lire_wav(lire_fichier(dossier_ + "/court.wav")).echantillons.size(), 4800u);
}

// Under a file-size limit (ulimit -f) the writing fails with the system's reason, the old file
// stays and no temporary file is left, instead of the program being killed mid-way.
TEST_F(Tool, AFileSizeLimitFailsTheRecordingCleanly) {
  const std::string ancien(100, 'a');
  ASSERT_TRUE(std::ofstream(dossier_ + "/ancien.wav") << ancien);
  rlimit avant{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &avant), 0);
  rlimit limite = avant;
  limite.rlim_cur = 64 * 1024;  // two seconds at 16000 Hz
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limite), 0);
  const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "20", "ancien.wav"});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &avant), 0);
  const Resultat r = attendre(e, std::chrono::seconds(60));
  EXPECT_FALSE(r.trop_long);
  EXPECT_EQ(r.statut, 1) << r.erreur;
  EXPECT_NE(r.erreur.find("impossible d'écrire ancien.wav : " + std::string(std::strerror(EFBIG))),
            std::string::npos)
      << r.erreur;
  EXPECT_EQ(lire_fichier(dossier_ + "/ancien.wav"), ancien);
  EXPECT_EQ(contenu(dossier_), std::set<std::string>{"ancien.wav"});
}

// A complete recording that cannot be put in place (the name became a folder meanwhile) is not
// thrown away: it stays in the temporary file, which the message names.
TEST_F(Tool, ARecordingThatCannotBePutInPlaceSaysWhereItIs) {
  const Enfant e = demarrer(OUTIL, {"enregistrer", "--secondes", "1", "place.wav"});
  ASSERT_GT(e.pid, 0);
  const bool commence =
      attendre_octets(dossier_, "place.wav", 0, std::chrono::seconds(30)).has_value();
  if (commence) ::mkdir((dossier_ + "/place.wav").c_str(), 0700);
  const Resultat r = attendre(e, std::chrono::seconds(60));
  ASSERT_TRUE(commence) << r.sortie << r.erreur;
  EXPECT_EQ(r.statut, 1) << r.erreur;
  std::optional<std::string> temporaire;
  for (const std::string& nom : contenu(dossier_)) {
    if (nom.starts_with(".place.wav.")) temporaire = nom;
  }
  ASSERT_TRUE(temporaire) << r.erreur;
  EXPECT_NE(r.erreur.find("impossible de remplacer place.wav : "), std::string::npos) << r.erreur;
  EXPECT_NE(r.erreur.find("l'enregistrement complet reste dans ./" + *temporaire),
            std::string::npos)
      << r.erreur;
  EXPECT_EQ(lire_wav(lire_fichier(dossier_ + "/" + *temporaire)).echantillons.size(), 16000u);
}

// In a folder that is sticky and writable by all (/tmp), the system follows a link only for its
// owner, or when the folder's owner owns it; the tool, which follows the last link itself to
// write beside the file it names, keeps to that rule. Making links of another user needs root.
TEST_F(Tool, ALinkInASharedFolderIsFollowedOnlyWhereTheSystemWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make another user's link";
  constexpr uid_t AUTRE = 65534;
  struct Cas {
    const char* nom;
    mode_t mode;    // of the shared folder
    uid_t proprio;  // of the shared folder
    bool suivi;
  };
  for (const Cas c : {Cas{"another user's link in a sticky folder of root", 01777, 0, false},
                      Cas{"the folder owner's link", 01777, AUTRE, true},
                      Cas{"a folder that is not sticky", 0777, 0, true}}) {
    SCOPED_TRACE(c.nom);
    const std::string partage = dossier_ + "/partage", vise = dossier_ + "/vise.wav";
    ASSERT_EQ(::mkdir(partage.c_str(), 0700), 0);
    ASSERT_EQ(::chown(partage.c_str(), c.proprio, c.proprio), 0);
    ASSERT_EQ(::chmod(partage.c_str(), c.mode), 0);
    ASSERT_TRUE(std::ofstream(vise) << "ancien contenu");
    const std::string lien = partage + "/lien.wav";
    ASSERT_EQ(::symlink(vise.c_str(), lien.c_str()), 0);
    ASSERT_EQ(::lchown(lien.c_str(), AUTRE, AUTRE), 0);
    const Resultat r = lancer({"enregistrer", "--secondes", "0.3", lien});
    if (c.suivi) {
      EXPECT_EQ(r.statut, 0) << r.erreur;
      EXPECT_EQ(lire_wav(lire_fichier(vise)).echantillons.size(), 4800u);
    } else {
      EXPECT_EQ(r.statut, 1);
      EXPECT_NE(r.erreur.find("impossible d'écrire " + lien + " : lien d'un autre utilisateur"),
                std::string::npos)
          << r.erreur;
      EXPECT_EQ(lire_fichier(vise), "ancien contenu");
    }
    EXPECT_EQ(contenu(dossier_), (std::set<std::string>{"partage", "vise.wav"}));
    EXPECT_EQ(contenu(partage), std::set<std::string>{"lien.wav"});
    std::filesystem::remove_all(partage);
    std::filesystem::remove(vise);
  }
}

}  // namespace
