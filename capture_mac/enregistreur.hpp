#pragma once
// The recorder that the assistant's listener uses like a plain sound-card recorder: each
// record(numframes) gives exactly numframes x 1 samples at the real-time pace, silence while
// nothing can be captured, and start attempts are retried on their own schedule.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bloc.hpp"
#include "coremedia.hpp"
#include "format_son.hpp"
#include "paquets.hpp"
#include "partage.hpp"
#include "reechantillonneur.hpp"
#include "seance.hpp"
#include "tampon.hpp"

namespace capture_mac {

// Display name of this sound source, for the assistant.
inline constexpr std::string_view NOM = "son du Mac";
// Seconds from the beginning of one start attempt to the earliest next one.
inline constexpr double REESSAI = 30.0;
inline constexpr std::string_view MESSAGE_AUTORISATION =
    "Je n'entends pas ton interlocuteur : macOS ne laisse pas encore Quorvel capter le son des "
    "autres applis. Ouvre R\u00e9glages Syst\u00e8me \u203a Confidentialit\u00e9 et "
    "s\u00e9curit\u00e9 \u203a Enregistrement de l'\u00e9cran et audio syst\u00e8me "
    "(\u00ab Enregistrement de l'\u00e9cran \u00bb avant macOS 15), active Quorvel, puis quitte "
    "et relance Quorvel.";
inline constexpr std::string_view MESSAGE_PANNE =
    "Je n'arrive pas \u00e0 capter le son du Mac pour le moment. Si \u00e7a dure, quitte et "
    "relance Quorvel.";
// After failures lasting more than this, the user is told that capture is failing.
inline constexpr double DUREE_PANNE = 60.0;
// ScreenCaptureKit's stop codes that the capture treats apart: capture not authorised, and
// capture stopped by the user from the system's menu.
inline constexpr std::int64_t REFUS = -3801;
inline constexpr std::int64_t ARRET_UTILISATEUR = -3817;
// Retry delay after a stop that the system reports for any other cause.
inline constexpr double REESSAI_APRES_ARRET = 5.0;
// A live stream that delivers nothing at all (no sound, no screen frame) for longer than this
// has frozen without a word: it is let go and started afresh.
inline constexpr double LIMITE_SILENCE_FLUX = 15.0;
// After restarts whose new stream again delivers nothing, the limit doubles up to this.
inline constexpr double LIMITE_SILENCE_MAXIMALE = 300.0;
// A stream held across a sleep is started afresh this long after the system's wake.
inline constexpr double RELANCE_APRES_REVEIL = 2.0;

// Process-wide status record, shared by every recorder.
struct EtatCapture {
  // The alert text to show (points at one of the two messages), or null when capture is fine.
  std::atomic<const char*> alerte{nullptr};
  // Whether the recording permission has been requested in this process.
  std::atomic<bool> demande_faite{false};
  // When the current run of failed start attempts began, or absent.
  Partage<std::optional<double>> echecs_depuis;
  // Monotonic time (horloge) of the system's last wake from sleep; -HUGE_VAL when none.
  std::atomic<double> reveil{-HUGE_VAL};
  // Set from the system's "will sleep" until its "has powered on": the stop the sleep causes
  // is expected.
  std::atomic<bool> en_sommeil{false};
};
extern EtatCapture _etat;

// The alert text for the user, or absent when capture is fine. Never waits.
std::optional<std::string_view> alerte();

class Noyau;

// Where the recorder's start and stop reach the system. The macOS binding provides the real
// one; tests provide their own.
class Plateforme {
 public:
  virtual ~Plateforme() = default;
  // One start attempt: stops any running stream first; returns with capture live (or, when
  // the system reported the new stream's stop before the start's answer, as that stop left
  // it), or fails (AutorisationRefusee when the permission is missing or refused).
  virtual void demarrer(Noyau& enregistreur) = 0;
  // Stops capture; never fails.
  virtual void arreter(Noyau& enregistreur) noexcept = 0;
  // When the stream held last delivered anything (sound or screen frame), on the horloge;
  // 0.0 when it has delivered nothing yet. Absent when the platform cannot tell, which keeps
  // the stall watchdog out of it. Listener's thread.
  virtual std::optional<double> derniere_livraison(const Noyau&) const noexcept {
    return std::nullopt;
  }
};
// The platform that recorders use unless told otherwise.
std::shared_ptr<Plateforme> plateforme_par_defaut();

// How record sleeps through silence, in seconds; the real sleep unless a test replaced it, so
// that silence can be paced against the replaced clock. nullptr puts the real sleep back.
// Returns the previous one.
using Sommeil = void (*)(double secondes);
Sommeil remplacer_sommeil(Sommeil sommeil);

// The recorder's state and operations. Shared, so that the stream's output object can hold a
// counted reference to it while a callback runs; always made by make_shared, so the binding
// can get that reference from the Noyau it is handed.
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
  void _demarrer() { plateforme_->demarrer(*this); }
  void _arreter() noexcept { plateforme_->arreter(*this); }
  // The system reports that the stream stopped: `code` and `texte` read from its error.
  void _arret(std::optional<std::int64_t> code, const std::string& texte) noexcept;
  // One audio packet, on the delivery queue; contains its own failures.
  void _recevoir(CMSampleBufferRef paquet) noexcept;
  // One packet already out of its platform: `trames` frames of `format_paquet`. The same
  // bookkeeping as _recevoir; a format that differs from the held one replaces it.
  void recevoir(std::span<const std::byte> octets, std::int64_t trames,
                const FormatSon& format_paquet) noexcept;

