#include "capture_mac/pulse/seance.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "capture_mac/arithmetique.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/pulse/bibliotheque.hpp"
#include "capture_mac/pulse/boucle.hpp"

namespace capture_mac::pulse {

namespace {

// The latency asked of the monitor. The server sends each piece that the output renders at
// once, and the output renders at the lowest latency that its players and its monitor's streams
// ask for: 50 ms keeps capture from making it render, and wake this process, more often than its
// players do, for a block at most 50 ms later than the output plays its last sound.
constexpr double FRAGMENT = 0.050;
// How often, at most, the loop's thread looks at the server while the session awaits nothing
// (beside a player in a call the output renders every 12 ms or so): what came meanwhile is
// taken at once. While the listener waits for a block, the thread sleeps until the block
// should be whole instead: one look a block, for a process that wakes about 20 times a second
// with the listener's own ten, where it woke 89.
constexpr double ESPACEMENT = 0.045;
// What the server may hold for the stream, and what the session still hands on after a stall:
// sound older than this is stale, and the listener had silence in its place.
constexpr double RETENUE = 0.25;
// An output suspended this long under a live capture is said once.
constexpr double VEILLE = 2.0;
// How long the server may go without a default output before the capture counts as stopped:
// pipewire-pulse names none for a moment when the output heard goes and another takes its
// place.
constexpr double SANS_SORTIE = 0.5;

// What capture needs of an output: where to listen, and in which layout.
struct Sortie {
  std::string nom;
  std::uint32_t indice = PA_INVALID_INDEX;
  std::string moniteur;
  std::uint32_t indice_moniteur = PA_INVALID_INDEX;
  pa_channel_map carte{};
  bool en_veille = false;
};

// May throw std::bad_alloc.
Sortie sortie_de(const pa_sink_info& i) {
  Sortie s;
  s.nom = i.name ? i.name : "";
  s.indice = i.index;
  s.moniteur = i.monitor_source_name ? i.monitor_source_name : "";
  s.indice_moniteur = i.monitor_source;
  s.carte = i.channel_map;
  s.en_veille = i.state == PA_SINK_SUSPENDED;
  return s;
}

// A line for standard error, written by a short-lived thread: never under the loop's lock.
void annoncer_veille(const std::string& sortie) noexcept {
  try {
    std::thread([texte = "Capture du son de l'ordinateur : la sortie « " + sortie +
                         " » reste en veille, ce qu'elle joue n'est pas entendu\n"] {
      std::fputs(texte.c_str(), stderr);
      std::fflush(stderr);
    }).detach();
  } catch (...) {
    // No thread for a diagnostic: it goes unsaid.
  }
}

pa_usec_t microsecondes(double secondes) {
  return static_cast<pa_usec_t>(borne_attente(secondes) * 1e6);
}

}  // namespace

// Everything the main loop's callbacks touch. The callbacks run with the loop's lock held, and
// every field but the atomics is read and written only under that lock.
struct ConnexionPulse::Etat {
  Etat(const Pulse& bibliotheque, std::shared_ptr<Recepteur> r, double taux)
      : pa(bibliotheque), recepteur(std::move(r)), format{taux, 1, 32, true, true} {}
  ~Etat();

  const Pulse& pa;
  std::shared_ptr<Recepteur> recepteur;
  // The stream's: the output's own channels and layout, which the recorder mixes down itself
  // (servers mix differently: PulseAudio takes the mean, PipeWire is 3 dB louder).
  FormatSon format;
  pa_channel_map carte{};
  std::unique_ptr<Boucle> boucle;
  pa_context* contexte = nullptr;
  pa_stream* flux = nullptr;
  bool boucle_lancee = false;
  bool expire = false;         // the current wait's timer fired
  bool vivant = false;         // the start completed
  bool ferme = false;          // destruction began: no more calls to the receiver
  bool arret_signale = false;  // the stop's report was started
  std::atomic<double> derniere{0.0};
  std::atomic<std::int64_t> flux_ouverts{0};

