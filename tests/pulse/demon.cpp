#include "demon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

#if defined(__SANITIZE_THREAD__)
#define ESSAIS_PULSE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ESSAIS_PULSE_TSAN 1
#endif
#endif
#ifdef ESSAIS_PULSE_TSAN
// libpulse is not instrumented: the thread sanitizer sees the memory that its lock-free free
// lists hand from one thread to another (packets, mutexes, the messages it writes) through a
// few copies and calls, without the atomics that order them. Those leaf functions of the library
// are named here; everything else, the library's locks included, stays seen.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_packet_new_data\n"
         "race:pa_srbchannel_read\n"
         "race:pa_iochannel_read_with_ancil_data\n"
         "race:pa_mutex_lock\n"
         "race:pa_tagstruct_put*\n";
}
#endif

namespace essais_pulse {

namespace {

using Horloge = std::chrono::steady_clock;

double secondes_depuis(Horloge::time_point debut) {
  return std::chrono::duration<double>(Horloge::now() - debut).count();
}

// The process's environment with some variables replaced, for execve.
std::vector<std::string> environnement(const std::vector<std::string>& remplacees) {
  std::vector<std::string> resultat;
  for (char** v = environ; *v; ++v) {
    const std::string ligne = *v;
    bool remplacee = false;
    for (const auto& r : remplacees) {
      if (ligne.compare(0, r.find('=') + 1, r, 0, r.find('=') + 1) == 0) remplacee = true;
    }
    if (!remplacee) resultat.push_back(ligne);
  }
  resultat.insert(resultat.end(), remplacees.begin(), remplacees.end());
  return resultat;
}

std::vector<char*> pointeurs(std::vector<std::string>& textes) {
  std::vector<char*> p;
  for (auto& t : textes) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Starts `arguments[0]` (a path) with `env`, its output to `sortie` (-1: unchanged), in the
// process group `groupe` when it is not -1 (0: a new one that it leads). Everything the child
// needs is made before fork: the test process has threads.
pid_t lancer(std::vector<std::string> arguments, std::vector<std::string> env, int sortie,
             pid_t groupe = -1) {
  auto argv = pointeurs(arguments);
  auto envp = pointeurs(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test program that aborts takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (groupe >= 0) {
      ::setpgid(0, groupe);
      // PipeWire's programs raise their priority where they may, real-time threads included:
      // kept at the ordinary one, as PulseAudio is (--realtime=no --high-priority=no), even as
      // root, which loses that capability for them.
      const rlimit zero{0, 0};
      ::setrlimit(RLIMIT_RTPRIO, &zero);
      ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    }
    if (sortie >= 0) {
      ::dup2(sortie, 1);
      ::dup2(sortie, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Also from here, so that the group exists as soon as fork returns.
  if (pid > 0 && groupe >= 0) ::setpgid(pid, groupe == 0 ? pid : groupe);
  return pid;
}

// Runs a program and waits for it; its exit status, or -1. `sortie`: receives what it writes.
int attendre_programme(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& env, std::string* sortie) {
  int tube[2] = {-1, -1};
  if (sortie && ::pipe2(tube, O_CLOEXEC) != 0) return -1;
  const pid_t pid = lancer(arguments, env, sortie ? tube[1] : -1);
  if (sortie) {
    ::close(tube[1]);
    char tampon[512];
    ssize_t n = 0;
    while ((n = ::read(tube[0], tampon, sizeof tampon)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) sortie->append(tampon, static_cast<std::size_t>(n));
    }
    ::close(tube[0]);
  }
  if (pid < 0) return -1;
  int statut = 0;
  if (::waitpid(pid, &statut, 0) != pid) return -1;
  return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

// Whether `pid` has ended within `secondes`, leaving it to be reaped.
bool termine(pid_t pid, double secondes) {
  const auto debut = Horloge::now();
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return true;
    }
    if (info.si_pid == pid) return true;
    if (secondes_depuis(debut) > secondes) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Reaps `pid` within `secondes`; true when it was reaped.
bool recolter(pid_t pid, double secondes) {
  const auto debut = Horloge::now();
  for (;;) {
    int statut = 0;
    const pid_t r = ::waitpid(pid, &statut, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (secondes_depuis(debut) > secondes) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool accepte_connexion(const std::string& chemin) {
  struct stat s {};
  if (::stat(chemin.c_str(), &s) != 0 || !S_ISSOCK(s.st_mode)) return false;
  const int prise = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (prise < 0) return false;
  sockaddr_un adresse{};
  adresse.sun_family = AF_UNIX;
  chemin.copy(adresse.sun_path, sizeof(adresse.sun_path) - 1);
  const bool reussi = ::connect(prise, reinterpret_cast<sockaddr*>(&adresse), sizeof(adresse)) == 0;
  ::close(prise);
  return reussi;
}

std::string chercher(const std::string& nom) {
  const char* chemin = std::getenv("PATH");
  std::stringstream dossiers(chemin ? chemin : "/usr/bin:/bin");
  std::string dossier;
  while (std::getline(dossiers, dossier, ':')) {
    const std::string candidat = dossier + "/" + nom;
    if (::access(candidat.c_str(), X_OK) == 0) return candidat;
  }
  return {};
}

}  // namespace

GenreServeur genre_serveur() {
  const char* valeur = std::getenv("QUORVEL_SERVEUR_ESSAI");
  const std::string nom = valeur ? valeur : "";
  if (nom.empty() || nom == "pulseaudio") return GenreServeur::pulseaudio;
  if (nom == "pipewire") return GenreServeur::pipewire;
  throw std::runtime_error("QUORVEL_SERVEUR_ESSAI inconnu : « " + nom +
                           " » (pulseaudio ou pipewire)");
}

const char* nom_genre(GenreServeur genre) {
  return genre == GenreServeur::pipewire ? "pipewire" : "pulseaudio";
}

std::string programme_serveur() {
  if (genre_serveur() == GenreServeur::pulseaudio) return chercher("pulseaudio");
  for (const char* autre : {"dbus-daemon", "pipewire", "wireplumber", "pactl"}) {
    if (chercher(autre).empty()) return {};
  }
  return chercher("pipewire-pulse");
}

std::string motif_nom_serveur() {
  // pipewire-pulse speaks for PipeWire under PulseAudio's name.
  return genre_serveur() == GenreServeur::pipewire ? "PulseAudio \\(on PipeWire [0-9.]+\\)"
                                                   : "pulseaudio";
}

int executer(const std::vector<std::string>& arguments) {
  return attendre_programme(arguments, environnement({}), nullptr);
}

Demon::Demon(const std::vector<std::string>& modules) : genre_(genre_serveur()), modules_(modules) {
  std::string modele = (std::filesystem::temp_directory_path() / "quorvel-pulse-XXXXXX").string();
  if (!::mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
  dossier_ = modele;
  ::mkdir((dossier_ + "/execution").c_str(), 0700);
  ::mkdir((dossier_ + "/maison").c_str(), 0700);
  serveur_ = "unix:" + dossier_ + "/execution/pulse/native";
  if (genre_ == GenreServeur::pipewire) lancer_pipewire();
  lancer_serveur();
}

std::vector<std::string> Demon::environnement_prive() const {
  const std::string execution = dossier_ + "/execution";
  const std::string maison = dossier_ + "/maison";
  if (genre_ == GenreServeur::pulseaudio) {
    return environnement({"XDG_RUNTIME_DIR=" + execution, "HOME=" + maison});
  }
  // Everything PipeWire finds by the environment points into the run's folders; the system bus
  // too, at a path where none listens, so that nothing of the machine's is reached (rtkit,
  // bluez, logind).
  return environnement({"XDG_RUNTIME_DIR=" + execution, "PIPEWIRE_RUNTIME_DIR=" + execution,
                        "PIPEWIRE_REMOTE=pipewire-0", "HOME=" + maison,
                        "XDG_CONFIG_HOME=" + maison + "/.config",
                        "XDG_STATE_HOME=" + maison + "/.local/state",
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + execution + "/bus",
                        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dossier_ + "/aucun-bus-systeme"});
}

namespace {

void ecrire(const std::string& chemin, const std::string& texte) {
  std::filesystem::create_directories(std::filesystem::path(chemin).parent_path());
  std::ofstream(chemin) << texte;
}

// A session bus of the run's alone: no service started on demand.
constexpr const char* CONFIGURATION_BUS = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@BUS@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The session manager watches no hardware: a machine's sound cards, cameras and Bluetooth are
// not the tests' (and stay the desktop's).
constexpr const char* SANS_MATERIEL =
    "alsa_monitor.enabled = false\n"
    "v4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
constexpr const char* SANS_BLUETOOTH = "bluez_monitor.enabled = false\n";

// pipewire-pulse's own configuration, without the output that the installed one always keeps
// ("module-always-sink"): the server starts with no output, as PulseAudio started with -n
// does, and the tests load theirs; no real-time module either. Capture records the output's own
// channels and mixes them down itself; the tests' players, mono streams into stereo outputs,
// are mixed by the server, and PipeWire's default, which keeps the power, would play their tone
// 3 dB below what the tests expect: its streams mix by the mean, as PulseAudio's do.
constexpr const char* CONFIGURATION_PULSE = R"(context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
stream.properties = {
    channelmix.normalize = true
}
pulse.properties = {
    server.address = [ "unix:native" ]
}
)";

}  // namespace

void Demon::lancer_pipewire() {
  const std::string execution = dossier_ + "/execution";
  const std::string config = dossier_ + "/maison/.config";
  std::string bus = CONFIGURATION_BUS;
  bus.replace(bus.find("@BUS@"), 5, execution + "/bus");
  ecrire(dossier_ + "/bus.conf", bus);
  ecrire(config + "/wireplumber/main.lua.d/51-quorvel-sans-materiel.lua", SANS_MATERIEL);
  ecrire(config + "/wireplumber/bluetooth.lua.d/51-quorvel-sans-materiel.lua", SANS_BLUETOOTH);
  ecrire(dossier_ + "/pipewire-pulse.conf", CONFIGURATION_PULSE);
  const int fd_journal =
      ::open((dossier_ + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const auto env = environnement_prive();
  const auto debut = Horloge::now();
  // Each program once the one before it answers: the bus, then PipeWire, then its manager.
  const std::vector<std::pair<std::vector<std::string>, std::string>> programmes{
      {{chercher("dbus-daemon"), "--nofork", "--nopidfile",
        "--config-file=" + dossier_ + "/bus.conf"},
       execution + "/bus"},
      {{chercher("pipewire")}, execution + "/pipewire-0"},
      {{chercher("wireplumber")}, ""}};
  for (const auto& [arguments, prise] : programmes) {
    const pid_t pid = lancer(arguments, env, fd_journal, groupe_);
    if (pid > 0) {
      if (groupe_ == 0) groupe_ = pid;
      compagnons_.push_back(pid);
    }
    while (pid > 0 && !prise.empty() && !accepte_connexion(prise)) {
      if (termine(pid, 0.0) || secondes_depuis(debut) > 5.0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pid < 0 || termine(pid, 0.0) || (!prise.empty() && !accepte_connexion(prise))) {
      if (fd_journal >= 0) ::close(fd_journal);
      const std::string texte = "PipeWire ne démarre pas (" + arguments[0] + ") : " + journal();
      arreter();
      throw std::runtime_error(texte);
    }
  }
  if (fd_journal >= 0) ::close(fd_journal);
}

void Demon::lancer_serveur() {
  std::vector<std::string> arguments{programme_serveur()};
  if (genre_ == GenreServeur::pipewire) {
    arguments.insert(arguments.end(), {"-c", dossier_ + "/pipewire-pulse.conf"});
  } else {
    arguments.insert(arguments.end(),
                     {"--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                      "--high-priority=no", "--realtime=no", "--use-pid-file=no",
                      "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1"});
    for (const auto& m : modules_) {
      arguments.push_back("-L");
      arguments.push_back(m);
    }
  }
  const int fd_journal =
      ::open((dossier_ + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const auto debut = Horloge::now();
  pid_ = lancer(arguments, environnement_prive(), fd_journal,
                genre_ == GenreServeur::pipewire ? groupe_ : -1);
  if (fd_journal >= 0) ::close(fd_journal);
  const std::string socket = dossier_ + "/execution/pulse/native";
  for (;;) {
    // The socket's file exists from its bind, before the server listens: wait for a connection.
    if (accepte_connexion(socket)) break;
    int statut = 0;
    const bool mort = pid_ < 0 || ::waitpid(pid_, &statut, WNOHANG) == pid_;
    if (mort || secondes_depuis(debut) > 5.0) {
      if (mort) pid_ = -1;
      const std::string texte = "le serveur ne démarre pas : " + journal();
      arreter();
      throw std::runtime_error(texte);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  demarrage_ = secondes_depuis(debut);
  charger_modules();
}

void Demon::charger_modules() {
  indices_.clear();
  if (genre_ == GenreServeur::pulseaudio) {
    // Loaded from the command line, numbered in order after the native protocol's.
    for (std::size_t i = 0; i < modules_.size(); ++i) indices_.push_back(std::to_string(i + 1));
    return;
  }
  const auto echec = [this](const std::string& quoi) {
    const std::string texte = "PipeWire : " + quoi + " : " + journal();
    arreter();
    throw std::runtime_error(texte);
  };
  std::string premier_puits;
  for (const auto& m : modules_) {
    const std::size_t espace = m.find(' ');
    std::vector<std::string> commande{"load-module", m.substr(0, espace)};
    if (espace != std::string::npos) commande.push_back(m.substr(espace + 1));
    std::string sortie;
    if (pactl(commande, &sortie) != 0) echec("« " + m + " » refusé (" + sortie + ")");
    indices_.push_back(sortie.substr(0, sortie.find_first_of("\r\n")));
    const std::size_t nom = m.find("sink_name=");
    if (premier_puits.empty() && nom != std::string::npos) {
      premier_puits = m.substr(nom + 10, m.find(' ', nom) - nom - 10);
    }
  }
  // Waits until the server names `nom` its default output, or until it names another when
  // `autre` is set: wireplumber chooses it, and links streams, once its policy runs. `choisir`:
  // tells it `nom` first, again until the server takes it (it writes wireplumber's metadata,
  // which is there only once wireplumber has started).
  const auto attendre_defaut = [&](const std::string& nom, bool autre, bool choisir) {
    const auto debut = Horloge::now();
    for (;;) {
      if (choisir) choisir = pactl({"set-default-sink", nom}) != 0;
      std::string defaut;
      if (!choisir && pactl({"get-default-sink"}, &defaut) == 0 &&
          (defaut.substr(0, defaut.find_first_of("\r\n")) == nom) != autre) {
        return;
      }
      if (secondes_depuis(debut) > 5.0) echec("sortie par défaut jamais « " + nom + " »");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (premier_puits.empty()) {
    // No output to wait on: a probe's, chosen then gone, tells that the policy runs, without
    // which a capture would wait unlinked instead of failing.
    std::string sonde;
    if (pactl({"load-module", "module-null-sink", "sink_name=quorvel-sonde"}, &sonde) != 0) {
      echec("sortie de sonde refusée");
    }
    attendre_defaut("quorvel-sonde", false, false);
    if (pactl({"unload-module", sonde.substr(0, sonde.find_first_of("\r\n"))}) != 0) {
      echec("sortie de sonde gardée");
    }
    attendre_defaut("quorvel-sonde", true, false);
    return;
  }
  // PulseAudio makes its first output the default: PipeWire is told the same.
  attendre_defaut(premier_puits, false, true);
}

void Demon::tuer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  recolter(pid_, 10.0);
  pid_ = -1;
}

void Demon::relancer() {
  tuer();
  lancer_serveur();
}

Demon::~Demon() {
  arreter();
}

void Demon::signal(int numero) {
  if (pid_ > 0) ::kill(pid_, numero);
}

int Demon::pactl(const std::vector<std::string>& arguments) const {
  return pactl(arguments, nullptr);
}

int Demon::pactl(const std::vector<std::string>& arguments, std::string* sortie) const {
  std::vector<std::string> tout{chercher("pactl"), "--server=" + serveur_};
  tout.insert(tout.end(), arguments.begin(), arguments.end());
  return attendre_programme(tout, environnement({"HOME=" + dossier_ + "/maison", "LC_ALL=C"}),
                            sortie);
}

std::string Demon::module(std::size_t i) const {
  return i < indices_.size() ? indices_[i] : std::string();
}

void Demon::arreter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a frozen server acts on SIGTERM once it runs again
    if (!recolter(pid_, 2.0)) {
      ::kill(pid_, SIGKILL);
      recolter(pid_, 10.0);
    }
    pid_ = -1;
  }
  if (groupe_ > 0) {
    // PipeWire's other programs, and whatever they started in their group. Its leader is reaped
    // last: until then the group's number cannot be another's.
    ::kill(-groupe_, SIGTERM);
    ::kill(-groupe_, SIGCONT);
    bool tous = true;
    for (const pid_t p : compagnons_) tous = termine(p, 2.0) && tous;
    ::kill(-groupe_, SIGKILL);
    for (auto p = compagnons_.rbegin(); p != compagnons_.rend(); ++p) recolter(*p, 10.0);
    if (!tous) std::cerr << "PipeWire arrêté par SIGKILL : " << journal() << "\n";
    compagnons_.clear();
    groupe_ = 0;
  }
  if (!dossier_.empty()) {
    std::error_code ignoree;
    std::filesystem::remove_all(dossier_, ignoree);
    dossier_.clear();
  }
}

std::string Demon::journal() const {
  std::ifstream f(dossier_ + "/journal");
  std::stringstream texte;
  texte << f.rdbuf();
  return texte.str();
}

Lecteur::Lecteur(const std::string& serveur, const std::string& puits, double frequence,
                 double amplitude, std::uint32_t taux)
    : Lecteur(serveur, puits, std::vector<Voie>{{frequence, amplitude}}, taux) {}

Lecteur::Lecteur(const std::string& serveur, const std::string& puits, std::vector<Voie> voies,
                 std::uint32_t taux) {
  const auto canaux = static_cast<std::uint8_t>(voies.size());
  const pa_sample_spec echantillons{PA_SAMPLE_FLOAT32LE, taux, canaux};
  // A short buffer: with the library's default of two seconds, the null sink renders in blocks
  // that long, and its monitor delivers nothing for as long after a start.
  pa_buffer_attr tampon{};
  tampon.maxlength = static_cast<std::uint32_t>(-1);
  tampon.tlength = static_cast<std::uint32_t>(taux / 20 * sizeof(float) * canaux);
  tampon.prebuf = static_cast<std::uint32_t>(-1);
  tampon.minreq = static_cast<std::uint32_t>(-1);
  tampon.fragsize = static_cast<std::uint32_t>(-1);
  int erreur = 0;
  pa_simple* flux = pa_simple_new(serveur.c_str(), "essai", PA_STREAM_PLAYBACK, puits.c_str(),
                                  "son", &echantillons, nullptr, &tampon, &erreur);
  if (!flux) throw std::runtime_error(std::string("lecture impossible : ") + pa_strerror(erreur));
  fil_ = std::thread([this, flux, voies = std::move(voies), taux] {
    std::vector<float> tranche(taux / 100 * voies.size());
    std::int64_t n = 0;
    while (!fin_.load()) {
      for (std::size_t i = 0; i < tranche.size(); ++i) {
        const Voie& v = voies[i % voies.size()];
        tranche[i] =
            static_cast<float>(v.amplitude * std::sin(2.0 * std::numbers::pi * v.frequence *
                                                      static_cast<double>(n) / taux));
        if (i % voies.size() == voies.size() - 1) ++n;
      }
      // Blocks at the sink's pace once the server's buffer is full.
      int e = 0;
      if (pa_simple_write(flux, tranche.data(), tranche.size() * sizeof(float), &e) < 0) break;
    }
    pa_simple_free(flux);
  });
}

Lecteur::~Lecteur() {
  fin_.store(true);
  fil_.join();
}

void Collecteur::recevoir(const capture_mac::OctetsPaquet& paquet, std::int64_t trames,
                          const capture_mac::FormatSon& f) noexcept {
  std::lock_guard<std::mutex> garde(verrou);
  ++paquets;
  if (clos) ++tardifs;
  // The server's bytes lie in memory, where the session peeked them.
  const std::span<const std::byte> octets = paquet.memoire();
  const auto attendus = static_cast<std::size_t>(trames * f.canaux * f.bits / 8);
  // The channels change with the output followed; nothing else does.
  const auto autre_que_canaux = [&] {
    capture_mac::FormatSon sans = *format;
    sans.canaux = f.canaux;
    return !(sans == f);
  };
  if (!paquet.en_memoire() || octets.size() != attendus || trames <= 0 ||
      (format && autre_que_canaux())) {
    ++incoherents;
  }
  format = f;
  if (garder && f.bits == 32 && f.canaux >= 1 && f.entrelace) {
    // The mean of the channels, as the recorder mixes them down.
    const auto canaux = static_cast<std::size_t>(f.canaux);
    std::vector<float> trame(canaux);
    for (std::size_t i = 0; i + canaux * sizeof(float) <= octets.size();
         i += canaux * sizeof(float)) {
      std::memcpy(trame.data(), octets.data() + i, canaux * sizeof(float));
      float somme = 0.0f;
      for (const float v : trame) somme += v;
      echantillons.push_back(somme / static_cast<float>(canaux));
    }
  }
  change.notify_all();
}

void Collecteur::paquet_illisible() noexcept {
  std::lock_guard<std::mutex> garde(verrou);
  ++incoherents;
  change.notify_all();
}

void Collecteur::arret(capture_mac::CauseArret k, std::optional<std::int64_t> c,
                       const std::string& t) noexcept {
  std::lock_guard<std::mutex> garde(verrou);
  ++arrets;
  if (clos) ++tardifs;
  cause = k;
  code = c;
  texte = t;
  change.notify_all();
}

AccesParCookie::AccesParCookie() {
  std::string modele = (std::filesystem::temp_directory_path() / "quorvel-acces-XXXXXX").string();
  if (!::mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
  dossier_ = modele;
  // A cookie of the server's own, which no client here has.
  {
    std::ifstream hasard("/dev/urandom", std::ios::binary);
    std::vector<char> cookie(256);
    hasard.read(cookie.data(), static_cast<std::streamsize>(cookie.size()));
    std::ofstream(dossier_ + "/cookie", std::ios::binary).write(cookie.data(), 256);
  }
  // A free port, as the system hands one out.
  const int prise = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in adresse{};
  adresse.sin_family = AF_INET;
  adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t longueur = sizeof(adresse);
  if (prise < 0 || ::bind(prise, reinterpret_cast<sockaddr*>(&adresse), sizeof(adresse)) != 0 ||
      ::getsockname(prise, reinterpret_cast<sockaddr*>(&adresse), &longueur) != 0) {
    if (prise >= 0) ::close(prise);
    throw std::runtime_error("pas de port libre");
  }
  ::close(prise);
  port_ = ntohs(adresse.sin_port);
  module_ = "module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port_) +
            " auth-anonymous=0 auth-cookie=" + dossier_ + "/cookie";
  adresse_ = "tcp:127.0.0.1:" + std::to_string(port_);
}

AccesParCookie::~AccesParCookie() {
  std::error_code ignoree;
  std::filesystem::remove_all(dossier_, ignoree);
}

bool AccesParCookie::attendre() const {
  const auto debut = Horloge::now();
  while (secondes_depuis(debut) < 5.0) {
    const int prise = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (prise < 0) return false;
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(static_cast<std::uint16_t>(port_));
    const bool pret = ::connect(prise, reinterpret_cast<sockaddr*>(&adresse), sizeof(adresse)) == 0;
    ::close(prise);
    if (pret) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace essais_pulse
