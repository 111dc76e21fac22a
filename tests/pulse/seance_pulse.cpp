// The PulseAudio session against private servers: sound in, stops reported (outside the main
// loop's lock, classed by their code), failures, refusals and time-outs at start, a change of
// the default output, and destruction while data flows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analyse.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/pulse/bibliotheque.hpp"
#include "capture_mac/pulse/seance.hpp"
#include "demon.hpp"

namespace {

using capture_mac::DelaiDepasse;
using capture_mac::ErreurExecution;
using capture_mac::ValeurInvalide;
using capture_mac::pulse::ConnexionPulse;
using capture_mac::pulse::Limites;
using essais_pulse::amplitude_a;
using essais_pulse::ATTENTE_SON;
using essais_pulse::Collecteur;
using essais_pulse::debut_ton;
using essais_pulse::Demon;
using essais_pulse::frequence_par_passages;
using essais_pulse::Lecteur;
using essais_pulse::secondes_depuis;
using Horloge = std::chrono::steady_clock;

// Clients write the server's cookie into the user's home: here, into a folder of the run's.
class CookiePrive : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string modele =
        (std::filesystem::temp_directory_path() / "quorvel-cookie-XXXXXX").string();
    if (!::mkdtemp(modele.data())) return;
    dossier_ = modele;
    ::setenv("PULSE_COOKIE", (dossier_ + "/cookie").c_str(), 1);
  }
  void TearDown() override {
    if (dossier_.empty()) return;
    ::unsetenv("PULSE_COOKIE");
    std::filesystem::remove_all(dossier_);
  }

 private:
  std::string dossier_;
};
[[maybe_unused]] const auto* const cookie_prive =
    ::testing::AddGlobalTestEnvironment(new CookiePrive);

// One server with two null sinks, "essai" the default, shared by a suite.
class WithServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (essais_pulse::programme_serveur().empty()) return;
    demon_ = std::make_unique<Demon>(std::vector<std::string>{"module-null-sink sink_name=essai",
                                                              "module-null-sink sink_name=autre"});
    std::cerr << "serveur prêt en " << demon_->demarrage() * 1000.0 << " ms\n";
  }
  static void TearDownTestSuite() { demon_.reset(); }
  void SetUp() override { EXIGER_SERVEUR(); }
  static std::unique_ptr<Demon> demon_;
};
std::unique_ptr<Demon> WithServer::demon_;

// --- A known tone comes back at the session's rate, frequency and level. ---

struct CasTon {
  const char* nom;
  double taux;
  double frequence;
  double amplitude;
};

class ReceivedTone : public WithServer, public ::testing::WithParamInterface<CasTon> {};

TEST_P(ReceivedTone, FrequencyAndLevel) {
  const CasTon cas = GetParam();
  auto collecteur = std::make_shared<Collecteur>();
  const auto debut = Horloge::now();
  auto seance = ConnexionPulse::ouvrir(cas.taux, collecteur, {}, demon_->serveur());
  std::cerr << "prête en " << secondes_depuis(debut) * 1000.0 << " ms\n";
  const double avant = capture_mac::horloge::maintenant();
  Lecteur lecteur(demon_->serveur(), "essai", cas.frequence, cas.amplitude);

  const auto fenetre = static_cast<std::size_t>(cas.taux / 2);  // half a second
  const auto saut = static_cast<std::size_t>(cas.taux / 5);     // past the onset
  std::int64_t debut_signal = -1;
  const bool assez = collecteur->attendre(ATTENTE_SON, [&] {
    if (debut_signal < 0) {
      debut_signal = debut_ton(collecteur->echantillons, cas.taux, cas.frequence,
                               static_cast<std::size_t>(cas.taux / 50), cas.amplitude / 4);
    }
    return debut_signal >= 0 && collecteur->echantillons.size() >=
                                    static_cast<std::size_t>(debut_signal) + saut + fenetre;
  });
  ASSERT_TRUE(assez) << "pas de son en " << ATTENTE_SON << " s";

  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_EQ(collecteur->incoherents, 0);
  ASSERT_TRUE(collecteur->format.has_value());
  // The null sink's two channels, which the recorder mixes down itself.
  EXPECT_EQ(*collecteur->format, (capture_mac::FormatSon{cas.taux, 2, 32, true, true}));
  const auto premier =
      collecteur->echantillons.begin() + debut_signal + static_cast<std::ptrdiff_t>(saut);
  const std::vector<float> morceau(premier, premier + static_cast<std::ptrdiff_t>(fenetre));
  EXPECT_NEAR(frequence_par_passages(morceau, cas.taux), cas.frequence, cas.frequence * 0.01);
  const double niveau = amplitude_a(morceau, cas.taux, cas.frequence);
  EXPECT_NEAR(20.0 * std::log10(niveau / cas.amplitude), 0.0, 1.0) << "amplitude " << niveau;
  // Nothing much at another frequency: the tone is not buried in noise or distortion.
  EXPECT_LT(amplitude_a(morceau, cas.taux, cas.frequence * 1.5), cas.amplitude / 100);
  EXPECT_GT(seance->derniere_livraison(), avant);
  EXPECT_EQ(collecteur->arrets, 0);
}

INSTANTIATE_TEST_SUITE_P(Pulse, ReceivedTone,
                         ::testing::Values(CasTon{"t16k_1kHz", 16000, 1000, 0.5},
                                           CasTon{"t48k_3kHz", 48000, 3000, 0.25},
                                           CasTon{"t8k_440Hz", 8000, 440, 0.7}),
                         [](const auto& info) { return std::string(info.param.nom); });

