#pragma once
// The recorder that the assistant's listener uses like a plain sound-card recorder: each
// record(numframes) gives exactly numframes x 1 samples at the real-time pace, silence while
// nothing can be captured, and start attempts are retried on their own schedule.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bloc.hpp"
#include "etat.hpp"
#include "exclusif.hpp"
#include "format_son.hpp"
#include "paquets.hpp"
#include "partage.hpp"
#include "reechantillonneur.hpp"
#include "seance.hpp"
#include "tampon.hpp"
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
ResultatEssai essai_paquet(double taux = 16000.0, std::int64_t canaux = 1,
                           bool entrelace = false);
#ifndef __APPLE__
// The platform that QUORVEL_PLATEFORME's value `valeur` names (null or empty: the default,
// PulseAudio when the component has it, else the macOS binding over the stand-in).
std::shared_ptr<Plateforme> plateforme_nommee(const char* valeur);
#endif

// How record sleeps through silence, in seconds; the real sleep unless a test replaced it, so
// that silence can be paced against the replaced clock. nullptr puts the real sleep back.
// Returns the previous one.
using Sommeil = void (*)(double secondes);
Sommeil remplacer_sommeil(Sommeil sommeil);

// The recorder's state and operations. Shared, so that a session's receiver can hold a counted
// reference to it while a call runs; always made by make_shared, so that each start attempt
// can get that reference.
class Noyau : public std::enable_shared_from_this<Noyau> {
 public:
  Noyau(double taux, std::shared_ptr<Plateforme> plateforme);
  Noyau(const Noyau&) = delete;
  Noyau& operator=(const Noyau&) = delete;
  ~Noyau();

  // Exactly numframes frames x 1, at the real-time pace; never fails because of capture.
  Trames record(std::int64_t numframes);

  // One start attempt with the retry and alert policy; never fails.
  void _essayer();
  void _demarrer() { _demarrer(*plateforme_); }
  // One attempt through `p`: once p has returned with a session committed, capture is live
  // unless this attempt's session already reported its stop. Fails as p does, and with
  // ErreurExecution when p committed nothing.
  void _demarrer(Plateforme& p);
  // Capture stops: `vivant` first, then the session held, which stays held, stopped.
  void _arreter() noexcept;
  // The system reports that the stream stopped, for `cause`; `texte` for the line.
  void _arret(CauseArret cause, const std::string& texte) noexcept;
  // One packet, on the session's delivery thread: `trames` frames of `format_paquet`. A format
  // that differs from the held one replaces it, with a resampler of its own, once the packet's
  // bytes are out; a format whose resampler could not be built is held all the same, so that
  // the stream's later packets fail without trying again. Contains its own failures. Returns
  // whether the recorder holds `format_paquet` after the call.
  bool recevoir(const OctetsPaquet& octets, std::int64_t trames,
                const FormatSon& format_paquet) noexcept;
  // A packet failed, where its failure was caught: the failure run, and the first failure's
  // trace.
  void _paquet_rate() noexcept;

  // The words of the platform that this recorder uses.
  const Textes& textes() const noexcept { return plateforme_->textes(); }
  const Reessais& reessais() const noexcept { return plateforme_->reessais(); }
  // The session held, or null. Listener's thread.
  const Seance* seance() const noexcept { return seance_.get(); }
  // Packets handled since construction.
  std::uint64_t paquets() const noexcept {
    return paquets_communs_.load(std::memory_order_relaxed) +
           paquets_a_part_.load(std::memory_order_relaxed);
  }

  // The fields. Written on one thread and read on another where atomic or in a Partage.
  const double taux;
  Tampon tampon;
  std::atomic<bool> vivant{false};
  std::atomic<double> dernier_paquet{0.0};
  std::atomic<double> prochain_essai{0.0};
  Partage<std::optional<FormatSon>> format;
  Partage<std::shared_ptr<Reechantillonneur>> reechantillonneur;
  std::atomic<bool> erreur_notee{false};
  // When the current run of packets that reception could not handle began, on the clock with
  // sleeps taken out (EtatCapture::eveille), NaN when none. Only a handled packet ends it; a
  // new start does not.
  std::atomic<double> paquets_en_echec_depuis{std::nan("")};
  // How long a live stream may deliver nothing before it is let go.
  std::atomic<double> limite_silence_flux{LIMITE_SILENCE_FLUX};

