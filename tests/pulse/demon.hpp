#pragma once
// Private PulseAudio servers for the tests: each in its own temporary runtime and home
// folders, reached by its socket's path, stopped by its process id; nothing is left behind.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_mac/pulse/recepteur.hpp"

namespace essais_pulse {

// The server program on the search path, or empty.
std::string programme_serveur();

// Runs a program with its arguments and waits for it; its exit status, or -1.
int executer(const std::vector<std::string>& arguments);

class Demon {
 public:
  // Modules loaded beside the native protocol (anonymous access), e.g.
  // "module-null-sink sink_name=essai". Throws std::runtime_error when the server does not
  // come up within a few seconds, with its log.
  explicit Demon(const std::vector<std::string>& modules);
  ~Demon();
  Demon(const Demon&) = delete;
  Demon& operator=(const Demon&) = delete;

  // The address for clients: "unix:<runtime folder>/pulse/native".
  const std::string& serveur() const { return serveur_; }
  pid_t pid() const { return pid_; }
  // Seconds from the start of the process to its socket's appearance.
  double demarrage() const { return demarrage_; }
  void signal(int numero);
  // Runs pactl against this server; its exit status.
  int pactl(const std::vector<std::string>& arguments) const;
  // Stops the server (SIGTERM, then SIGKILL after two seconds) and reaps it. Idempotent.
  void arreter();
  // Kills the server without a word and reaps it; its folders stay, for relancer().
  void tuer();
  // Starts the server again at the same address (killing it first if it runs).
  void relancer();
  std::string journal() const;

 private:
  void lancer_serveur();
  std::vector<std::string> modules_;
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
