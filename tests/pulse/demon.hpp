#pragma once
// Private sound servers for the tests: PulseAudio, or PipeWire with its session manager and its
// PulseAudio service (QUORVEL_SERVEUR_ESSAI), each in its own temporary runtime and home folders,
// reached by its socket's path, stopped by its process ids; nothing is left behind.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_mac/pulse/recepteur.hpp"

namespace essais_pulse {

// The server the tests run against: QUORVEL_SERVEUR_ESSAI, "pulseaudio" (unset) or "pipewire";
// throws std::runtime_error for any other value.
enum class GenreServeur { pulseaudio, pipewire };
GenreServeur genre_serveur();
// "pulseaudio" or "pipewire".
const char* nom_genre(GenreServeur genre);

// The program that serves the PulseAudio protocol (pulseaudio, or pipewire-pulse) on the search
// path, or empty; empty too when PipeWire lacks one of the programs it runs with.
std::string programme_serveur();
// A regular expression for the name that the server gives itself (pa_server_info).
std::string motif_nom_serveur();

// Runs a program with its arguments and waits for it; its exit status, or -1.
int executer(const std::vector<std::string>& arguments);

class Demon {
 public:
  // Modules loaded beside the native protocol (anonymous access), e.g.
  // "module-null-sink sink_name=essai". Throws std::runtime_error when the server does not
  // come up within a few seconds, with its log. With PipeWire: a session bus, pipewire and
  // wireplumber run for the server's life, pipewire-pulse is the server, which loads the
  // modules through the protocol once it answers; it starts with no output at all, as
  // PulseAudio does here.
  explicit Demon(const std::vector<std::string>& modules);
  ~Demon();
  Demon(const Demon&) = delete;
  Demon& operator=(const Demon&) = delete;

  // The address for clients: "unix:<runtime folder>/pulse/native".
  const std::string& serveur() const { return serveur_; }
  // The process that serves the protocol: what signal(), tuer() and relancer() act on.
  pid_t pid() const { return pid_; }
  // Seconds from the start of the process to its socket's appearance.
  double demarrage() const { return demarrage_; }
  void signal(int numero);
  // The index of the i-th module given to the constructor, for unload-module.
  std::string module(std::size_t i) const;
  // Runs pactl against this server; its exit status.
  int pactl(const std::vector<std::string>& arguments) const;
  // pactl, its output into `sortie` when given.
  int pactl(const std::vector<std::string>& arguments, std::string* sortie) const;
  // Stops the server (SIGTERM, then SIGKILL after two seconds) and reaps it, and with it every
  // process of its group (PipeWire's). Idempotent.
  void arreter();
  // Kills the server without a word and reaps it; its folders stay, for relancer(). With
  // PipeWire, pipewire-pulse alone: PipeWire and wireplumber run on, and the outputs, which
  // were pipewire-pulse's, go with it.
  void tuer();
  // Starts the server again at the same address (killing it first if it runs), with its
  // modules.
  void relancer();
  std::string journal() const;

 private:
  void lancer_serveur();
  void lancer_pipewire();
  void charger_modules();
  std::vector<std::string> environnement_prive() const;
  GenreServeur genre_;
  std::vector<std::string> modules_;
  std::vector<std::string> indices_;  // of the modules loaded, as the server numbered them
  // PipeWire: the session bus, pipewire and wireplumber, in one process group with the server.
  std::vector<pid_t> compagnons_;
  pid_t groupe_ = 0;
  std::string dossier_;
  std::string serveur_;
  pid_t pid_ = -1;
  double demarrage_ = 0.0;
};

// Plays a sine into one sink of a server from its own thread, until destroyed or the server
// goes away: one channel, or one sine a channel, in the server's default layout for that count.
class Lecteur {
 public:
  struct Voie {
    double frequence;
    double amplitude;
  };
  Lecteur(const std::string& serveur, const std::string& puits, double frequence, double amplitude,
          std::uint32_t taux = 48000);
  Lecteur(const std::string& serveur, const std::string& puits, std::vector<Voie> voies,
          std::uint32_t taux = 48000);
  ~Lecteur();
  Lecteur(const Lecteur&) = delete;
  Lecteur& operator=(const Lecteur&) = delete;

 private:
  std::atomic<bool> fin_{false};
  std::thread fil_;
};

// A receiver that keeps what it is given, for the tests to wait on and examine.
class Collecteur : public capture_mac::pulse::Recepteur {
 public:
  void recevoir(const capture_mac::OctetsPaquet& octets, std::int64_t trames,
                const capture_mac::FormatSon& format) noexcept override;
  // The sound server's packets are always readable: one that is not counts as incoherent.
  void paquet_illisible() noexcept override;
  void arret(capture_mac::CauseArret cause, std::optional<std::int64_t> code,
             const std::string& texte) noexcept override;

  // Waits at most `secondes` for `condition`, checked under the lock; its last value.
  template <class Condition>
  bool attendre(double secondes, Condition condition) {
    std::unique_lock<std::mutex> garde(verrou);
    return change.wait_for(garde, std::chrono::duration<double>(secondes), condition);
  }
  // After this, any packet or stop counts as late.
  void clore() {
    std::lock_guard<std::mutex> garde(verrou);
    clos = true;
    change.notify_all();
  }

  std::mutex verrou;
  std::condition_variable change;
  // Under `verrou`:
  std::vector<float> echantillons;  // the mean of the channels
  std::int64_t paquets = 0;
  std::int64_t incoherents = 0;  // packets whose size or frame count disagree, or whose format
                                 // changes other than in its channels
  std::optional<capture_mac::FormatSon> format;
  std::int64_t arrets = 0;
  std::optional<capture_mac::CauseArret> cause;
  std::optional<std::int64_t> code;
  std::string texte;
  bool clos = false;
  std::int64_t tardifs = 0;  // calls after clore()
  bool garder = true;        // false: count packets without keeping samples
};

// A TCP listener of a server, on the loopback, that lets in only clients with its own cookie:
// on a local socket, a client of the server's user is let in whatever its cookie says. The
// module goes among a Demon's modules; clients of `adresse()` other than pactl are denied.
class AccesParCookie {
 public:
  AccesParCookie();
  ~AccesParCookie();
  AccesParCookie(const AccesParCookie&) = delete;
  AccesParCookie& operator=(const AccesParCookie&) = delete;
  const std::string& module() const { return module_; }
  const std::string& adresse() const { return adresse_; }
  // Waits at most a few seconds for the listener to take connections; whether it does.
  bool attendre() const;

 private:
  std::string dossier_;
  std::string module_;
  std::string adresse_;
  int port_ = 0;
};

}  // namespace essais_pulse