// The time of the last delivery is read on the component's clock, which a test can drive.
std::atomic<double> temps_fixe{0.0};
double horloge_fixe() {
  return temps_fixe.load();
}

TEST_F(WithServer, LastDeliveryIsOnTheComponentsClock) {
  struct Remise {
    ~Remise() { capture_mac::horloge::remplacer(nullptr); }
  } remise;
  capture_mac::horloge::remplacer(&horloge_fixe);
  temps_fixe.store(1000.0);
  auto collecteur = std::make_shared<Collecteur>();
  auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, demon_->serveur());
  // Ready counts as a delivery: a watchdog measures from there until the first packet.
  EXPECT_EQ(seance->derniere_livraison(), 1000.0);
  temps_fixe.store(2000.0);
  std::int64_t vus = 0;
  {
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    vus = collecteur->paquets;
  }
  // The second packet from here was stamped after the change, whatever was under way.
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->paquets > vus + 1; }));
  EXPECT_EQ(seance->derniere_livraison(), 2000.0);
}

// --- The server goes away mid-capture: the stop is reported once, with the library's words. ---

struct CasDisparition {
  const char* nom;
  int signal;
};

class ServerGone : public ::testing::TestWithParam<CasDisparition> {};

TEST_P(ServerGone, StopIsReportedOnce) {
  EXIGER_SERVEUR();
  auto demon =
      std::make_unique<Demon>(std::vector<std::string>{"module-null-sink sink_name=essai"});
  auto collecteur = std::make_shared<Collecteur>();
  auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, demon->serveur());
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->paquets > 0; }));
  const auto debut = Horloge::now();
  demon->signal(GetParam().signal);
  ASSERT_TRUE(collecteur->attendre(10.0, [&] { return collecteur->arrets > 0; }));
  std::cerr << "arrêt signalé en " << secondes_depuis(debut) * 1000.0 << " ms\n";
  demon->arreter();
  seance.reset();
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_EQ(collecteur->arrets, 1);
  EXPECT_EQ(collecteur->code, std::optional<std::int64_t>(PA_ERR_CONNECTIONTERMINATED));
  // A server that goes is no refusal and no stop of the user's.
  EXPECT_EQ(collecteur->cause, std::optional(capture_mac::CauseArret::autre));
  EXPECT_EQ(collecteur->texte, "Connection terminated");
}

INSTANTIATE_TEST_SUITE_P(Pulse, ServerGone,
                         ::testing::Values(CasDisparition{"killed", SIGKILL},
                                           CasDisparition{"terminated", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.nom); });

// --- Stops are classed by the library's code: a refused access is a refusal. ---