 private:
  friend class Demarrage;
  friend class Enregistreur;
  // The recorder's end: capture stops, then the session goes.
  void _lacher() noexcept;
  // In record, before the live-or-silence decision: restarts the stream after a wake, and
  // lets go of a live stream that has delivered nothing for longer than the current limit.
  // Returns whether a start attempt may be made now: not while the system sleeps, nor while
  // it settles after a wake that this recorder has yet to handle.
  bool _surveiller(double maintenant);
  // Takes the live block, in pieces when it is longer than the queue keeps.
  Trames _prendre(std::size_t n, double duree);
  // Sleeps until the silent block of `duree` seconds is due.
  void _silence(double duree);
  // A packet failed: the run of failed packets begins, or raises the lasting-failure alert
  // once it has lasted more than DUREE_PANNE.
  void _paquet_en_echec() noexcept;
  // A packet was handled after failed ones: ends their run and the alert that it raised.
  void _fin_paquets_en_echec() noexcept;
  // A packet reached the queue: its time, its count, the end of a failure run. `communes`:
  // whether it held the reception zones.
  void _paquet_traite(bool communes) noexcept;

  std::shared_ptr<Plateforme> plateforme_;
  // The listener's calls, one thread at a time (checked where assertions are).
  Exclusif auditeur_;
  // The session of the last committed attempt; listener's thread only.
  std::unique_ptr<Seance> seance_;
  // When the session held was committed, on the horloge: its first delivery is awaited from
  // then. Written at each commit, read by the stall watchdog.
  std::atomic<double> debut_flux_{0.0};
  // Whether the last stop reported since the current start attempt began was a refusal.
  std::atomic<bool> refus_signale_{false};
  // Reception's buffers and block storage, reused from packet to packet; delivery side only.
  ZonesReception zones_reception_;
  // Packets handled with those zones, counted without an atomic increment since only their
  // holder writes it; and the others.
  std::atomic<std::uint64_t> paquets_communs_{0};
  std::atomic<std::uint64_t> paquets_a_part_{0};
  // When the next block of silence begins; listener's thread only.
  double cadence_silence_ = -HUGE_VAL;
  // What limite_silence_flux is multiplied by: doubled at each stall, 1 again once a stream
  // delivers. Listener's thread only.
  double facteur_silence_ = 1.0;
  // The last wake handled (or already past when this recorder was made): written on the
  // listener's thread, read by a stop report on the session's.
  std::atomic<double> reveil_traite_{-HUGE_VAL};
  // Whether the stream's stop was the sleep's own, reported while the system slept or after
  // the wake but before this recorder handled it: the wake then restarts it, while a stop
  // reported awake (the user's, a refusal) keeps its own retry time.
  std::atomic<bool> arret_en_sommeil_{false};
};

// The listener's face of a recorder.
class Enregistreur {
 public:
  // `taux` in Hz, 16000 when not given; fails with ValeurInvalide unless finite and positive,
  // and as plateforme_par_defaut does. Loads nothing and starts nothing.
  explicit Enregistreur(double taux = 16000.0);
  Enregistreur(double taux, std::shared_ptr<Plateforme> plateforme);
  Enregistreur(const Enregistreur&) = delete;
  Enregistreur& operator=(const Enregistreur&) = delete;
  // Stops and lets go of the session held, so that nothing keeps capturing for a recorder that
  // is gone.
  ~Enregistreur();

  // The recorder's scope: entering makes one start attempt at once; leaving stops capture and
  // never throws, so an exception that ends the scope passes on unchanged.
  class Portee {
   public:
    explicit Portee(Enregistreur& enregistreur);
    Portee(Portee&& autre) noexcept;
    Portee(const Portee&) = delete;
    Portee& operator=(const Portee&) = delete;
    Portee& operator=(Portee&&) = delete;
    ~Portee();
    Enregistreur& operator*() const { return *enregistreur_; }
    Enregistreur* operator->() const { return enregistreur_; }

   private:
    Enregistreur* enregistreur_;
  };
  [[nodiscard]] Portee entrer() { return Portee(*this); }

  Trames record(std::int64_t numframes) { return noyau_->record(numframes); }
  double taux() const { return noyau_->taux; }
  // The display name of what it hears ("son du Mac" on a Mac).
  std::string_view nom() const { return noyau_->textes().nom; }

  Noyau& noyau() const { return *noyau_; }
  const std::shared_ptr<Noyau>& partage() const { return noyau_; }

 private:
  std::shared_ptr<Noyau> noyau_;
};

}  // namespace capture_mac