  // Following the default output, which pipewire-pulse does not move a stream to. What this
  // connection is told of the default may also lag behind the server's policy, which then moves
  // the stream itself: where the server puts it is followed too.
  Sortie suivie;                           // the output heard
  std::string defaut_vu;                   // the default output's name at the last look
  std::uint32_t place = PA_INVALID_INDEX;  // the source the session itself put the stream on
  bool deplacement = false;                // a move the session asked for is under way
  bool examen_relaye = false;              // the look goes on with the moved stream's output
  bool examen = false;                     // a look at the default output is under way
  bool a_revoir = false;                   // something changed since that look began
  // What the look under way asks of the output it describes.
  enum class Visee {
    defaut,      // the default output changed: capture goes there
    serveur,     // the server moved the stream onto this output's monitor: capture stays
    rafraichir,  // the output heard, described again (its sleep, its going)
  } visee = Visee::rafraichir;
  pa_usec_t veille_depuis = 0;  // when the output heard was first seen suspended; 0: it is not
  bool veille_dite = false;
  // When the server was first seen without a default output; 0: it has one.
  pa_usec_t sans_sortie_depuis = 0;
  // Frames the stream may still hand on: the time elapsed, in frames, less what went, at most
  // RETENUE's worth. What comes beyond, after a stall, is dropped.
  double credit = 0.0;
  pa_usec_t credit_a = 0;
  // The stop's report, on a thread of its own: started under the loop's lock by a callback,
  // joined by destruction once the loop's thread is.
  std::thread rapporteur;
  std::atomic<std::thread::id> fil_rapporteur{};
  std::mutex verrou_rapport;
  bool rapport_clos = false;  // behind verrou_rapport: destruction began, nothing more to report

  std::string texte_erreur() const { return pa.pa_strerror(pa.pa_context_errno(contexte)); }
  // The failure of `quoi`, with the library's text, and its time-out.
  ErreurExecution impossible(const char* quoi) const {
    return ErreurExecution(std::string("PulseAudio : ") + quoi + " impossible (" + texte_erreur() +
                           ")");
  }
  static DelaiDepasse sans_reponse(const char* quoi) {
    return DelaiDepasse(std::string("PulseAudio ne répond pas (") + quoi + ")");
  }
  // The failure of `quoi`: a refusal when the server denied access, else as `impossible`.
  [[noreturn]] void echouer(const char* quoi) const {
    if (pa.pa_context_errno(contexte) == PA_ERR_ACCESS) {
      throw AutorisationRefusee(impossible(quoi).what());
    }
    throw impossible(quoi);
  }
  // Under the lock, from a callback: starts the stop's report, once.
  // `code`: the library's error for the stop, or when negative the context's last one.
  void signaler_arret(int code = -1) noexcept;
  // On the report's thread: the receiver hears of the stop, unless destruction began.
  void rapporter_arret(int code) noexcept;
  // Under the lock: waits until `fini` holds or `limite` seconds pass; true when `fini` holds.
  template <class Fini>
  bool attendre(double limite, Fini fini);

  // Under the lock, once a request was sent (`envoye`: the call accepted it): waits for the
  // state `lire` gives to reach `pret`. Fails with the library's text when the state goes bad,
  // with DelaiDepasse when `limite` seconds pass first.
  template <class Lire, class EtatPa>
  void conclure(bool envoye, double limite, Lire lire, int (*bon)(EtatPa), EtatPa pret,
                const char* quoi);
  // Under the lock, for a request whose callback ends with a signal of the loop: waits until
  // `op` is no longer running, at most `limite` seconds, and lets it go. A request still
  // running is cancelled first, so that its callback, which writes into the caller's frame,
  // never runs late. Fails as `conclure` does, and when the request did not complete.
  void attendre_requete(pa_operation* op, double limite, const char* quoi);

  // Under the lock, on the loop's thread: what the session awaits, as the loop's wake rule
  // reads it: an answer from the server (seconds below 0), else what its listener lacks.
  static AttenteLecteur attente(void* u) noexcept;
  static void sur_etat_contexte(pa_context*, void* u) noexcept;
  static void sur_etat_flux(pa_stream*, void* u) noexcept;
  static void sur_lecture(pa_stream*, std::size_t, void* u) noexcept;
  static void sur_reveil(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) noexcept;

