#pragma once
// Where a recorder's start attempts reach the system: the platform, the attempt that it is
// handed, and the receiver that the attempt's session reports to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bloc.hpp"
#include "format_son.hpp"
#include "seance.hpp"
#include "textes.hpp"

namespace capture_mac {

class Noyau;

// The receiver of one start attempt: made by the recorder, held by that attempt's session.
// Its counted reference keeps the recorder alive while a call runs.
class Prise final : public Recepteur {
 public:
  explicit Prise(std::shared_ptr<Noyau> noyau) noexcept;
  void recevoir(const OctetsPaquet& octets, std::int64_t trames,
                const FormatSon& format) noexcept override;
  void paquet_illisible() noexcept override;
  AttenteLecteur attente_lecteur() const noexcept override;
  // Marks this attempt's session as stopped before the recorder handles the stop: the order
  // that lets a stop reported before the start's answer win over that start.
  void arret(CauseArret cause, std::optional<std::int64_t> code,
             const std::string& texte) noexcept override;
  bool arretee() const noexcept { return arretee_.load(); }
  const std::shared_ptr<Noyau>& noyau() const noexcept { return noyau_; }

 private:
  std::shared_ptr<Noyau> noyau_;
  std::atomic<bool> arretee_{false};
};

// One start attempt as the platform sees it: made by the recorder on the listener's thread,
// valid only during Plateforme::demarrer.
class Demarrage {
 public:
  Demarrage(const Demarrage&) = delete;
  Demarrage& operator=(const Demarrage&) = delete;
  // The recorder's rate, in Hz.
  double taux() const noexcept;
  // This attempt's receiver: the one its session must call.
  const std::shared_ptr<Prise>& recepteur() const noexcept { return prise_; }
  // Stops the session held, as the recorder's own stop does. Called before anything that the
  // attempt changes.
  void arreter_precedente() noexcept;
  // The commit: from here on the recorder holds `seance`, even if its start never answers.
  // The held session is stopped if it still runs; format and resampler are forgotten; the
  // queue is emptied; `seance` replaces the held session, which goes here; the
  // commit time is noted for the watchdog. Fails with ErreurExecution on a null session or on
  // a second call in the same attempt.
  void engager(std::unique_ptr<Seance> seance);

 private:
  friend class Noyau;
  // Fails with ErreurExecution when `n` is not held by a shared pointer.
  explicit Demarrage(Noyau& n);
  Noyau& noyau_;
  std::shared_ptr<Prise> prise_;
  bool engagee_ = false;
};

// What packet reception made of a known test packet, beside what it should have made; both at
// 16000 Hz. The comparison is the caller's.
struct ResultatEssai {
  Bloc attendu;
  Bloc obtenu;
};

// Where start attempts reach the system. The macOS binding provides the real one; tests
// provide their own.
class Plateforme {
 public:
  virtual ~Plateforme() = default;
  // One start attempt, on the listener's thread. Calls d.arreter_precedente() before anything
  // that changes capture, and d.engager(...) once the session exists and before waiting for
  // its start's answer. Returns once the start has answered without error; fails with
  // AutorisationRefusee, DelaiDepasse or ErreurExecution. Keeps nothing of `d` and never
  // writes the recorder.
  virtual void demarrer(Demarrage& d) = 0;
  // The words of this platform's capture, and its retry delays.
  virtual const Textes& textes() const noexcept = 0;
  virtual const Reessais& reessais() const noexcept = 0;
  // Whether this platform's sessions deliver packets where nothing may be written (under a
  // lock that the listener's thread takes): the first failed packet's trace then waits for the
  // listener's next record call, which writes it.
  virtual bool traces_differees() const noexcept { return false; }
  // Runs a recording program's work, called from its main thread, so that what this platform
  // posts to the main thread gets served; returns the work's status, or throws, on the calling
  // thread, what the work threw. Here, in place: nothing is posted to serve.
  virtual int executer(const std::function<int()>& travail) { return travail(); }
  // This platform's self-checks, which start no capture and ask the user for nothing: whether
  // everything capture needs is there (a one-line report in French, or a failure whose message
  // says what is wrong); and what reception makes of a test packet of 0.1 s at `taux` Hz with
  // `canaux` channels, interleaved or channel after channel, as this platform delivers one.
  // A platform without them fails with ErreurExecution: a check that did not run never passes.
  virtual std::string verifier();
  virtual ResultatEssai essai_paquet(double taux, std::int64_t canaux, bool entrelace);
  // What is known to keep capture from starting here, and what to do about it, in one French
  // sentence; found within a start's limits, capturing nothing and asking the user nothing, so
  // that a recording program can say it before it records silence. None when nothing is known
  // to; a platform whose start may ask the user (a permission) leaves that to the start.
  virtual std::optional<std::string> empechement() { return std::nullopt; }
};
// The platform that recorders use unless told otherwise. Away from a Mac, chosen by the
// environment variable QUORVEL_PLATEFORME: fails with ValeurInvalide for a value that names no
// platform of this build.
std::shared_ptr<Plateforme> plateforme_par_defaut();
// A recording program's main work, run through the default platform's `executer` (see
// above): on the macOS platform, on a second thread while the main thread runs its run loop,
// which serves the main queue where the permission request is posted; on the sound server, in
// place. Call it from the main thread; elsewhere the work runs in place. A platform that cannot
// be chosen leaves the work to meet that error itself.
int executer_programme(const std::function<int()>& travail);
// The default platform's self-checks (Plateforme::verifier and essai_paquet). They fail as
// plateforme_par_defaut does when no platform can be chosen.
std::string verifier();
ResultatEssai essai_paquet(double taux = 16000.0, std::int64_t canaux = 1, bool entrelace = false);
#ifndef __APPLE__
// The platform that QUORVEL_PLATEFORME's value `valeur` names (null or empty: the default,
// PulseAudio when the component has it, else the macOS binding over the stand-in).
std::shared_ptr<Plateforme> plateforme_nommee(const char* valeur);
#endif

}  // namespace capture_mac
