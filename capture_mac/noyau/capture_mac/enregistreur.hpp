#pragma once
// The recorder that the assistant's listener uses like a plain sound-card recorder: each
// record(numframes) gives exactly numframes x 1 samples at the real-time pace, silence while
// nothing can be captured, and start attempts are retried on their own schedule.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bloc.hpp"
#include "demarrage.hpp"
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

// The rates that a recorder takes, in Hz. Its platform's stream comes at a rate of its own,
// which reception resamples to the recorder's: the sound server records at the recorder's rate
// rounded to a whole hertz (it takes 1 to 384000 Hz), ScreenCaptureKit at 8, 16, 24 or 48 kHz
// and at TAUX_FLUX_DE_REPLI for any other rate asked of it. The lowest rate is the one that
// such a stream can still be resampled to within the resampler's step bound; above the highest,
// the queue's bound stops making sense for sound.
inline constexpr double TAUX_FLUX_DE_REPLI = 48000.0;
inline constexpr double TAUX_MINIMAL = TAUX_FLUX_DE_REPLI / Reechantillonneur::PAS_MAXIMAL;
inline constexpr double TAUX_MAXIMAL = 1e7;
static_assert(TAUX_FLUX_DE_REPLI / TAUX_MAXIMAL >= Reechantillonneur::PAS_MINIMAL,
              "a stream at the fallback rate must reach the highest rate too");
// The rate as given: a whole number in full, any other in the fewest digits that read back as
// it (the stream's default six would show 10000000.5 as 1e+07, the very limit it broke).
std::string ecrire_taux(double taux);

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
  // trace, written there or, for a platform whose traces wait, kept for the listener.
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
  // The held format's resampler could not be built: its packets fail without building one
  // again. Without it, a held format without a resampler is a start's forgetting caught halfway
  // by a packet's writes, and the next packet builds the resampler.
  std::atomic<bool> reechantillonneur_impossible{false};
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
  // On the listener's thread: writes the trace that a failed packet kept, if any.
  void _ecrire_trace_gardee() noexcept;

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
  // The first failed packet's trace, kept for the listener when the platform's traces wait;
  // the flag set once it is there.
  std::mutex verrou_trace_;
  std::string trace_gardee_ CAPTURE_GARDE_PAR(verrou_trace_);
  std::atomic<bool> trace_en_attente_{false};
  // Whether the stream's stop was the sleep's own, reported while the system slept or after
  // the wake but before this recorder handled it: the wake then restarts it, while a stop
  // reported awake (the user's, a refusal) keeps its own retry time.
  std::atomic<bool> arret_en_sommeil_{false};
};

// The listener's face of a recorder.
class Enregistreur {
 public:
  // `taux` in Hz, 16000 when not given; fails with ValeurInvalide unless from TAUX_MINIMAL to
  // TAUX_MAXIMAL, and as plateforme_par_defaut does. Loads nothing and starts nothing.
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