  // Under the lock: a new record stream on the monitor of `s`, in its layout, in place of the
  // current one. The connection's result; -1 without a stream.
  int brancher(const Sortie& s);
  void lacher_flux() noexcept;
  // Under the lock: asks the server for its default output, once at a time.
  void reexaminer() noexcept;
  void fin_examen() noexcept;
  // Under the lock: asks for the description of an output, for the look under way, aimed as
  // `v`; false when the request could not be sent.
  bool decrire_sortie(const char* nom, Visee v) noexcept;
  // Under the lock: the server moved the stream elsewhere than the session put it.
  bool deplace_par_serveur() const noexcept;
  // Under the lock: capture hears `s` from now on, as the look under way aimed.
  void suivre(Sortie s) noexcept;
  void surveiller_veille(const Sortie& s) noexcept;
  // Under the lock: the server has no default output, or none that it knows. A stop once that
  // has lasted SANS_SORTIE; until then, another look when it has.
  void sans_sortie() noexcept;
  static void sur_changement(pa_context*, pa_subscription_event_type_t t, std::uint32_t indice,
                             void* u) noexcept;
  static void sur_serveur_suivi(pa_context*, const pa_server_info* i, void* u) noexcept;
  static void sur_sortie_suivie(pa_context*, const pa_sink_info* i, int fin, void* u) noexcept;
  static void sur_source_placee(pa_context*, const pa_source_info* i, int fin, void* u) noexcept;
  static void sur_flux_deplace(pa_stream*, void* u) noexcept;
  static void sur_deplacement(pa_context*, int reussi, void* u) noexcept;
  // A timer's end: the default output is looked at again (a suspended output, no default).
  static void sur_relecture(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                            void* u) noexcept;
};

namespace {

// The main loop's lock for one scope.
class Verrou {
 public:
  explicit Verrou(ConnexionPulse::Etat& e) : e_(e) { e_.boucle->verrouiller(); }
  ~Verrou() { e_.boucle->deverrouiller(); }
  Verrou(const Verrou&) = delete;
  Verrou& operator=(const Verrou&) = delete;