TEST(PulseStops, ClassedByTheLibrarysCode) {
  using capture_mac::CauseArret;
  struct Cas {
    int code;
    CauseArret cause;
  };
  for (const Cas& c :
       {Cas{PA_ERR_ACCESS, CauseArret::refus}, Cas{PA_ERR_CONNECTIONTERMINATED, CauseArret::autre},
        Cas{PA_ERR_KILLED, CauseArret::autre}, Cas{PA_ERR_NOENTITY, CauseArret::autre},
        Cas{PA_ERR_CONNECTIONREFUSED, CauseArret::autre}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(capture_mac::pulse::cause_arret(c.code), c.cause);
  }
}

// A server that denies this process access (a cookie it does not know): the start and the
// self-check fail as refusals, with the library's words, and at once.
TEST(AccessDenied, StartAndSelfCheckAreRefusals) {
  if (essais_pulse::sur_pipewire()) GTEST_SKIP() << essais_pulse::PIPEWIRE_SANS_COOKIE;
  EXIGER_SERVEUR();
  essais_pulse::AccesParCookie acces;
  Demon demon({"module-null-sink sink_name=essai", acces.module()});
  ASSERT_TRUE(acces.attendre()) << demon.journal();
  auto collecteur = std::make_shared<Collecteur>();
  const Limites longues{30.0, 30.0};
  const auto debut = Horloge::now();
  try {
    ConnexionPulse::ouvrir(16000, collecteur, longues, acces.adresse());
    ADD_FAILURE() << "ouverture réussie";
  } catch (const capture_mac::AutorisationRefusee& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  EXPECT_LT(secondes_depuis(debut), 5.0) << "un refus pris pour un silence";
  EXPECT_THROW(ConnexionPulse::interroger(longues, acces.adresse()),
               capture_mac::AutorisationRefusee);
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_EQ(collecteur->arrets, 0);
}

// --- The stop's report comes outside the main loop's lock. ---

// Whether the thread `tid` of this process still runs.
bool fil_present(pid_t tid) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// A receiver whose stop report waits until the test lets it go, noting the threads that its
// calls come on.
class ArretRetenu : public Collecteur {
 public:
  void recevoir(const capture_mac::OctetsPaquet& octets, std::int64_t trames,
                const capture_mac::FormatSon& format) noexcept override {
    {
      std::lock_guard<std::mutex> garde(verrou);
      fil_paquets = std::this_thread::get_id();
      tid_paquets = ::gettid();
    }
    Collecteur::recevoir(octets, trames, format);
  }
  void arret(capture_mac::CauseArret cause, std::optional<std::int64_t> code,
             const std::string& texte) noexcept override {
    {
      std::unique_lock<std::mutex> garde(verrou);
      fil_arret = std::this_thread::get_id();
      retenu = true;
      change.notify_all();
      change.wait(garde, [&] { return libere; });
    }
    Collecteur::arret(cause, code, texte);
  }
  // Under `verrou`:
  std::thread::id fil_paquets;
  pid_t tid_paquets = 0;
  std::thread::id fil_arret;
  bool retenu = false;
  bool libere = false;
};

// Packets come on the loop's thread, which holds the loop's lock through its callbacks. A
// receiver held up in the stop's report holds up neither: destruction takes the lock and ends
// the loop's thread meanwhile, then waits for the report before it returns.
TEST(StopReport, ComesOutsideTheLoopsLock) {
  EXIGER_SERVEUR();
  Demon demon({"module-null-sink sink_name=essai"});
  auto recepteur = std::make_shared<ArretRetenu>();
  auto seance = ConnexionPulse::ouvrir(16000, recepteur, {}, demon.serveur());
  ASSERT_TRUE(recepteur->attendre(ATTENTE_SON, [&] { return recepteur->paquets > 0; }));
  demon.tuer();
  ASSERT_TRUE(recepteur->attendre(10.0, [&] { return recepteur->retenu; }));
  pid_t boucle = 0;
  {
    std::lock_guard<std::mutex> garde(recepteur->verrou);
    EXPECT_NE(recepteur->fil_arret, recepteur->fil_paquets);
    boucle = recepteur->tid_paquets;
  }
  ASSERT_TRUE(fil_present(boucle));
  std::atomic<bool> detruite{false};
  std::thread destruction([&] {
    seance.reset();
    detruite.store(true);
  });
  const auto debut = Horloge::now();
  while (fil_present(boucle) && secondes_depuis(debut) < 5.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool boucle_finie = !fil_present(boucle);
  const bool detruite_avant = detruite.load();
  {
    std::lock_guard<std::mutex> garde(recepteur->verrou);
    recepteur->libere = true;
    recepteur->change.notify_all();
  }
  destruction.join();
  EXPECT_TRUE(boucle_finie) << "le fil de la boucle attend le rapport d'arrêt";
  EXPECT_FALSE(detruite_avant) << "la destruction n'a pas attendu le rapport en cours";
  std::lock_guard<std::mutex> garde(recepteur->verrou);
  EXPECT_EQ(recepteur->arrets, 1);
  EXPECT_EQ(recepteur->code, std::optional<std::int64_t>(PA_ERR_CONNECTIONTERMINATED));
}

// --- Test servers that a real one cannot play: a socket that never answers or hangs up. ---

class FauxServeur {
 public:
  // `raccrocher`: accepts every connection and closes it at once; otherwise never accepts.
  explicit FauxServeur(bool raccrocher) {
    std::string modele = (std::filesystem::temp_directory_path() / "quorvel-faux-XXXXXX").string();
    if (!::mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
    dossier_ = modele;
    chemin_ = dossier_ + "/native";
    prise_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un adresse{};
    adresse.sun_family = AF_UNIX;
    chemin_.copy(adresse.sun_path, sizeof(adresse.sun_path) - 1);
    if (::bind(prise_, reinterpret_cast<sockaddr*>(&adresse), sizeof(adresse)) < 0 ||
        ::listen(prise_, 8) < 0) {
      throw std::runtime_error("prise impossible");
    }
    if (raccrocher) {
      fil_ = std::thread([this] {
        for (;;) {
          const int client = ::accept(prise_, nullptr, nullptr);
          if (client < 0) return;  // shut down by the destructor
          ::close(client);
        }
      });
    }
  }
  ~FauxServeur() {
    ::shutdown(prise_, SHUT_RDWR);
    if (fil_.joinable()) fil_.join();
    ::close(prise_);
    std::filesystem::remove_all(dossier_);
  }
  std::string serveur() const { return "unix:" + chemin_; }
  std::string dossier() const { return dossier_; }

 private:
  std::string dossier_;
  std::string chemin_;
  int prise_ = -1;
  std::thread fil_;
};

// --- Start failures: the library's text at once, never a time-out. ---

// What a start is pointed at, when it is not a working server.
enum class Serveur { absent, raccroche, sans_puits, prise_muette, gele };

struct Cible {
  std::unique_ptr<Demon> demon;
  std::unique_ptr<FauxServeur> faux;
  std::string serveur;
};

Cible preparer(Serveur genre) {
  Cible c;
  switch (genre) {
    case Serveur::absent:
      c.faux = std::make_unique<FauxServeur>(false);
      c.serveur = "unix:" + c.faux->dossier() + "/personne";
      break;
    case Serveur::raccroche:
    case Serveur::prise_muette:
      c.faux = std::make_unique<FauxServeur>(genre == Serveur::raccroche);
      c.serveur = c.faux->serveur();
      break;
    case Serveur::sans_puits:
    case Serveur::gele:
      c.demon = std::make_unique<Demon>(
          genre == Serveur::gele ? std::vector<std::string>{"module-null-sink sink_name=essai"}
                                 : std::vector<std::string>{});
      if (genre == Serveur::gele) c.demon->signal(SIGSTOP);
      c.serveur = c.demon->serveur();
      break;
  }
  return c;
}

bool avec_demon(Serveur genre) {
  return genre == Serveur::sans_puits || genre == Serveur::gele;
}

struct CasRefus {
  const char* nom;
  Serveur serveur;
  const char* texte;
  // PipeWire's, where it differs: pipewire-pulse fails a capture from a default output that
  // does not exist with a generic error, not with PulseAudio's "no such entity".
  const char* texte_pipewire = nullptr;
};

class OpeningRefused : public ::testing::TestWithParam<CasRefus> {};

TEST_P(OpeningRefused, FailsWithTheLibrarysError) {
  const CasRefus cas = GetParam();
  if (avec_demon(cas.serveur)) EXIGER_SERVEUR();
  const Cible cible = preparer(cas.serveur);
  const std::string& serveur = cible.serveur;
  auto collecteur = std::make_shared<Collecteur>();
  // Limits far beyond the answer: a failure taken for silence would end in a time-out instead.
  const Limites longues{30.0, 30.0};
  const auto debut = Horloge::now();
  try {
    ConnexionPulse::ouvrir(16000, collecteur, longues, serveur);
    ADD_FAILURE() << "ouverture réussie";
  } catch (const capture_mac::Erreur& e) {
    std::cerr << cas.nom << " : " << e.what() << " en " << secondes_depuis(debut) * 1000.0
              << " ms\n";
    EXPECT_STREQ(e.genre(), "ErreurExecution");
    const char* texte =
        essais_pulse::sur_pipewire() && cas.texte_pipewire ? cas.texte_pipewire : cas.texte;
    EXPECT_NE(std::string(e.what()).find(texte), std::string::npos) << e.what();
  }
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_EQ(collecteur->arrets, 0) << "un échec au départ n'est pas un arrêt";
  EXPECT_EQ(collecteur->paquets, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pulse, OpeningRefused,
    ::testing::Values(CasRefus{"absent", Serveur::absent, "Connection refused"},
                      CasRefus{"hangs_up", Serveur::raccroche, "Connection terminated"},
                      CasRefus{"without_sink", Serveur::sans_puits, "No such entity"}),
    [](const auto& info) { return std::string(info.param.nom); });

TEST(PulseArguments, RefusedBeforeAnyServer) {
  auto collecteur = std::make_shared<Collecteur>();
  const Limites courtes{0.05, 0.05};
  for (double taux : {0.0, -16000.0, 16000.5, std::nan(""), 1e9}) {
    SCOPED_TRACE(taux);
    EXPECT_THROW(ConnexionPulse::ouvrir(taux, collecteur, courtes, "unix:/nulle/part"),
                 ValeurInvalide);
  }
  EXPECT_THROW(ConnexionPulse::ouvrir(16000, nullptr, courtes, "unix:/nulle/part"), ValeurInvalide);
}

// --- The library missing or not the one expected: a French message saying so. ---

struct CasBibliotheque {
  const char* nom;
  const char* chemin;
  const char* texte;
};

class MissingLibrary : public WithServer, public ::testing::WithParamInterface<CasBibliotheque> {
 protected:
  void TearDown() override { capture_mac::pulse::essais::deplacer(nullptr); }
};

TEST_P(MissingLibrary, FailsThenComesBack) {
  const CasBibliotheque cas = GetParam();
  auto collecteur = std::make_shared<Collecteur>();
  // A session opened before keeps the functions it was given.
  auto avant = ConnexionPulse::ouvrir(16000, collecteur, {}, demon_->serveur());
  capture_mac::pulse::essais::deplacer(cas.chemin);
  try {
    ConnexionPulse::ouvrir(16000, collecteur, {}, demon_->serveur());
    ADD_FAILURE() << "ouverture réussie";
  } catch (const ErreurExecution& e) {
    EXPECT_NE(std::string(e.what()).find(cas.texte), std::string::npos) << e.what();
  }
  avant.reset();
  capture_mac::pulse::essais::deplacer(nullptr);
  EXPECT_NE(ConnexionPulse::ouvrir(16000, collecteur, {}, demon_->serveur()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Pulse, MissingLibrary,
    ::testing::Values(CasBibliotheque{"missing", "libpulse-absente.so.0",
                                      "PulseAudio n'est pas installé : libpulse-absente.so.0"},
                      CasBibliotheque{"foreign", "libm.so.6", "libm.so.6 n'a pas pa_strerror"}),
    [](const auto& info) { return std::string(info.param.nom); });

// --- A server that does not answer: DelaiDepasse after the limit, and nothing held. ---

struct CasMuet {
  const char* nom;
  Serveur serveur;
};

class SilentServer : public ::testing::TestWithParam<CasMuet> {};

TEST_P(SilentServer, TimesOutAfterTheLimit) {
  const CasMuet cas = GetParam();
  if (avec_demon(cas.serveur)) EXIGER_SERVEUR();
  Cible cible = preparer(cas.serveur);
  const std::string& serveur = cible.serveur;
  auto collecteur = std::make_shared<Collecteur>();
  constexpr double LIMITE = 0.3;
  const auto debut = Horloge::now();
  EXPECT_THROW(ConnexionPulse::ouvrir(16000, collecteur, Limites{LIMITE, LIMITE}, serveur),
               DelaiDepasse);
  const double duree = secondes_depuis(debut);
  std::cerr << cas.nom << " : délai dépassé en " << duree * 1000.0 << " ms\n";
  // The wait lasted the limit: it ended on its own timer, not on some other failure.
  EXPECT_GE(duree, LIMITE * 0.95);
  if (cible.demon) {
    // Thawed, the same server serves a new session: the abandoned one held nothing.
    cible.demon->signal(SIGCONT);
    auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, serveur);
    EXPECT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->paquets > 0; }));
  }
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_EQ(collecteur->arrets, 0);
}

INSTANTIATE_TEST_SUITE_P(Pulse, SilentServer,
                         ::testing::Values(CasMuet{"frozen", Serveur::gele},
                                           CasMuet{"silent_socket", Serveur::prise_muette}),
                         [](const auto& info) { return std::string(info.param.nom); });

// --- The output changes under a live capture: sound from the new output while one is left
// (with no stop: pipewire-pulse names no default for a moment when the one heard goes), else a
// reported stop; never a silent stall. ---

// In a command, the index of the module that made "essai": each server numbers its own.
constexpr const char* MODULE_ESSAI = "<module du puits essai>";

struct CasChangement {
  const char* nom;
  std::vector<std::string> commande;    // pactl, on a fresh server where "essai" is the default
  bool arret_attendu;                   // the stream cannot survive: the stop must be reported
  const char* sans_pipewire = nullptr;  // why the case cannot hold on PipeWire
};

class OutputChanged : public ::testing::TestWithParam<CasChangement> {};

TEST_P(OutputChanged, SoundOrAReportedStop) {
  EXIGER_SERVEUR();
  const CasChangement& cas = GetParam();
  if (cas.sans_pipewire && essais_pulse::sur_pipewire()) GTEST_SKIP() << cas.sans_pipewire;
  Demon demon({"module-null-sink sink_name=essai", "module-null-sink sink_name=autre"});
  auto collecteur = std::make_shared<Collecteur>();
  auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, demon.serveur());
  {
    Lecteur ancien(demon.serveur(), "essai", 1000, 0.5);
    ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] {
      return debut_ton(collecteur->echantillons, 16000, 1000, 320, 0.1) >= 0;
    }));
  }
  std::size_t avant = 0;
  {
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    avant = collecteur->echantillons.size();
  }
  std::vector<std::string> commande = cas.commande;
  for (auto& mot : commande) {
    if (mot == MODULE_ESSAI) mot = demon.module(0);
  }
  ASSERT_EQ(demon.pactl(commande), 0);
  // What plays now plays on "autre" only, when it is still there.
  std::unique_ptr<Lecteur> nouveau;
  if (!cas.arret_attendu) nouveau = std::make_unique<Lecteur>(demon.serveur(), "autre", 2000, 0.5);
  bool entendu = false;
  const auto debut = Horloge::now();
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] {
    const std::vector<float> depuis(
        collecteur->echantillons.begin() + static_cast<std::ptrdiff_t>(avant),
        collecteur->echantillons.end());
    entendu = debut_ton(depuis, 16000, 2000, 320, 0.1) >= 0;
    return entendu || collecteur->arrets > 0;
  })) << "ni son ni arrêt : la capture s'est tue sans le dire";
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  std::cerr << cas.nom << " : "
            << (entendu ? "son de la nouvelle sortie" : "arrêt signalé (" + collecteur->texte + ")")
            << " après " << secondes_depuis(debut) * 1000.0 << " ms\n";
  if (cas.arret_attendu) {
    EXPECT_EQ(collecteur->arrets, 1);
    EXPECT_FALSE(collecteur->texte.empty());
  } else {
    EXPECT_TRUE(entendu);
    EXPECT_EQ(collecteur->arrets, 0) << collecteur->texte;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pulse, OutputChanged,
    ::testing::Values(CasChangement{"default_changed", {"set-default-sink", "autre"}, false},
                      CasChangement{"sink_removed", {"unload-module", MODULE_ESSAI}, false},
                      CasChangement{"no_sink_left", {"unload-module", "module-null-sink"}, true}),
    [](const auto& info) { return std::string(info.param.nom); });

