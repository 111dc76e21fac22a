#pragma once
// A capture connection to a PulseAudio server, which the platform's session holds: the monitor
// of the default output, in that output's channels and layout (the recorder mixes them down),
// 32-bit float at the rate asked for (the server resamples), delivered to a receiver on the
// connection's own thread. It follows the default output when it changes. It stops itself when
// destroyed.

#include <memory>
#include <string>

#include "capture_mac/pulse/recepteur.hpp"

namespace capture_mac::pulse {

// The limits of the waits on the server, in seconds. They hold up the listener's thread: a live
// local server answers in a few milliseconds (tens the first time, with the library's loading),
// and one that takes longer than this has frozen and is tried again later.
struct Limites {
  double connexion = 1.5;  // the server answers and the connection is ready
  double flux = 1.5;       // the record stream is ready
};

// How the recorder takes a stop that the server gives with the library's error `code`: a
// refused access (a wrong cookie, a socket this process may not use) is a refusal; anything
// else, a server gone among them, is an ordinary stop.
CauseArret cause_arret(int code) noexcept;

// What a server says of itself and of the output that capture follows.
struct Serveur {
  std::string nom;  // as the server names itself ("pulseaudio", "PulseAudio (on PipeWire …)")
  std::string version;
  std::string sortie;    // the default output
  std::string moniteur;  // the source that hears it
};

class ConnexionPulse {
 public:
  // Connects as `ouvrir` does, asks the server for its name and its default output, and that
  // output's monitor; records nothing. Fails as `ouvrir` does, and with ErreurExecution when
  // the server has no default output or does not know it. Blocks its caller for at most three
  // times the connection's limit (the connection and two requests).
  static Serveur interroger(const Limites& limites = {}, const std::string& serveur = {});
  // Connects (never starting a server) to `serveur`, or to the default server when empty, and
  // returns once the record stream is ready. Fails with ValeurInvalide for a rate outside what
  // the server takes or a null receiver; ErreurExecution with the library's text when the
  // library is missing or the server refuses the connection or the stream; AutorisationRefusee
  // when it denies this process access; DelaiDepasse when the server does not answer within a
  // limit. Blocks its caller for at most the two limits.
  static std::unique_ptr<ConnexionPulse> ouvrir(double taux, std::shared_ptr<Recepteur> recepteur,
                                                const Limites& limites = {},
                                                const std::string& serveur = {});
  // Stops the stream and the connection. Once it returns, no call reaches the receiver; from
  // inside a call to the receiver, it returns at once and the stop completes on a short-lived
  // thread after that call returned, no further call being made. From any other thread it
  // waits for a call under way: the destroying thread must not hold a lock the receiver takes.
  // Packets reach the receiver on the main loop's thread, under its lock; the stop's report
  // comes on a thread of its own, outside that lock, so that a receiver slow to take it holds
  // up neither the loop nor a thread that takes its lock.
  ~ConnexionPulse();
  ConnexionPulse(const ConnexionPulse&) = delete;
  ConnexionPulse& operator=(const ConnexionPulse&) = delete;

  // Monotonic time (horloge::maintenant) of the last packet delivered, or of readiness before
  // the first one: a watchdog sees a stalled stream by its age. Any thread.
  double derniere_livraison() const noexcept;
  // How many record streams the connection opened: one at the start, and one more for each
  // output followed in another layout (a move keeps the stream). Any thread.
  std::int64_t flux_ouverts() const noexcept;

  struct Etat;

 private:
  explicit ConnexionPulse(std::shared_ptr<Etat> etat) : etat_(std::move(etat)) {}
  std::shared_ptr<Etat> etat_;
};

}  // namespace capture_mac::pulse