 private:
  ConnexionPulse::Etat& e_;
};

}  // namespace

CauseArret cause_arret(int code) noexcept {
  return code == PA_ERR_ACCESS ? CauseArret::refus : CauseArret::autre;
}

void ConnexionPulse::Etat::signaler_arret(int code) noexcept {
  if (ferme || arret_signale) return;
  arret_signale = true;
  if (code < 0) code = pa.pa_context_errno(contexte);
  // The receiver writes its line to standard error: never under the loop's lock, which the
  // listener's thread takes to stop the session.
  try {
    rapporteur = std::thread([this, code] { rapporter_arret(code); });
  } catch (...) {
    // No thread for it: the stream delivers nothing more, and the recorder's watchdog lets it
    // go as a stalled one.
  }
}

void ConnexionPulse::Etat::rapporter_arret(int code) noexcept {
  fil_rapporteur.store(std::this_thread::get_id());
  std::string texte;
  try {
    texte = pa.pa_strerror(code);
  } catch (...) {
    // Out of memory for a short text: the code still says what happened.
  }
  {
    std::lock_guard<std::mutex> garde(verrou_rapport);
    if (rapport_clos) return;
  }
  // Destruction waits for this call by joining this thread.
  recepteur->arret(cause_arret(code), code, texte);
}

template <class Fini>
bool ConnexionPulse::Etat::attendre(double limite, Fini fini) {
  if (fini()) return true;
  expire = false;
  // A timer on the loop itself wakes the wait: a server that stopped answering cannot hold it.
  pa_time_event* minuterie = pa.pa_context_rttime_new(
      contexte, pa.pa_rtclock_now() + microsecondes(limite), &Etat::sur_reveil, this);
  if (!minuterie) throw ErreurExecution("PulseAudio : minuterie impossible");
  while (!fini() && !expire) boucle->attendre();
  boucle->api()->time_free(minuterie);
  return fini();
}

template <class Lire, class EtatPa>
void ConnexionPulse::Etat::conclure(bool envoye, double limite, Lire lire, int (*bon)(EtatPa),
                                    EtatPa pret, const char* quoi) {
  if (!envoye || !bon(lire())) echouer(quoi);
  const bool fini = attendre(limite, [&] {
    const auto s = lire();
    return s == pret || !bon(s);
  });
  if (!fini) throw sans_reponse(quoi);
  if (lire() != pret) echouer(quoi);
}

void ConnexionPulse::Etat::attendre_requete(pa_operation* op, double limite, const char* quoi) {
  if (!op) throw impossible(quoi);
  const bool fini =
      attendre(limite, [&] { return pa.pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const bool faite = pa.pa_operation_get_state(op) == PA_OPERATION_DONE;
  if (!fini) pa.pa_operation_cancel(op);
  pa.pa_operation_unref(op);
  if (!fini) throw sans_reponse(quoi);
  if (!faite) echouer(quoi);
}

AttenteLecteur ConnexionPulse::Etat::attente(void* u) noexcept {
  const auto* e = static_cast<const Etat*>(u);
  if (!e->vivant || e->ferme || e->examen || e->deplacement || !e->flux ||
      e->pa.pa_stream_get_state(e->flux) != PA_STREAM_READY) {
    return {-1.0, 0};
  }
  return e->recepteur ? e->recepteur->attente_lecteur() : AttenteLecteur{};
}

void ConnexionPulse::Etat::sur_etat_contexte(pa_context* c, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (e->vivant && !PA_CONTEXT_IS_GOOD(e->pa.pa_context_get_state(c))) e->signaler_arret();
  e->boucle->signaler();
}

void ConnexionPulse::Etat::sur_etat_flux(pa_stream* f, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (e->vivant && f == e->flux && !PA_STREAM_IS_GOOD(e->pa.pa_stream_get_state(f))) {
    e->signaler_arret();
  }
  e->boucle->signaler();
}

void ConnexionPulse::Etat::sur_reveil(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                      void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  e->expire = true;
  e->boucle->signaler();
}

void ConnexionPulse::Etat::sur_lecture(pa_stream* f, std::size_t, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  const std::size_t trame = sizeof(float) * static_cast<std::size_t>(e->format.canaux);
  // The stream's own time, not the recorder's clock: what it may deliver is what wall time
  // gave it.
  const pa_usec_t maintenant = e->pa.pa_rtclock_now();
  if (maintenant > e->credit_a) {
    e->credit =
        std::min(e->credit + static_cast<double>(maintenant - e->credit_a) * 1e-6 * e->format.taux,
                 RETENUE * e->format.taux);
  }
  e->credit_a = maintenant;
  for (;;) {
    const void* donnees = nullptr;
    std::size_t taille = 0;
    if (e->pa.pa_stream_peek(f, &donnees, &taille) < 0 || taille == 0) return;
    // A hole (no data, a size) is skipped: the recorder's pace fills gaps.
    if (donnees && !e->ferme) {
      const std::size_t trames = taille / trame;
      // After a stall the server hands over its backlog at once: its oldest part goes.
      const auto gardees = std::min(trames, static_cast<std::size_t>(std::max(e->credit, 0.0)));
      e->credit -= static_cast<double>(gardees);
      if (gardees) {
        e->derniere.store(horloge::maintenant(), std::memory_order_relaxed);
        e->recepteur->recevoir(std::span<const std::byte>(static_cast<const std::byte*>(donnees) +
                                                              (trames - gardees) * trame,
                                                          gardees * trame),
                               static_cast<std::int64_t>(gardees), e->format);
      }
    }
    e->pa.pa_stream_drop(f);
  }
}

int ConnexionPulse::Etat::brancher(const Sortie& s) {
  lacher_flux();
  const pa_sample_spec echantillons{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(format.taux),
                                    s.carte.channels};
  flux = pa.pa_stream_new(contexte, "capture", &echantillons, &s.carte);
  if (!flux) return -1;
  flux_ouverts.fetch_add(1, std::memory_order_relaxed);
  format.canaux = s.carte.channels;
  carte = s.carte;
  place = s.indice_moniteur;
  deplacement = false;
  if (credit_a == 0) {
    // A fresh stream starts with its whole allowance: what the server sends ahead of the wall
    // clock at first (an output renders ahead) or in a burst later is no stall's backlog. After
    // a stall the allowance is what bounds the backlog, at RETENUE's worth.
    credit_a = pa.pa_rtclock_now();
    credit = RETENUE * format.taux;
  }
  pa.pa_stream_set_state_callback(flux, &Etat::sur_etat_flux, this);
  pa.pa_stream_set_read_callback(flux, &Etat::sur_lecture, this);
  pa.pa_stream_set_moved_callback(flux, &Etat::sur_flux_deplace, this);
  const auto octets = [&](double secondes) {
    return static_cast<std::uint32_t>(std::lround(format.taux * secondes)) *
           static_cast<std::uint32_t>(sizeof(float) * s.carte.channels);
  };
  pa_buffer_attr attributs{};
  attributs.maxlength = octets(RETENUE);
  attributs.tlength = static_cast<std::uint32_t>(-1);
  attributs.prebuf = static_cast<std::uint32_t>(-1);
  attributs.minreq = static_cast<std::uint32_t>(-1);
  attributs.fragsize = octets(FRAGMENT);
  // By name, not as the default's monitor: the session itself follows the default output.
  return pa.pa_stream_connect_record(flux, s.moniteur.c_str(), &attributs,
                                     PA_STREAM_ADJUST_LATENCY);
}

void ConnexionPulse::Etat::lacher_flux() noexcept {
  if (!flux) return;
  pa.pa_stream_set_read_callback(flux, nullptr, nullptr);
  pa.pa_stream_set_state_callback(flux, nullptr, nullptr);
  pa.pa_stream_set_moved_callback(flux, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa.pa_stream_get_state(flux))) pa.pa_stream_disconnect(flux);
  pa.pa_stream_unref(flux);
  flux = nullptr;
}

void ConnexionPulse::Etat::sur_changement(pa_context*, pa_subscription_event_type_t t,
                                          std::uint32_t indice, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  const unsigned genre = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const bool suivie =
      (genre == PA_SUBSCRIPTION_EVENT_SINK && indice == e->suivie.indice) ||
      (genre == PA_SUBSCRIPTION_EVENT_SOURCE && indice == e->suivie.indice_moniteur);
  // The server's change is the default's; the output heard may go, or sleep.
  if (genre == PA_SUBSCRIPTION_EVENT_SERVER || suivie) e->reexaminer();
}

void ConnexionPulse::Etat::reexaminer() noexcept {
  if (ferme) return;
  // Changes during a look, or before the start completed, are looked at once it is over.
  if (examen || !vivant) {
    a_revoir = true;
    return;
  }
  a_revoir = false;
  pa_operation* op = pa.pa_context_get_server_info(contexte, &Etat::sur_serveur_suivi, this);
  if (!op) return;
  examen = true;
  pa.pa_operation_unref(op);
}

void ConnexionPulse::Etat::fin_examen() noexcept {
  examen = false;
  if (a_revoir) reexaminer();
}

void ConnexionPulse::Etat::sur_serveur_suivi(pa_context*, const pa_server_info* i,
                                             void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (!i || e->ferme) {
    e->fin_examen();
    return;
  }
  // Without a default output there is nothing to follow, and nothing to hear: PulseAudio ends
  // the stream, pipewire-pulse keeps it linked to nothing, delivering nothing and saying
  // nothing. The stop is reported either way, once.
  if (!i->default_sink_name || !*i->default_sink_name) {
    e->sans_sortie();
    e->fin_examen();
    return;
  }
  bool envoye = false;
  try {
    if (e->defaut_vu != i->default_sink_name) {
      e->defaut_vu = i->default_sink_name;
      envoye = e->decrire_sortie(i->default_sink_name, Visee::defaut);
    } else if (e->deplace_par_serveur()) {
      // The server knows better than what it tells this connection: pipewire-pulse may go on
      // naming the old default to it while its policy moved every stream to the new one.
      pa_operation* op = e->pa.pa_context_get_source_info_by_index(
          e->contexte, e->pa.pa_stream_get_device_index(e->flux), &Etat::sur_source_placee, u);
      if (op) e->pa.pa_operation_unref(op);
      envoye = op != nullptr;
    } else {
      envoye = e->decrire_sortie(
          e->suivie.nom.empty() ? i->default_sink_name : e->suivie.nom.c_str(), Visee::rafraichir);
    }
  } catch (...) {
    // Out of memory for a name: capture stays where it is.
  }
  if (!envoye) e->fin_examen();
}

bool ConnexionPulse::Etat::decrire_sortie(const char* nom, Visee v) noexcept {
  visee = v;
  pa_operation* op =
      pa.pa_context_get_sink_info_by_name(contexte, nom, &Etat::sur_sortie_suivie, this);
  if (op) pa.pa_operation_unref(op);
  return op != nullptr;
}

bool ConnexionPulse::Etat::deplace_par_serveur() const noexcept {
  if (!flux || deplacement || pa.pa_stream_get_state(flux) != PA_STREAM_READY) return false;
  const std::uint32_t ici = pa.pa_stream_get_device_index(flux);
  return ici != PA_INVALID_INDEX && ici != place;
}

void ConnexionPulse::Etat::sur_source_placee(pa_context* c, const pa_source_info* i, int fin,
                                             void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (fin == 0 && i && !e->ferme) {
    if (i->monitor_of_sink == PA_INVALID_INDEX) {
      // Moved onto a source that is no output's monitor, by someone who meant it: it stays
      // there.
      e->place = i->index;
    } else {
      e->visee = Visee::serveur;
      pa_operation* op = e->pa.pa_context_get_sink_info_by_index(c, i->monitor_of_sink,
                                                                 &Etat::sur_sortie_suivie, u);
      if (op) {
        e->pa.pa_operation_unref(op);
        e->examen_relaye = true;
      }
    }
    return;
  }
  if (fin != 0) {
    if (e->examen_relaye) {
      e->examen_relaye = false;
      return;  // the output's description ends the look
    }
    e->fin_examen();
  }
}

void ConnexionPulse::Etat::sur_sortie_suivie(pa_context*, const pa_sink_info* i, int fin,
                                             void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (fin < 0 && !e->ferme) {
    // The output heard went: the default, as this connection knows it, is heard instead.
    if (e->visee == Visee::rafraichir && e->suivie.nom != e->defaut_vu &&
        e->decrire_sortie(e->defaut_vu.c_str(), Visee::defaut)) {
      return;
    }
    // The default output named does not exist: pipewire-pulse names "@DEFAULT_SINK@" once
    // its last output is gone.
    e->sans_sortie();
  }
  if (fin != 0) {
    e->fin_examen();
    return;
  }
  if (!i || e->ferme) return;
  try {
    e->suivre(sortie_de(*i));
  } catch (...) {
    // Out of memory for a name: capture stays where it is.
  }
}

void ConnexionPulse::Etat::suivre(Sortie s) noexcept {
  sans_sortie_depuis = 0;
  if (!flux) return;
  const bool autre_carte = !pa.pa_channel_map_equal(&s.carte, &carte);
  if (visee == Visee::rafraichir) {
    // The output heard, unmoved: its sleep is what may have changed.
  } else if (autre_carte ||
             (visee == Visee::defaut && pa.pa_stream_get_state(flux) != PA_STREAM_READY)) {
    // Another layout: a new stream in it, so that the server mixes nothing down. A stream not
    // ready yet was aimed at an output that is no longer the default.
    if (brancher(s) < 0) signaler_arret();
  } else if (visee == Visee::serveur) {
    place = pa.pa_stream_get_device_index(flux);
  } else if (pa.pa_stream_get_device_index(flux) != s.indice_moniteur) {
    pa_operation* op = pa.pa_context_move_source_output_by_index(
        contexte, pa.pa_stream_get_index(flux), s.indice_moniteur, &Etat::sur_deplacement, this);
    if (op) {
      pa.pa_operation_unref(op);
      place = s.indice_moniteur;
      deplacement = true;
    } else if (brancher(s) < 0) {
      signaler_arret();
    }
  } else {
    place = s.indice_moniteur;  // the server moved it there already
  }
  surveiller_veille(s);
  suivie = std::move(s);
}

void ConnexionPulse::Etat::sur_deplacement(pa_context*, int reussi, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  e->deplacement = false;
  // A server that would not move the stream gets a new one on the output.
  if (!reussi && !e->ferme && e->brancher(e->suivie) < 0) e->signaler_arret();
}

void ConnexionPulse::Etat::sur_flux_deplace(pa_stream* f, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (f == e->flux) e->reexaminer();
}

void ConnexionPulse::Etat::surveiller_veille(const Sortie& s) noexcept {
  if (!s.en_veille) {
    veille_depuis = 0;
    veille_dite = false;
    return;
  }
  const pa_usec_t maintenant = pa.pa_rtclock_now();
  if (veille_depuis == 0 || s.indice != suivie.indice) {
    veille_depuis = maintenant;
    veille_dite = false;
    // Looked at again once it has lasted: an output that wakes says so by an event first.
    pa.pa_context_rttime_new(contexte, maintenant + microsecondes(VEILLE), &Etat::sur_relecture,
                             this);
  } else if (!veille_dite && maintenant - veille_depuis >= microsecondes(VEILLE)) {
    veille_dite = true;
    annoncer_veille(s.nom);
  }
}

void ConnexionPulse::Etat::sans_sortie() noexcept {
  const pa_usec_t maintenant = pa.pa_rtclock_now();
  if (sans_sortie_depuis == 0) {
    sans_sortie_depuis = maintenant;
    if (pa.pa_context_rttime_new(contexte, maintenant + microsecondes(SANS_SORTIE),
                                 &Etat::sur_relecture, this)) {
      return;
    }
    // No timer to look again: the stop is reported now.
  } else if (maintenant - sans_sortie_depuis < microsecondes(SANS_SORTIE)) {
    return;  // the look under way comes back once it has lasted
  }
  signaler_arret(PA_ERR_NOENTITY);
}

void ConnexionPulse::Etat::sur_relecture(pa_mainloop_api* api, pa_time_event* minuterie,
                                         const struct timeval*, void* u) noexcept {
  api->time_free(minuterie);
  static_cast<Etat*>(u)->reexaminer();
}

ConnexionPulse::Etat::~Etat() {
  if (boucle_lancee) {
    {
      std::lock_guard<std::mutex> garde(verrou_rapport);
      rapport_clos = true;
    }
    {
      Verrou garde(*this);
      ferme = true;
      if (flux) {
        pa.pa_stream_set_read_callback(flux, nullptr, nullptr);
        pa.pa_stream_set_state_callback(flux, nullptr, nullptr);
        pa.pa_stream_set_moved_callback(flux, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa.pa_stream_get_state(flux))) pa.pa_stream_disconnect(flux);
      }
      if (contexte) {
        pa.pa_context_set_state_callback(contexte, nullptr, nullptr);
        pa.pa_context_disconnect(contexte);
      }
    }
    // Joins the loop's thread: no callback runs after this, and no report starts.
    boucle->arreter();
    // A report under way ends its call to the receiver; one that had not begun makes none.
    if (rapporteur.joinable()) rapporteur.join();
  }
  if (flux) pa.pa_stream_unref(flux);
  if (contexte) pa.pa_context_unref(contexte);
}

namespace {

// A new session's state, its loop started and its context connected to `serveur` (the
// default one when empty), or a failure within the connection's limit.
std::shared_ptr<ConnexionPulse::Etat> connecter(std::shared_ptr<Recepteur> recepteur, double taux,
                                                const Limites& limites,
                                                const std::string& serveur) {
  const Pulse& pa = charger();
  auto etat = std::make_shared<ConnexionPulse::Etat>(pa, std::move(recepteur), taux);
  ConnexionPulse::Etat& e = *etat;

  e.boucle = std::make_unique<Boucle>(pa);
  e.contexte = pa.pa_context_new(e.boucle->api(), "quorvel");
  if (!e.contexte) throw ErreurExecution("PulseAudio : contexte impossible");
  pa.pa_context_set_state_callback(e.contexte, &ConnexionPulse::Etat::sur_etat_contexte, &e);
  e.boucle->demarrer();
  e.boucle_lancee = true;

  Verrou garde(e);
  // A failure may be reported inside the call itself, through the state callback.
  const int connexion = pa.pa_context_connect(
      e.contexte, serveur.empty() ? nullptr : serveur.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
  e.conclure(
      connexion >= 0, limites.connexion, [&] { return pa.pa_context_get_state(e.contexte); },
      &PA_CONTEXT_IS_GOOD, PA_CONTEXT_READY, "connexion");
  return etat;
}

// What the requests of `decrire` fill in, under the loop's lock.
struct Reponses {
  ConnexionPulse::Etat* etat;
  Serveur serveur;
  Sortie sortie;
  bool sortie_connue = false;
  bool refusee = false;  // the server answered the output's request with an error
};

void sur_serveur(pa_context*, const pa_server_info* i, void* u) noexcept {
  auto* r = static_cast<Reponses*>(u);
  try {
    if (i) {
      r->serveur.nom = i->server_name ? i->server_name : "";
      r->serveur.version = i->server_version ? i->server_version : "";
      r->serveur.sortie = i->default_sink_name ? i->default_sink_name : "";
    }
  } catch (...) {
    // Out of memory for a name: the report goes without it.
  }
  r->etat->boucle->signaler();
}

void sur_sortie(pa_context*, const pa_sink_info* i, int fin, void* u) noexcept {
  auto* r = static_cast<Reponses*>(u);
  if (fin < 0) r->refusee = true;
  if (i && fin == 0) {
    r->sortie_connue = true;
    try {
      r->sortie = sortie_de(*i);
      r->serveur.moniteur = r->sortie.moniteur;
    } catch (...) {
      // As above.
    }
  }
  r->etat->boucle->signaler();
}

// Under the lock: the server's description and its default output's. Without a default
// output, fails when `exiger` says, else asks for the default by its alias, which the server
// refuses with its own words.
Reponses decrire(ConnexionPulse::Etat& e, double limite, bool exiger) {
  const Pulse& pa = e.pa;
  Reponses r{&e, {}, {}, false, false};
  e.attendre_requete(pa.pa_context_get_server_info(e.contexte, &sur_serveur, &r), limite,
                     "description du serveur");
  if (r.serveur.sortie.empty() && exiger) {
    throw ErreurExecution("PulseAudio : le serveur « " + r.serveur.nom +
                          " » n'a pas de sortie par défaut");
  }
  const std::string nom = r.serveur.sortie.empty() ? "@DEFAULT_SINK@" : r.serveur.sortie;
  e.attendre_requete(pa.pa_context_get_sink_info_by_name(e.contexte, nom.c_str(), &sur_sortie, &r),
                     limite, "description de la sortie par défaut");
  return r;
}

}  // namespace

Serveur ConnexionPulse::interroger(const Limites& limites, const std::string& serveur) {
  const std::shared_ptr<Etat> etat = connecter(nullptr, 16000.0, limites, serveur);
  Etat& e = *etat;
  Reponses r;
  {
    Verrou garde(e);
    r = decrire(e, limites.connexion, true);
  }
  if (!r.sortie_connue || r.serveur.moniteur.empty()) {
    throw ErreurExecution("PulseAudio : la sortie par défaut « " + r.serveur.sortie +
                          " » n'a pas de moniteur à écouter");
  }
  return std::move(r.serveur);
}

std::unique_ptr<ConnexionPulse> ConnexionPulse::ouvrir(double taux,
                                                       std::shared_ptr<Recepteur> recepteur,
                                                       const Limites& limites,
                                                       const std::string& serveur) {
  if (!(taux >= 1.0 && taux <= PA_RATE_MAX) || std::floor(taux) != taux) {
    throw ValeurInvalide("PulseAudio : taux hors limites (" + std::to_string(taux) + ")");
  }
  if (!recepteur) throw ValeurInvalide("PulseAudio : pas de récepteur");
  std::shared_ptr<Etat> etat = connecter(std::move(recepteur), taux, limites, serveur);
  Etat& e = *etat;
  const Pulse& pa = e.pa;

  {
    Verrou garde(e);
    // Changes from here on are looked at once the start completed.
    pa.pa_context_set_subscribe_callback(e.contexte, &Etat::sur_changement, &e);
    pa_operation* abonnement = pa.pa_context_subscribe(
        e.contexte,
        static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        nullptr, nullptr);
    if (abonnement) pa.pa_operation_unref(abonnement);
    Reponses r = decrire(e, limites.connexion, false);
    if (r.refusee || !r.sortie_connue) throw e.impossible("description de la sortie par défaut");
    const int capture = e.brancher(r.sortie);
    if (!e.flux) {
      throw ErreurExecution("PulseAudio : flux impossible (" + e.texte_erreur() + ")");
    }
    e.conclure(
        capture >= 0, limites.flux, [&] { return pa.pa_stream_get_state(e.flux); },
        &PA_STREAM_IS_GOOD, PA_STREAM_READY, "capture");
    e.derniere.store(horloge::maintenant(), std::memory_order_relaxed);
    e.vivant = true;
    e.boucle->espacer(ESPACEMENT, &Etat::attente, &e);
    e.surveiller_veille(r.sortie);
    e.defaut_vu = r.serveur.sortie;
    e.suivie = std::move(r.sortie);
    if (e.a_revoir) e.reexaminer();
  }
  return std::unique_ptr<ConnexionPulse>(new ConnexionPulse(std::move(etat)));
}

ConnexionPulse::~ConnexionPulse() {
  if (!etat_) return;
  const bool dans_boucle = etat_->boucle->dans_fil();
  if (dans_boucle || etat_->fil_rapporteur.load() == std::this_thread::get_id()) {
    // Inside a callback, with the loop's lock held, or inside the stop's report: neither
    // thread can join itself. Nothing more reaches the receiver; another thread stops the
    // session once the call returns.
    if (dans_boucle) etat_->ferme = true;
    std::thread([etat = std::move(etat_)]() mutable { etat.reset(); }).detach();
    return;
  }
  etat_.reset();
}

double ConnexionPulse::derniere_livraison() const noexcept {
  return etat_->derniere.load(std::memory_order_relaxed);
}

std::int64_t ConnexionPulse::flux_ouverts() const noexcept {
  return etat_->flux_ouverts.load(std::memory_order_relaxed);
}

}  // namespace capture_mac::pulse