// --- The default output changes while a tone plays into the new one: its sound within about a
// second, whether the server moved the stream (PulseAudio) or not (pipewire-pulse), with one
// new stream at most, for an output in another layout. ---

struct CasSuivi {
  const char* nom;
  const char* options;  // of the new output's null sink
  std::int64_t canaux;
  std::int64_t flux;  // streams opened in all
};

// A 1000 Hz tone played into the default output "essai" and heard, and a 2000 Hz one into
// "autre" (made with the case's options), which is not.
class AvecDeuxSorties : public ::testing::TestWithParam<CasSuivi> {
 protected:
  struct DeuxSorties {
    explicit DeuxSorties(const char* options)
        : demon({"module-null-sink sink_name=essai",
                 std::string("module-null-sink sink_name=autre ") + options}),
          collecteur(std::make_shared<Collecteur>()),
          seance(ConnexionPulse::ouvrir(16000, collecteur, {}, demon.serveur())),
          ancien(demon.serveur(), "essai", 1000, 0.5),
          nouveau(demon.serveur(), "autre", 2000, 0.5) {}
    Demon demon;
    std::shared_ptr<Collecteur> collecteur;
    std::unique_ptr<ConnexionPulse> seance;
    Lecteur ancien;
    Lecteur nouveau;
  };

