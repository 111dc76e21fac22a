// The command-line tool, run as a program against the stand-in frameworks, whose "other
// applications" play a 440 Hz tone at -12 dBFS unless told otherwise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Resultat {
  int statut;  // exit status, or -1 when the program did not exit normally
  std::string sortie;
  std::string erreur;
};

std::string lire_fichier(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class Outil : public ::testing::Test {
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
  Resultat lancer(const char* programme, std::vector<std::string> arguments) {
    const std::string sortie = dossier_ + "/sortie.txt", erreur = dossier_ + "/erreur.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, erreur.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addchdir_np(&actions, dossier_.c_str());
    arguments.insert(arguments.begin(), programme);
    // Programs built for another architecture start through the emulator that runs the tests.
    if (const char* emulateur = std::getenv("QUORVEL_EMULATEUR")) {
      arguments.insert(arguments.begin(), emulateur);
    }
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-2, "", "posix_spawn a échoué"};
    int etat = 0;
    ::waitpid(pid, &etat, 0);
    return {WIFEXITED(etat) ? WEXITSTATUS(etat) : -1, lire_fichier(sortie), lire_fichier(erreur)};
  }

  std::string dossier_;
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

TEST_F(Outil, RecordingTwoSecondsWritesTheStandInsToneAt16kHz) {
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
TEST_F(Outil, MainJobWritesFiveSecondsOfTheStandInsTone) {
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

TEST_F(Outil, BadArgumentsGiveAClearMessageAndANonZeroStatus) {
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
  };
  for (const Cas& c : cas) {
    std::string ligne;
    for (const auto& a : c.arguments) ligne += a + ' ';
    SCOPED_TRACE(ligne);
    const Resultat r = lancer(c.arguments);
    EXPECT_EQ(r.statut, 2);
    EXPECT_NE(r.erreur.find(c.message), std::string::npos) << r.erreur;
  }
}

TEST_F(Outil, RecordingToAnUnwritablePlaceFailsClearly) {
  const Resultat r = lancer({"enregistrer", "--secondes", "0.2", dossier_ + "/absent/a.wav"});
  EXPECT_EQ(r.statut, 1);
  EXPECT_NE(r.erreur.find("impossible d'écrire"), std::string::npos) << r.erreur;
}

TEST_F(Outil, SelfChecksReportAndPass) {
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

}  // namespace
