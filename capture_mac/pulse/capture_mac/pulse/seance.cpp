#include "capture_mac/pulse/seance.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "capture_mac/arithmetique.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/pulse/bibliotheque.hpp"

namespace capture_mac::pulse {

namespace {

constexpr const char* SOURCE = "@DEFAULT_MONITOR@";
// About 20 ms a packet: short enough for the recorder's blocks, long enough to keep the
// server's wake-ups few.
constexpr double FRAGMENT = 0.020;

pa_usec_t microsecondes(double secondes) {
  return static_cast<pa_usec_t>(borne_attente(secondes) * 1e6);
}

}  // namespace

// Everything the main loop's callbacks touch. The callbacks run with the loop's lock held, and
// every field but `derniere` is read and written only under that lock.
struct ConnexionPulse::Etat {
  Etat(const Pulse& bibliotheque, std::shared_ptr<Recepteur> r, double taux)
      : pa(bibliotheque), recepteur(std::move(r)), format{taux, 1, 32, true, true} {}
  ~Etat();

  const Pulse& pa;
  std::shared_ptr<Recepteur> recepteur;
  const FormatSon format;
  pa_threaded_mainloop* boucle = nullptr;
  pa_context* contexte = nullptr;
  pa_stream* flux = nullptr;
  bool boucle_lancee = false;
  bool expire = false;         // the current wait's timer fired
  bool vivant = false;         // the start completed
  bool ferme = false;          // destruction began: no more calls to the receiver
  bool arret_signale = false;  // the stop's report was started
  std::atomic<double> derniere{0.0};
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
  void signaler_arret() noexcept;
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

  static void sur_etat_contexte(pa_context*, void* u) noexcept;
  static void sur_etat_flux(pa_stream*, void* u) noexcept;
  static void sur_lecture(pa_stream*, std::size_t, void* u) noexcept;
  static void sur_reveil(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) noexcept;
};

namespace {

// The main loop's lock for one scope.
class Verrou {
 public:
  explicit Verrou(ConnexionPulse::Etat& e) : e_(e) { e_.pa.pa_threaded_mainloop_lock(e_.boucle); }
  ~Verrou() { e_.pa.pa_threaded_mainloop_unlock(e_.boucle); }
  Verrou(const Verrou&) = delete;
  Verrou& operator=(const Verrou&) = delete;

 private:
  ConnexionPulse::Etat& e_;
};

}  // namespace

CauseArret cause_arret(int code) noexcept {
  return code == PA_ERR_ACCESS ? CauseArret::refus : CauseArret::autre;
}

void ConnexionPulse::Etat::signaler_arret() noexcept {
  if (ferme || arret_signale) return;
  arret_signale = true;
  const int code = pa.pa_context_errno(contexte);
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
  while (!fini() && !expire) pa.pa_threaded_mainloop_wait(boucle);
  pa.pa_threaded_mainloop_get_api(boucle)->time_free(minuterie);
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

void ConnexionPulse::Etat::sur_etat_contexte(pa_context* c, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (e->vivant && !PA_CONTEXT_IS_GOOD(e->pa.pa_context_get_state(c))) e->signaler_arret();
  e->pa.pa_threaded_mainloop_signal(e->boucle, 0);
}

void ConnexionPulse::Etat::sur_etat_flux(pa_stream* f, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  if (e->vivant && !PA_STREAM_IS_GOOD(e->pa.pa_stream_get_state(f))) e->signaler_arret();
  e->pa.pa_threaded_mainloop_signal(e->boucle, 0);
}

void ConnexionPulse::Etat::sur_reveil(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                      void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  e->expire = true;
  e->pa.pa_threaded_mainloop_signal(e->boucle, 0);
}

void ConnexionPulse::Etat::sur_lecture(pa_stream* f, std::size_t, void* u) noexcept {
  auto* e = static_cast<Etat*>(u);
  constexpr std::size_t TRAME = sizeof(float);
  for (;;) {
    const void* donnees = nullptr;
    std::size_t taille = 0;
    if (e->pa.pa_stream_peek(f, &donnees, &taille) < 0 || taille == 0) return;
    // A hole (no data, a size) is skipped: the recorder's pace fills gaps.
    if (donnees && !e->ferme) {
      const std::size_t utiles = taille - taille % TRAME;
      if (utiles) {
        e->derniere.store(horloge::maintenant(), std::memory_order_relaxed);
        e->recepteur->recevoir(
            std::span<const std::byte>(static_cast<const std::byte*>(donnees), utiles),
            static_cast<std::int64_t>(utiles / TRAME), e->format);
      }
    }
    e->pa.pa_stream_drop(f);
  }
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
        if (PA_STREAM_IS_GOOD(pa.pa_stream_get_state(flux))) pa.pa_stream_disconnect(flux);
      }
      if (contexte) {
        pa.pa_context_set_state_callback(contexte, nullptr, nullptr);
        pa.pa_context_disconnect(contexte);
      }
    }
    // Joins the loop's thread: no callback runs after this, and no report starts.
    pa.pa_threaded_mainloop_stop(boucle);
    // A report under way ends its call to the receiver; one that had not begun makes none.
    if (rapporteur.joinable()) rapporteur.join();
  }
  if (flux) pa.pa_stream_unref(flux);
  if (contexte) pa.pa_context_unref(contexte);
  if (boucle) pa.pa_threaded_mainloop_free(boucle);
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

  e.boucle = pa.pa_threaded_mainloop_new();
  if (!e.boucle) throw ErreurExecution("PulseAudio : boucle d'événements impossible");
  e.contexte = pa.pa_context_new(pa.pa_threaded_mainloop_get_api(e.boucle), "quorvel");
  if (!e.contexte) throw ErreurExecution("PulseAudio : contexte impossible");
  pa.pa_context_set_state_callback(e.contexte, &ConnexionPulse::Etat::sur_etat_contexte, &e);
  if (pa.pa_threaded_mainloop_start(e.boucle) < 0) {
    throw ErreurExecution("PulseAudio : fil de la boucle impossible");
  }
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