  void SetUp() override {
    EXIGER_SERVEUR();
    d_ = std::make_unique<DeuxSorties>(GetParam().options);
    Collecteur& c = *d_->collecteur;
    ASSERT_TRUE(c.attendre(ATTENTE_SON, [&] {
      return debut_ton(c.echantillons, 16000, 1000, 320, 0.1) >= 0;
    })) << "la sortie par défaut n'est pas entendue";
  }

  std::unique_ptr<DeuxSorties> d_;
};

class DefaultOutputFollowed : public AvecDeuxSorties {};

TEST_P(DefaultOutputFollowed, SoundOfTheNewOutputSoon) {
  const CasSuivi& cas = GetParam();
  Demon& demon = d_->demon;
  const auto& collecteur = d_->collecteur;
  const auto& seance = d_->seance;
  std::size_t avant = 0;
  {
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    avant = collecteur->echantillons.size();
  }
  const auto debut = Horloge::now();
  ASSERT_EQ(demon.pactl({"set-default-sink", "autre"}), 0);
  const bool entendu = collecteur->attendre(ATTENTE_SON, [&] {
    const std::vector<float> depuis(
        collecteur->echantillons.begin() + static_cast<std::ptrdiff_t>(avant),
        collecteur->echantillons.end());
    return debut_ton(depuis, 16000, 2000, 320, 0.1) >= 0;
  });
  const double delai = secondes_depuis(debut);
  std::cerr << cas.nom << " : son de la nouvelle sortie après " << delai * 1000.0 << " ms, "
            << seance->flux_ouverts() << " flux\n";
  ASSERT_TRUE(entendu) << "la capture n'a pas suivi la sortie par défaut";
  EXPECT_LT(delai, 1.5);
  // Changes that are no move of the default's leave the stream alone.
  ASSERT_EQ(demon.pactl({"set-sink-volume", "autre", "90%"}), 0);
  ASSERT_EQ(demon.pactl({"set-sink-volume", "essai", "90%"}), 0);
  ASSERT_EQ(demon.pactl({"set-default-sink", "autre"}), 0);
  std::int64_t vus = 0;
  {
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    vus = collecteur->paquets;
  }
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->paquets > vus + 10; }));
  EXPECT_EQ(seance->flux_ouverts(), cas.flux);
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_EQ(collecteur->format->canaux, cas.canaux);
  EXPECT_EQ(collecteur->incoherents, 0);
  EXPECT_EQ(collecteur->arrets, 0);
}

