#include "demon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <numbers>
#include <sstream>
#include <stdexcept>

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

// Starts `arguments[0]` (a path) with `env`, its output to `sortie` (-1: unchanged). Everything
// the child needs is made before fork: the test process has threads.
pid_t lancer(std::vector<std::string> arguments, std::vector<std::string> env, int sortie) {
  auto argv = pointeurs(arguments);
  auto envp = pointeurs(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test program that aborts takes its servers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (sortie >= 0) {
      ::dup2(sortie, 1);
      ::dup2(sortie, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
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

std::string programme_serveur() {
  return chercher("pulseaudio");
}

int executer(const std::vector<std::string>& arguments) {
  const pid_t pid = lancer(arguments, environnement({}), -1);
  if (pid < 0) return -1;
  int statut = 0;
  if (::waitpid(pid, &statut, 0) != pid) return -1;
  return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

Demon::Demon(const std::vector<std::string>& modules) : modules_(modules) {
  std::string modele = (std::filesystem::temp_directory_path() / "quorvel-pulse-XXXXXX").string();
  if (!::mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
  dossier_ = modele;
  ::mkdir((dossier_ + "/execution").c_str(), 0700);
  ::mkdir((dossier_ + "/maison").c_str(), 0700);
  serveur_ = "unix:" + dossier_ + "/execution/pulse/native";
  lancer_serveur();
}

void Demon::lancer_serveur() {
  const std::string execution = dossier_ + "/execution";
  std::vector<std::string> arguments{programme_serveur(),
                                     "--daemonize=no",
                                     "-n",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--high-priority=no",
                                     "--realtime=no",
                                     "--use-pid-file=no",
                                     "--log-target=stderr",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1"};
  for (const auto& m : modules_) {
    arguments.push_back("-L");
    arguments.push_back(m);
  }
  const int fd_journal =
      ::open((dossier_ + "/journal").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const auto debut = Horloge::now();
  pid_ = lancer(arguments,
                environnement({"XDG_RUNTIME_DIR=" + execution, "HOME=" + dossier_ + "/maison"}),
                fd_journal);
  if (fd_journal >= 0) ::close(fd_journal);
  const std::string socket = execution + "/pulse/native";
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
  std::vector<std::string> tout{chercher("pactl"), "--server=" + serveur_};
  tout.insert(tout.end(), arguments.begin(), arguments.end());
  const pid_t pid = lancer(tout, environnement({"HOME=" + dossier_ + "/maison", "LC_ALL=C"}), -1);
  if (pid < 0) return -1;
  int statut = 0;
  if (::waitpid(pid, &statut, 0) != pid) return -1;
  return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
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