  // The fields. Written on one thread and read on another where atomic or in a Partage;
  // flux, sortie and file belong to the listener's thread.
  const double taux;
  Tampon tampon;
  std::shared_ptr<void> flux;
  std::shared_ptr<void> sortie;
  std::shared_ptr<void> file;
  std::atomic<bool> vivant{false};
  std::atomic<double> dernier_paquet{0.0};
  std::atomic<double> prochain_essai{0.0};
  Partage<std::optional<FormatSon>> format;
  Partage<std::shared_ptr<Reechantillonneur>> reechantillonneur;
  std::atomic<bool> erreur_notee{false};
  // When the current run of packets that reception could not handle began, NaN when none.
  // Only a handled packet ends it; a new start does not.
  std::atomic<double> paquets_en_echec_depuis{std::nan("")};
  std::atomic<const ModulesCoreMedia*> modules{nullptr};
  std::atomic<std::uint64_t> paquets{0};
  // Reception's buffers and block storage, reused from packet to packet; delivery queue only.
  ZonesReception zones_reception;
  // The output object whose stream reported its stop, marked by the binding before the stop
  // is handled, so that a stop reported before its start's answer wins over that start.
  std::atomic<const void*> arret_de{nullptr};
  // Whether the last stop reported since the current start attempt began was a refusal.
  std::atomic<bool> refus_signale{false};
  // When the stream held was committed, on the horloge: its first delivery is awaited from
  // then. Written by the binding at each start, read by the stall watchdog.
  std::atomic<double> debut_flux{0.0};
  // How long a live stream may deliver nothing before it is let go.
  std::atomic<double> limite_silence_flux{LIMITE_SILENCE_FLUX};

 private:
  // In record, before the live-or-silence decision: restarts the stream after a wake, and
  // lets go of a live stream that has delivered nothing for longer than the current limit.
  void _surveiller(double maintenant);
  // Takes the live block, in pieces when it is longer than the queue keeps.
  Trames _prendre(std::size_t n, double duree);
  // Sleeps until the silent block of `duree` seconds is due.
  void _silence(double duree);
  // A packet failed: the run of failed packets begins, or raises the lasting-failure alert
  // once it has lasted more than DUREE_PANNE.
  void _paquet_en_echec() noexcept;
  // A packet was handled after failed ones: ends their run and the alert that it raised.
  void _fin_paquets_en_echec() noexcept;
  // A packet reached the queue: its time, its count, the end of a failure run.
  void _paquet_traite() noexcept;
  // A packet failed: the failure run, and the first failure's trace.
  void _paquet_rate() noexcept;

  std::shared_ptr<Plateforme> plateforme_;
  // When the next block of silence begins; listener's thread only, atomic for the tests that
  // hand a recorder from one thread to another.
  std::atomic<double> cadence_silence_{-HUGE_VAL};
  // What limite_silence_flux is multiplied by: doubled at each stall, 1 again once a stream
  // delivers. Listener's thread, atomic for the same reason.
  std::atomic<double> facteur_silence_{1.0};
  // The last wake handled (or already past when this recorder was made). Same thread.
  std::atomic<double> reveil_traite_{-HUGE_VAL};
  // Whether the stream's stop was reported during a sleep: the wake then restarts it, while a
  // stop reported awake (the user's, a refusal) keeps its own retry time.
  std::atomic<bool> arret_en_sommeil_{false};
};

// The listener's face of a recorder.
class Enregistreur {
 public:
  // `taux` in Hz, 16000 when not given; fails with ValeurInvalide unless finite and positive.
  // Loads nothing and starts nothing.
  explicit Enregistreur(double taux = 16000.0);
  Enregistreur(double taux, std::shared_ptr<Plateforme> plateforme);
  Enregistreur(const Enregistreur&) = delete;
  Enregistreur& operator=(const Enregistreur&) = delete;
  // Stops a stream still held, so that nothing keeps capturing for a recorder that is gone.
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

  Noyau& noyau() const { return *noyau_; }
  const std::shared_ptr<Noyau>& partage() const { return noyau_; }

 private:
  std::shared_ptr<Noyau> noyau_;
};

}  // namespace capture_mac