INSTANTIATE_TEST_SUITE_P(Pulse, DefaultOutputFollowed,
                         ::testing::Values(CasSuivi{"same_layout", "", 2, 1},
                                           CasSuivi{"four_channels", "channels=4", 4, 2},
                                           CasSuivi{"mono", "channels=1", 1, 2}),
                         [](const auto& info) { return std::string(info.param.nom); });

// --- Someone else moves the stream to another output's monitor, the default unchanged (a user
// with a mixer; pipewire-pulse's policy while this connection is still told of the old
// default): capture stays there, in that output's layout, and is not moved back. ---

class MovedElsewhere : public AvecDeuxSorties {};

TEST_P(MovedElsewhere, CaptureStaysWhereItWasPut) {
  const CasSuivi& cas = GetParam();
  Demon& demon = d_->demon;
  const auto& collecteur = d_->collecteur;
  const auto& seance = d_->seance;
  std::string liste;
  ASSERT_EQ(demon.pactl({"list", "short", "source-outputs"}, &liste), 0);
  ASSERT_EQ(liste.find('\n'), liste.size() - 1) << "un seul flux de capture attendu : " << liste;
  const auto apres = [&] {
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    return collecteur->echantillons.size();
  };
  const auto entend_autre = [&](std::size_t depuis) {
    const std::vector<float> x(
        collecteur->echantillons.begin() + static_cast<std::ptrdiff_t>(depuis),
        collecteur->echantillons.end());
    return debut_ton(x, 16000, 2000, 320, 0.1) >= 0 && debut_ton(x, 16000, 1000, 320, 0.1) < 0;
  };
  // What the server lists, as pairs of its first two columns: a stream and its source, a
  // source's index and its name.
  const auto lister = [&](const char* quoi) {
    std::string lignes;
    EXPECT_EQ(demon.pactl({"list", "short", quoi}, &lignes), 0);
    std::vector<std::pair<std::string, std::string>> paires;
    std::istringstream flux(lignes);
    for (std::string ligne; std::getline(flux, ligne);) {
      const std::size_t tab = ligne.find('\t');
      paires.emplace_back(ligne.substr(0, tab),
                          ligne.substr(tab + 1, ligne.find('\t', tab + 1) - tab - 1));
    }
    return paires;
  };
  std::string moniteur_autre;
  for (const auto& [indice, nom] : lister("sources")) {
    if (nom == "autre.monitor") moniteur_autre = indice;
  }
  const auto sur_autre = [&](bool* existe) {
    bool la = false;
    for (const auto& [flux, source] : lister("source-outputs")) {
      la = la || source == moniteur_autre;
      if (existe && flux == liste.substr(0, liste.find('\t'))) *existe = true;
    }
    return la;
  };
  std::size_t avant = apres();
  // pipewire-pulse, loaded, may leave a move undone without a word: asked again until the
  // server itself lists a capture stream there (the one moved, or the session's new one in
  // that output's layout).
  ASSERT_EQ(demon.pactl({"move-source-output", liste.substr(0, liste.find('\t')), "autre.monitor"}),
            0);
  bool deplace = false;
  for (int essai = 0; essai < 5 && !deplace; ++essai) {
    const auto fin = Horloge::now() + std::chrono::seconds(2);
    while (!(deplace = sur_autre(nullptr)) && Horloge::now() < fin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool existe = false;
    if (!deplace && !sur_autre(&existe) && existe) {
      demon.pactl({"move-source-output", liste.substr(0, liste.find('\t')), "autre.monitor"});
    }
  }
  ASSERT_TRUE(deplace) << "le serveur n'a pas déplacé le flux";
  // Sound from the moment the move is taken into account: the first of it may still be old.
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] {
    const std::vector<float> x(
        collecteur->echantillons.begin() + static_cast<std::ptrdiff_t>(avant),
        collecteur->echantillons.end());
    return debut_ton(x, 16000, 2000, 320, 0.1) >= 0;
  })) << "la capture n'entend pas la sortie où elle a été mise";
  ASSERT_TRUE(
      collecteur->attendre(ATTENTE_SON, [&] { return seance->flux_ouverts() == cas.flux; }));
  // Looks at the outputs again, which must leave the stream where it is.
  ASSERT_EQ(demon.pactl({"set-sink-volume", "autre", "90%"}), 0);
  ASSERT_EQ(demon.pactl({"set-sink-volume", "essai", "90%"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  avant = apres();
  ASSERT_TRUE(collecteur->attendre(
      ATTENTE_SON, [&] { return collecteur->echantillons.size() >= avant + 16000 / 2; }));
  std::lock_guard<std::mutex> garde(collecteur->verrou);
  EXPECT_TRUE(entend_autre(avant)) << "la capture est revenue à la sortie par défaut";
  EXPECT_EQ(seance->flux_ouverts(), cas.flux);
  EXPECT_EQ(collecteur->format->canaux, cas.canaux);
  EXPECT_EQ(collecteur->incoherents, 0);
  EXPECT_EQ(collecteur->arrets, 0);
}

INSTANTIATE_TEST_SUITE_P(Pulse, MovedElsewhere,
                         ::testing::Values(CasSuivi{"same_layout", "", 2, 1},
                                           CasSuivi{"mono", "channels=1", 1, 2}),
                         [](const auto& info) { return std::string(info.param.nom); });

// --- A stall's backlog: what the server hands over at once after it is not handed on. The
// recorder gave silence for the stall, so the receiver's sound and the stall together never
// exceed the time elapsed, but for the little that the session lets through. The stall is the
// server's (frozen) or the session's own thread's (a receiver that does not return). ---

// A receiver whose next call, once asked, lasts `gel` seconds.
class Lent : public Collecteur {
 public:
  void recevoir(const capture_mac::OctetsPaquet& octets, std::int64_t trames,
                const capture_mac::FormatSon& format) noexcept override {
    const double gel = gel_.exchange(0.0);
    if (gel > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(gel));
    Collecteur::recevoir(octets, trames, format);
  }
  std::atomic<double> gel_{0.0};
};

struct CasGel {
  const char* nom;
  bool serveur;  // the server frozen, or the session's thread held
};

class Stall : public ::testing::TestWithParam<CasGel> {};

TEST_P(Stall, NoMoreSoundThanTimeElapsed) {
  EXIGER_SERVEUR();
  Demon demon({"module-null-sink sink_name=essai"});
  auto collecteur = std::make_shared<Lent>();
  const auto debut = Horloge::now();
  auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, demon.serveur());
  Lecteur lecteur(demon.serveur(), "essai", 1000, 0.5);
  const auto recues = [&] {
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    return collecteur->echantillons.size();
  };
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] {
    return debut_ton(collecteur->echantillons, 16000, 1000, 320, 0.1) >= 0;
  }));
  // The stall itself is what is under test: it has to last.
  constexpr double GEL = 2.0;
  if (GetParam().serveur) {
    demon.signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::duration<double>(GEL));
    demon.signal(SIGCONT);
  } else {
    collecteur->gel_.store(GEL);
    // Taken by the next call, which lasts about as long as this wait.
    ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->gel_.load() == 0.0; }));
    std::this_thread::sleep_for(std::chrono::duration<double>(GEL));
  }
  const std::size_t apres = recues();
  // Sound again after the stall...
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] {
    const std::vector<float> depuis(
        collecteur->echantillons.begin() + static_cast<std::ptrdiff_t>(apres),
        collecteur->echantillons.end());
    return depuis.size() > 16000 && debut_ton(depuis, 16000, 1000, 320, 0.1) >= 0;
  }));
  // ...and never more of it, in all, than the wall time since the start less the stall, but
  // for a quarter of a second of what the server held.
  const std::size_t total = recues();
  const double ecoule = secondes_depuis(debut);
  std::cerr << total / 16000.0 << " s de son en " << ecoule << " s, dont " << GEL << " s d'arrêt\n";
  EXPECT_LE(static_cast<double>(total), (ecoule - GEL + 0.3) * 16000.0);
}