// What the requests of `interroger` fill in, under the loop's lock.
struct Reponses {
  ConnexionPulse::Etat* etat;
  Serveur serveur;
  bool sortie_connue = false;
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
  r->etat->pa.pa_threaded_mainloop_signal(r->etat->boucle, 0);
}

void sur_sortie(pa_context*, const pa_sink_info* i, int fin, void* u) noexcept {
  auto* r = static_cast<Reponses*>(u);
  if (i && fin == 0) {
    r->sortie_connue = true;
    try {
      r->serveur.moniteur = i->monitor_source_name ? i->monitor_source_name : "";
    } catch (...) {
      // As above.
    }
  }
  r->etat->pa.pa_threaded_mainloop_signal(r->etat->boucle, 0);
}

}  // namespace

Serveur ConnexionPulse::interroger(const Limites& limites, const std::string& serveur) {
  const std::shared_ptr<Etat> etat = connecter(nullptr, 16000.0, limites, serveur);
  Etat& e = *etat;
  const Pulse& pa = e.pa;
  Reponses r{&e, {}, false};
  {
    Verrou garde(e);
    e.attendre_requete(pa.pa_context_get_server_info(e.contexte, &sur_serveur, &r),
                       limites.connexion, "description du serveur");
    if (r.serveur.sortie.empty()) {
      throw ErreurExecution("PulseAudio : le serveur « " + r.serveur.nom +
                            " » n'a pas de sortie par défaut");
    }
    e.attendre_requete(
        pa.pa_context_get_sink_info_by_name(e.contexte, r.serveur.sortie.c_str(), &sur_sortie, &r),
        limites.connexion, "description de la sortie par défaut");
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
    const pa_sample_spec echantillons{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(taux), 1};
    e.flux = pa.pa_stream_new(e.contexte, "capture", &echantillons, nullptr);
    if (!e.flux) {
      throw ErreurExecution("PulseAudio : flux impossible (" + e.texte_erreur() + ")");
    }
    pa.pa_stream_set_state_callback(e.flux, &Etat::sur_etat_flux, &e);
    pa.pa_stream_set_read_callback(e.flux, &Etat::sur_lecture, &e);
    pa_buffer_attr attributs{};
    attributs.maxlength = static_cast<std::uint32_t>(-1);
    attributs.tlength = static_cast<std::uint32_t>(-1);
    attributs.prebuf = static_cast<std::uint32_t>(-1);
    attributs.minreq = static_cast<std::uint32_t>(-1);
    attributs.fragsize = static_cast<std::uint32_t>(std::lround(taux * FRAGMENT)) * sizeof(float);
    const int capture =
        pa.pa_stream_connect_record(e.flux, SOURCE, &attributs, PA_STREAM_ADJUST_LATENCY);
    e.conclure(
        capture >= 0, limites.flux, [&] { return pa.pa_stream_get_state(e.flux); },
        &PA_STREAM_IS_GOOD, PA_STREAM_READY, "capture");
    e.derniere.store(horloge::maintenant(), std::memory_order_relaxed);
    e.vivant = true;
  }
  return std::unique_ptr<ConnexionPulse>(new ConnexionPulse(std::move(etat)));
}

ConnexionPulse::~ConnexionPulse() {
  if (!etat_) return;
  const bool dans_boucle = etat_->pa.pa_threaded_mainloop_in_thread(etat_->boucle);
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

}  // namespace capture_mac::pulse