INSTANTIATE_TEST_SUITE_P(Pulse, Stall,
                         ::testing::Values(CasGel{"frozen_server", true},
                                           CasGel{"held_thread", false}),
                         [](const auto& info) { return std::string(info.param.nom); });

// --- An output that stays suspended under a live capture is said once on standard error. ---

TEST(PulseSuspended, SaidOnce) {
  if (essais_pulse::sur_pipewire()) GTEST_SKIP() << essais_pulse::PIPEWIRE_SANS_VEILLE;
  EXIGER_SERVEUR();
  Demon demon({"module-null-sink sink_name=essai"});
  auto collecteur = std::make_shared<Collecteur>();
  auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, demon.serveur());
  ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->paquets > 0; }));
  // Standard error into a file that the test reads as it fills.
  const std::string chemin =
      (std::filesystem::temp_directory_path() / ("quorvel-veille-" + std::to_string(::getpid())))
          .string();
  std::fflush(stderr);
  const int sauvegarde = ::dup(2);
  const int fichier = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fichier, 0);
  ::dup2(fichier, 2);
  ::close(fichier);
  const auto lire = [&] {
    std::ifstream f(chemin);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };
  const auto lignes = [&] {
    const std::string texte = lire();
    std::size_t n = 0;
    for (std::size_t i = texte.find("reste en veille"); i != std::string::npos;
         i = texte.find("reste en veille", i + 1)) {
      ++n;
    }
    return n;
  };
  const auto attendre_lignes = [&](std::size_t n, double secondes) {
    const auto debut = Horloge::now();
    while (lignes() < n && secondes_depuis(debut) < secondes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lignes();
  };
  ASSERT_EQ(demon.pactl({"suspend-sink", "essai", "1"}), 0);
  const std::size_t apres_veille = attendre_lignes(1, 10.0);
  // More changes to the sleeping output, and the look that each brings: no second line.
  ASSERT_EQ(demon.pactl({"set-sink-volume", "essai", "80%"}), 0);
  ASSERT_EQ(demon.pactl({"suspend-sink", "essai", "1"}), 0);
  const std::size_t ensuite = attendre_lignes(2, 3.0);
  std::fflush(stderr);
  ::dup2(sauvegarde, 2);
  ::close(sauvegarde);
  const std::string texte = lire();
  std::filesystem::remove(chemin);
  std::cerr << texte;
  EXPECT_EQ(apres_veille, 1u);
  EXPECT_EQ(ensuite, 1u);
  EXPECT_NE(texte.find("la sortie « essai » reste en veille"), std::string::npos) << texte;
}

// --- Destruction while data flows, from another thread or from inside a call. ---

struct CasDestruction {
  const char* nom;
  bool attendre_donnees;  // destroy once packets flow, or at once after the start
};

class Destruction : public WithServer, public ::testing::WithParamInterface<CasDestruction> {};

TEST_P(Destruction, FromAnotherThread) {
  Lecteur lecteur(demon_->serveur(), "essai", 1000, 0.5);
  for (int cycle = 0; cycle < 50; ++cycle) {
    SCOPED_TRACE(cycle);
    auto collecteur = std::make_shared<Collecteur>();
    collecteur->garder = false;
    auto seance = ConnexionPulse::ouvrir(16000, collecteur, {}, demon_->serveur());
    if (GetParam().attendre_donnees) {
      ASSERT_TRUE(collecteur->attendre(ATTENTE_SON, [&] { return collecteur->paquets > 0; }));
    }
    std::thread([&] {
      seance.reset();
      collecteur->clore();
    }).join();
    std::lock_guard<std::mutex> garde(collecteur->verrou);
    EXPECT_EQ(collecteur->tardifs, 0);
    EXPECT_EQ(collecteur->arrets, 0);
    EXPECT_EQ(collecteur->incoherents, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pulse, Destruction,
                         ::testing::Values(CasDestruction{"data_flowing", true},
                                           CasDestruction{"at_once", false}),
                         [](const auto& info) { return std::string(info.param.nom); });

// A receiver that owns its session and destroys it from inside its n-th packet.
class Proprietaire : public Collecteur {
 public:
  explicit Proprietaire(int n) : n_(n) {}
  void recevoir(const capture_mac::OctetsPaquet& octets, std::int64_t trames,
                const capture_mac::FormatSon& format) noexcept override {
    Collecteur::recevoir(octets, trames, format);
    std::unique_ptr<ConnexionPulse> a_detruire;
    {
      std::lock_guard<std::mutex> garde(verrou);
      if (paquets < n_ || !seance) return;
      a_detruire = std::move(seance);
    }
    a_detruire.reset();
    clore();
  }
  std::unique_ptr<ConnexionPulse> seance;  // under `verrou`

 private:
  const int n_;
};

TEST_F(WithServer, DestroyedFromItsReceiver) {
  Lecteur lecteur(demon_->serveur(), "essai", 1000, 0.5);
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    auto proprietaire = std::make_shared<Proprietaire>(1 + cycle % 3);
    proprietaire->garder = false;
    auto seance = ConnexionPulse::ouvrir(16000, proprietaire, {}, demon_->serveur());
    {
      std::lock_guard<std::mutex> garde(proprietaire->verrou);
      proprietaire->seance = std::move(seance);
    }
    ASSERT_TRUE(proprietaire->attendre(ATTENTE_SON, [&] { return proprietaire->clos; }));
    // The session lets go of its receiver once its stop completed on the other thread.
    const auto debut = Horloge::now();
    while (proprietaire.use_count() > 1 && secondes_depuis(debut) < 10.0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(proprietaire.use_count(), 1) << "la séance n'a jamais fini de s'arrêter";
    std::lock_guard<std::mutex> garde(proprietaire->verrou);
    EXPECT_EQ(proprietaire->tardifs, 0);
    EXPECT_EQ(proprietaire->arrets, 0);
  }
}

}  // namespace
