// Endurance run of the recorder against the stand-in frameworks: thousands of start attempts and
// stops, each with a fault drawn at random, on one or several recorders at once. After every
// cycle the sound must come back; every record call must return within its bound; after every
// batch the stand-in must hold no object of ours any more. Exit status 1 on the first fault
// found, with the seed and the cycle that replay it.
//
//   endurance [--graine N] [--cycles N] [--fils N] [--lot N] [--marge S]
//
// --cycles counts the cycles of each recorder thread; --lot, the cycles between two checks of
// the stand-in's live objects; --marge, the seconds allowed beyond a call's own bound.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/macos/attentes.hpp"
#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/flux.hpp"
#include "doublure_macos/include/doublure/controle.h"
#include "doublure_macos/include/doublure/controle_objc.h"
#include "doublure_macos/include/doublure/controle_systeme.h"
#include "tests/capture/outils_test.hpp"
#include "tests/echelle_attentes.hpp"

namespace capture_mac::endurance {

using macos::ARRET_UTILISATEUR;
using macos::REFUS;

namespace {

using Stable = std::chrono::steady_clock;
using test::HorlogeManuelle;

constexpr const char* DOMAINE = "SCStreamErrorDomain";
constexpr double TAUX = 16000.0;
// 10 ms blocks against 5 ms packets: a cycle hears the tone within a few calls.
constexpr std::int64_t TRAMES = 160;
constexpr double DUREE_BLOC = static_cast<double>(TRAMES) / TAUX;
constexpr double DUREE_PAQUET = 0.005;
// The stand-in's tone is at -12 dBFS: a sample beyond this is not that tone.
constexpr float AMPLITUDE_MAXIMALE = 0.26f;
// The clock moves this much before a stop that the system reports, so that its retry time
// differs from the attempt's; small, so that the silence that follows is paced at once.
constexpr double PAS_AVANT_ARRET = 0.001;
// Shortened limit of the waits that a fault makes run out.
constexpr double LIMITE_COURTE = 0.02;

double secondes_depuis(Stable::time_point t0) {
  return std::chrono::duration<double>(Stable::now() - t0).count();
}

// Waits that no fault makes run out: long enough that a loaded machine never runs them out.
double limite_normale() {
  return 5.0 * quorvel_test::echelle_attentes();
}

// Standard error of the component (its lines on failed attempts and reported stops), counted
// rather than printed: thousands of cycles would bury the run's own lines. Any thread writes.
class Journal : public std::streambuf {
 public:
  long lignes() const { return lignes_.load(); }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> g(verrou_);
    if (c == '\n') lignes_.fetch_add(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> g(verrou_);
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] == '\n') lignes_.fetch_add(1);
    }
    return n;
  }

 private:
  std::mutex verrou_;
  std::atomic<long> lignes_{0};
};

// What a start attempt is expected to end in, as the platform wrapper sees it.
enum class Issue { vivant, refus, panne, delai };
const char* nom_issue(Issue i) {
  switch (i) {
    case Issue::vivant:
      return "démarré";
    case Issue::refus:
      return "AutorisationRefusee";
    case Issue::panne:
      return "ErreurExecution";
    case Issue::delai:
      return "DelaiDepasse";
  }
  return "?";
}

// When, in a cycle, the fault's stop comes.
enum class Arret { aucun, avant_reponse, en_vie };

struct Panne {
  const char* nom;
  Issue issue;
  Arret arret = Arret::aucun;
  // Scripted under the lock of the stand-in's settings, just before the cycle's attempt.
  void (*poser)() = [] {};
  // Whether the cycle enters the scope a second time while live, and the fault of the cycle's
  // stop: the restart's own first step when it enters again, leaving the scope otherwise.
  bool reentrer = false;
  void (*poser_sortie)() = nullptr;
};

void delais_courts_demarrage() {
  macos::delais.demarrage.store(LIMITE_COURTE);
}
void delais_courts_arret() {
  macos::delais.arret.store(LIMITE_COURTE);
}

const Panne PANNES[] = {
    {"aucune", Issue::vivant},
    {"autorisation_absente", Issue::refus, Arret::aucun, [] { doublure_autorisation_donner(0); }},
    {"contenu_refuse", Issue::refus, Arret::aucun,
     [] { doublure_sck_erreur(DOUBLURE_SCK_CONTENU, DOMAINE, REFUS, "refus"); }},
    {"contenu_en_erreur", Issue::panne, Arret::aucun,
     [] { doublure_sck_erreur(DOUBLURE_SCK_CONTENU, DOMAINE, -3802, "contenu"); }},
    {"contenu_vide", Issue::panne, Arret::aucun,
     [] { doublure_sck_contenu(DOUBLURE_CONTENU_AUCUN, 0); }},
    {"contenu_sans_reponse", Issue::delai, Arret::aucun,
     [] {
       doublure_sck_delai(DOUBLURE_SCK_CONTENU, DOUBLURE_JAMAIS);
       macos::delais.contenu.store(LIMITE_COURTE);
     }},
    {"sortie_audio_refusee", Issue::panne, Arret::aucun,
     [] { doublure_sck_erreur(DOUBLURE_SCK_SORTIE_AUDIO, DOMAINE, -3812, "audio"); }},
    {"sortie_ecran_refusee", Issue::panne, Arret::aucun,
     [] { doublure_sck_erreur(DOUBLURE_SCK_SORTIE_ECRAN, DOMAINE, -3812, "écran"); }},
    {"demarrage_refuse", Issue::refus, Arret::aucun,
     [] { doublure_sck_erreur(DOUBLURE_SCK_DEMARRAGE, DOMAINE, REFUS, "refus"); }},
    {"demarrage_en_erreur", Issue::panne, Arret::aucun,
     [] { doublure_sck_erreur(DOUBLURE_SCK_DEMARRAGE, DOMAINE, -3805, "échec"); }},
    {"demarrage_sans_reponse", Issue::delai, Arret::aucun,
     [] {
       doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, DOUBLURE_JAMAIS);
       delais_courts_demarrage();
     }},
    // Answered after the wait gave up: the stream lives on unheard until the next attempt. Well
    // after, so that a loaded machine's late wake-up does not find the answer already there.
    {"demarrage_apres_abandon", Issue::delai, Arret::aucun,
     [] {
       doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, 0.3);
       delais_courts_demarrage();
     }},
    {"demarrage_lent", Issue::vivant, Arret::aucun,
     [] { doublure_sck_delai(DOUBLURE_SCK_DEMARRAGE, 0.03); }},
    {"reponse_apres_paquets", Issue::vivant, Arret::aucun,
     [] { doublure_sck_reponse_apres_paquets(3); }},
    // Stopped by the system while its start waits for its answer; the start then succeeds.
    {"arret_avant_reponse", Issue::vivant, Arret::avant_reponse,
     [] { doublure_sck_reponse_apres_paquets(1000000000L); }},
    {"arret_en_vie", Issue::vivant, Arret::en_vie},
    {"sans_file_dispatch", Issue::vivant, Arret::aucun, [] { doublure_dispatch_refuser_files(1); }},
    {"paquets_illisibles", Issue::vivant, Arret::aucun,
     [] { doublure_coremedia_echouer("CMBlockBufferCopyDataBytes", 3, -12700); }},
    {"redemarrage_en_vie", Issue::vivant, Arret::aucun, [] {}, true},
    {"redemarrage_arret_sans_reponse", Issue::vivant, Arret::aucun, [] {}, true,
     [] {
       doublure_sck_delai(DOUBLURE_SCK_ARRET, DOUBLURE_JAMAIS);
       delais_courts_arret();
     }},
    {"sortie_arret_en_erreur", Issue::vivant, Arret::aucun, [] {}, false,
     [] { doublure_sck_erreur(DOUBLURE_SCK_ARRET, DOMAINE, -3808, "arrêt"); }},
    {"sortie_arret_tardif", Issue::vivant, Arret::aucun, [] {}, false,
     [] {
       doublure_sck_delai(DOUBLURE_SCK_ARRET, 0.05);
       doublure_sck_paquet_tardif(0.01);
       delais_courts_arret();
     }},
};
constexpr std::size_t NOMBRE_PANNES = sizeof(PANNES) / sizeof(PANNES[0]);

// The codes of the system's stops: refusal, stop by the user, two others, and no error at all.
constexpr std::optional<long> CODES_ARRET[] = {REFUS, ARRET_UTILISATEUR, -3821, -3808,
                                               std::nullopt};

// Everything a fault may have scripted, back to what a plain cycle uses.
void remettre_reglages() {
  for (const doublure_sck_appel a :
       {DOUBLURE_SCK_CONTENU, DOUBLURE_SCK_SORTIE_ECRAN, DOUBLURE_SCK_SORTIE_AUDIO,
        DOUBLURE_SCK_DEMARRAGE, DOUBLURE_SCK_ARRET}) {
    doublure_sck_erreur(a, nullptr, 0, nullptr);
    doublure_sck_delai(a, 0.0);
  }
  doublure_sck_reponse_apres_paquets(0);
  doublure_sck_contenu(DOUBLURE_CONTENU_ECRANS, 1);
  doublure_sck_paquet_tardif(-1.0);
  doublure_autorisation_donner(1);
  doublure_dispatch_refuser_files(0);
  doublure_coremedia_echouer("CMBlockBufferCopyDataBytes", 0, 0);
  macos::delais.contenu.store(limite_normale());
  macos::delais.demarrage.store(limite_normale());
  macos::delais.arret.store(limite_normale());
}

// The stand-in after a reset, set for short packets of the tone.
void preparer_doublure() {
  doublure_sck_reinitialiser();
  doublure_systeme_reinitialiser();
  doublure_sck_duree_paquet(DUREE_PAQUET);
  doublure_son_sinus(440.0, 0.25);
  remettre_reglages();
}

// The stand-in's settings are process-wide: start attempts and stops that script them take
// turns; sound, records and the system's stop notifications go on meanwhile.
std::mutex regie;

struct Options {
  std::uint64_t graine = 0;
  long cycles = 500;
  int fils = 1;
  long lot = 50;
  // A loaded machine may leave a thread unscheduled for a good part of a second.
  double marge = 1.0 * quorvel_test::echelle_attentes();
};

std::atomic<bool> faute_trouvee{false};
std::mutex verrou_sortie;

// One recorder thread: its generator, its recorder and what its platform saw.
struct Fil {
  Fil(int n, std::uint64_t graine, const Options& o) : numero(n), hasard(graine), options(o) {}

  int numero;
  std::mt19937_64 hasard;
  const Options& options;
  long cycle = 0;
  const Panne* panne = nullptr;
  const Panne* precedente = nullptr;

  // Set for the next attempt or stop through the platform, then consumed.
  const Panne* attente_demarrage = nullptr;
  void (*attente_arret)() = nullptr;
  std::optional<long> code_arret;

  // What the platform saw of the last attempt.
  long essais = 0;
  Issue derniere_issue = Issue::vivant;
  std::string dernier_message;
  double limites = 0.0;        // seconds that the attempt's waits may take
  double attente_regie = 0.0;  // seconds spent waiting for the settings' lock
  double instant_arret = 0.0;  // clock at the stop reported before the answer
  bool arret_vu = true;

  // Figures.
  long appels = 0;
  long cycles_faits = 0;
  double pire_ecart = -1e9;  // worst (elapsed - bound) of a call without attempt

  bool faute(const std::string& quoi) {
    faute_trouvee.store(true);
    std::lock_guard<std::mutex> g(verrou_sortie);
    std::fprintf(stderr, "ECHEC endurance : graine %" PRIu64 ", fil %d, cycle %ld, panne %s : %s\n",
                 options.graine, numero, cycle, panne ? panne->nom : "-", quoi.c_str());
    std::fflush(stderr);
    return false;
  }
};

thread_local Fil* fil_courant = nullptr;

bool sequentiel(const Fil& f) {
  return f.options.fils == 1;
}

// The sleep that record asks for through silence: checked against the block, and passed on the
// manual clock rather than for real.
thread_local double sommeil_demande = 0.0;
void sommeil_note(double secondes) {
  sommeil_demande += secondes;
  HorlogeManuelle::avancer(secondes);
}

// The real platform, with the cycle's fault scripted around each attempt and stop.
class PlateformeEssai final : public test::PlateformeDeTest {
 public:
  void demarrer(Demarrage& d) override {
    Fil& f = *fil_courant;
    Noyau& n = *d.recepteur()->noyau();
    const auto t0 = Stable::now();
    std::lock_guard<std::mutex> g(regie);
    f.attente_regie += secondes_depuis(t0);
    ++f.essais;
    f.dernier_message.clear();
    f.arret_vu = true;
    const Panne* p = std::exchange(f.attente_demarrage, nullptr);
    if (p) p->poser();
    // A stop fault meant for the stream that this attempt first stops.
    if (void (*arret)() = std::exchange(f.attente_arret, nullptr)) arret();
    f.limites =
        macos::delais.arret.load() + macos::delais.contenu.load() + macos::delais.demarrage.load();
    std::thread aide;
    std::atomic<bool> repondu{false};
    if (p && p->arret == Arret::avant_reponse) {
      f.arret_vu = false;
      aide = std::thread([&f, &n, &repondu] {
        // Packets reach the recorder before the start is answered: the stream is live then. A
        // packet of the stream stopped earlier may still be on its way, and with several
        // recorders the stop may end only others' streams: stop again on later packets until
        // the start has been answered.
        std::uint64_t vus = n.paquets();
        while (!repondu.load()) {
          if (n.paquets() == vus) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          vus = n.paquets();
          HorlogeManuelle::avancer(PAS_AVANT_ARRET);
          const double instant = HorlogeManuelle::lire();
          const long arretes =
              f.code_arret ? doublure_sck_arreter_flux(DOMAINE, *f.code_arret, "arrêt système")
                           : doublure_sck_arreter_flux(nullptr, 0, nullptr);
          if (arretes >= 1) {
            f.arret_vu = true;
            f.instant_arret = instant;
            // Alone, the stream stopped was this recorder's.
            if (sequentiel(f)) return;
          }
        }
      });
    }
    std::exception_ptr erreur;
    try {
      macos::plateforme()->demarrer(d);
      f.derniere_issue = Issue::vivant;
    } catch (const AutorisationRefusee&) {
      f.derniere_issue = Issue::refus;
      erreur = std::current_exception();
    } catch (const DelaiDepasse& e) {
      f.derniere_issue = Issue::delai;
      f.dernier_message = e.what();
      erreur = std::current_exception();
    } catch (const std::exception& e) {
      f.derniere_issue = Issue::panne;
      f.dernier_message = e.what();
      erreur = std::current_exception();
    }
    repondu.store(true);
    if (aide.joinable()) aide.join();
    remettre_reglages();
    if (erreur) std::rethrow_exception(erreur);
  }
};

// One record call, with every check that holds for any call.
bool enregistrer(Fil& f, Enregistreur& e, Trames* sortie = nullptr) {
  Noyau& n = e.noyau();
  const bool vivant_avant = n.vivant.load();
  const long essais_avant = f.essais;
  f.attente_regie = 0.0;
  sommeil_demande = 0.0;
  const auto t0 = Stable::now();
  Trames t = e.record(TRAMES);
  const double duree = secondes_depuis(t0) - f.attente_regie;
  ++f.appels;
  if (t.trames() != static_cast<std::size_t>(TRAMES)) {
    return f.faute("record a rendu " + std::to_string(t.trames()) + " trames au lieu de " +
                   std::to_string(TRAMES));
  }
  for (std::size_t i = 0; i < t.trames(); ++i) {
    if (!std::isfinite(t(i)) || std::fabs(t(i)) > AMPLITUDE_MAXIMALE) {
      return f.faute("échantillon " + std::to_string(i) +
                     " hors du son joué : " + std::to_string(t(i)));
    }
  }
  if (f.essais != essais_avant) {
    const double borne = f.limites + 3.0 * DUREE_BLOC + f.options.marge;
    if (duree > borne) {
      return f.faute("record avec essai de démarrage a duré " + std::to_string(duree) +
                     " s, borne " + std::to_string(borne) + " s");
    }
  } else {
    const double borne = (vivant_avant ? 3.0 : 1.0) * DUREE_BLOC;
    f.pire_ecart = std::max(f.pire_ecart, duree - borne);
    if (duree > borne + f.options.marge) {
      return f.faute("record sans essai a duré " + std::to_string(duree) + " s, borne " +
                     std::to_string(borne) + " s + marge");
    }
    if (!vivant_avant) {
      if (sommeil_demande > DUREE_BLOC + 1e-9 || sommeil_demande < 0.0) {
        return f.faute("silence : sommeil demandé de " + std::to_string(sommeil_demande) +
                       " s pour un bloc de " + std::to_string(DUREE_BLOC) + " s");
      }
      for (std::size_t i = 0; i < t.trames(); ++i) {
        if (t(i) != 0.0f) return f.faute("son rendu sans capture vivante");
      }
    }
  }
  if (sortie) *sortie = std::move(t);
  return true;
}

// Records until the tone is heard, making the recorder retry at once whenever it is not live.
bool entendre(Fil& f, Enregistreur& e) {
  Noyau& n = e.noyau();
  const auto fin =
      Stable::now() + std::chrono::duration<double>(5.0 * quorvel_test::echelle_attentes());
  while (Stable::now() < fin) {
    if (!n.vivant.load()) HorlogeManuelle::avancer(31.0);
    Trames t{Bloc(std::vector<float>())};
    if (!enregistrer(f, e, &t)) return false;
    for (std::size_t i = 0; i < t.trames(); ++i) {
      if (std::fabs(t(i)) > 1e-3f) return true;
    }
  }
  return f.faute("le son n'est pas revenu en 5 s (vivant = " + std::to_string(n.vivant.load()) +
                 ", essais " + std::to_string(f.essais) + ")");
}

// The retry time and the alert that a stop with `code` at `instant` leaves.
bool verifier_arret(Fil& f, Noyau& n, std::optional<long> code, double instant,
                    const char* avant_alerte) {
  const auto fin =
      Stable::now() + std::chrono::duration<double>(5.0 * quorvel_test::echelle_attentes());
  const double delai = (code == REFUS || code == ARRET_UTILISATEUR) ? REESSAI : REESSAI_APRES_ARRET;
  if (!sequentiel(f)) {
    // Other threads move the clock and stop streams too: only the end of the capture is ours.
    while (n.vivant.load() && Stable::now() < fin) std::this_thread::yield();
    if (n.vivant.load()) return f.faute("toujours vivant après l'arrêt signalé");
    return true;
  }
  while (n.prochain_essai.load() != instant + delai && Stable::now() < fin) {
    std::this_thread::yield();
  }
  if (n.prochain_essai.load() != instant + delai) {
    return f.faute("prochain essai à " + std::to_string(n.prochain_essai.load()) + " au lieu de " +
                   std::to_string(instant + delai) + " après l'arrêt (code " +
                   (code ? std::to_string(*code) : std::string("aucun")) + ")");
  }
  if (n.vivant.load()) return f.faute("vivant après un arrêt signalé");
  const char* attendue = code == REFUS ? MESSAGE_AUTORISATION.data() : avant_alerte;
  if (_etat.alerte.load() != attendue) {
    return f.faute(std::string("alerte après l'arrêt : ") +
                   (_etat.alerte.load() ? _etat.alerte.load() : "aucune"));
  }
  return true;
}

// Leaves a scope and checks that the stop kept to its limit.
bool sortir(Fil& f, std::optional<Enregistreur::Portee>& portee) {
  f.attente_regie = 0.0;
  const auto t0 = Stable::now();
  portee.reset();
  const double duree = secondes_depuis(t0) - f.attente_regie;
  if (duree > limite_normale() + f.options.marge) {
    return f.faute("sortie de portée de " + std::to_string(duree) + " s");
  }
  return true;
}

// Enters a scope: one attempt, within the limits of its waits, ending as `attendue`.
bool entrer(Fil& f, Enregistreur& e, std::optional<Enregistreur::Portee>& portee, Issue attendue) {
  const long essais_avant = f.essais;
  f.attente_regie = 0.0;
  const auto t0 = Stable::now();
  portee.emplace(e);
  const double duree = secondes_depuis(t0) - f.attente_regie;
  if (f.essais != essais_avant + 1) return f.faute("entrer n'a pas fait un essai");
  if (duree > f.limites + f.options.marge) {
    return f.faute("essai de " + std::to_string(duree) + " s pour des limites de " +
                   std::to_string(f.limites) + " s");
  }
  if (f.derniere_issue != attendue) {
    return f.faute(std::string("issue ") + nom_issue(f.derniere_issue) + " au lieu de " +
                   nom_issue(attendue) + " (" + f.dernier_message + ")" +
                   (f.arret_vu ? "" : ", aucun flux arrêté avant la réponse") +
                   ", panne précédente " + (f.precedente ? f.precedente->nom : "-"));
  }
  return true;
}

// The system stops every live stream, ours among them.
bool arreter_en_vie(Fil& f, Enregistreur& e) {
  Noyau& n = e.noyau();
  const char* alerte = _etat.alerte.load();
  double instant;
  {
    std::lock_guard<std::mutex> g(regie);
    HorlogeManuelle::avancer(PAS_AVANT_ARRET);
    instant = HorlogeManuelle::lire();
    const long arretes = f.code_arret
                             ? doublure_sck_arreter_flux(DOMAINE, *f.code_arret, "arrêt système")
                             : doublure_sck_arreter_flux(nullptr, 0, nullptr);
    // With several recorders, another one's stop may have ended ours first.
    if (arretes < 1 && sequentiel(f)) return f.faute("aucun flux vivant à arrêter");
  }
  if (!verifier_arret(f, n, f.code_arret, instant, alerte)) return false;
  if (sequentiel(f)) {
    // Waiting: silence, and no attempt before the retry time.
    const long essais = f.essais;
    for (int i = 0; i < 3; ++i) {
      if (!enregistrer(f, e)) return false;
    }
    if (f.essais != essais) return f.faute("essai avant l'heure après un arrêt");
  }
  return true;
}

bool cycle(Fil& f, Enregistreur& e) {
  Noyau& n = e.noyau();
  f.precedente = f.panne;
  const Panne& p =
      PANNES[std::uniform_int_distribution<std::size_t>(0, NOMBRE_PANNES - 1)(f.hasard)];
  f.panne = &p;
  f.code_arret = CODES_ARRET[std::uniform_int_distribution<std::size_t>(
      0, std::size(CODES_ARRET) - 1)(f.hasard)];
  const char* alerte_avant = _etat.alerte.load();

  std::optional<Enregistreur::Portee> portee;
  f.attente_demarrage = &p;
  if (!entrer(f, e, portee, p.issue)) return false;
  if (p.arret == Arret::avant_reponse) {
    // The stop wins over the start's success.
    if (!f.arret_vu) return f.faute("aucun flux à arrêter avant la réponse");
    if (!verifier_arret(f, n, f.code_arret, f.instant_arret, nullptr)) return false;
  } else if (sequentiel(f)) {
    const char* alerte = _etat.alerte.load();
    if (n.vivant.load() != (p.issue == Issue::vivant)) return f.faute("vivant ne suit pas l'issue");
    if (p.issue == Issue::vivant && alerte) return f.faute("alerte après un démarrage réussi");
    if (p.issue == Issue::refus && alerte != MESSAGE_AUTORISATION.data()) {
      return f.faute("pas d'alerte d'autorisation après un refus");
    }
    if (p.issue != Issue::vivant && p.issue != Issue::refus &&
        alerte == MESSAGE_AUTORISATION.data() && alerte_avant != alerte) {
      return f.faute("alerte d'autorisation après une panne");
    }
  }
  if (!entendre(f, e)) return false;

  if (p.arret == Arret::en_vie) {
    if (!arreter_en_vie(f, e) || !entendre(f, e)) return false;
  }
  if (p.reentrer) {
    // Entering again while live restarts; the restart first stops the live stream, with the
    // cycle's stop fault.
    f.attente_arret = p.poser_sortie;
    std::optional<Enregistreur::Portee> seconde;
    if (!entrer(f, e, seconde, Issue::vivant) || !entendre(f, e) || !sortir(f, seconde)) {
      return false;
    }
    if (!sortir(f, portee)) return false;
  } else {
    // The stop of leaving the scope, with the cycle's stop fault; the settings are the cycle's
    // alone until it is done.
    std::lock_guard<std::mutex> g(regie);
    if (p.poser_sortie) p.poser_sortie();
    const bool sortie = sortir(f, portee);
    remettre_reglages();
    if (!sortie) return false;
  }
  f.attente_arret = nullptr;
  if (n.vivant.load()) return f.faute("vivant après la sortie de portée");
  ++f.cycles_faits;
  return true;
}

// `nombre` cycles on a recorder of the thread's own, gone at the end.
void lot(Fil& f, long nombre) {
  fil_courant = &f;
  {
    Enregistreur e(TAUX, std::make_shared<PlateformeEssai>());
    for (long i = 0; i < nombre && !faute_trouvee.load(); ++i, ++f.cycle) {
      if (!cycle(f, e)) break;
    }
  }
  fil_courant = nullptr;
}

const char* const GENRES[] = {"SCStream",        "QuorvelSortieAudio",
                              "SCContentFilter", "SCShareableContent",
                              "NSError",         "bloc",
                              "dispatch_queue",  "CMSampleBuffer",
                              "CMBlockBuffer",   "CMFormatDescription"};

// Once every recorder is gone and the stand-in has let go of what it still held, nothing of
// ours may live on in it.
bool aucun_reste(long base, long lot_fait, std::uint64_t graine) {
  const auto plainte = [&](const std::string& quoi) {
    faute_trouvee.store(true);
    std::fprintf(stderr, "ECHEC endurance : graine %" PRIu64 ", après le lot %ld : %s\n", graine,
                 lot_fait, quoi.c_str());
    return false;
  };
  doublure_sck_reinitialiser();
  const double attente = 5.0 * quorvel_test::echelle_attentes();
  if (!doublure_sck_attendre_fils(attente)) return plainte("des fils du flux vivent encore");
  doublure_file_principale_vider();
  if (!doublure_files_attendre_fin(attente)) return plainte("des files dispatch vivent encore");
  if (const long v = doublure_sck_compte(DOUBLURE_SCK_FLUX_VIVANTS); v != 0) {
    return plainte(std::to_string(v) + " flux encore vivants");
  }
  for (const char* genre : GENRES) {
    if (const long v = doublure_vivants(genre); v != 0) {
      return plainte(std::to_string(v) + " objets " + genre + " encore vivants");
    }
  }
  if (const long v = doublure_vivants(DOUBLURE_SANS_BASSIN); v != 0) {
    return plainte(std::to_string(v) + " objets autoreleased sans bassin");
  }
  if (const long v = doublure_vivants(nullptr); v != base) {
    return plainte(std::to_string(v - base) + " objets de plus qu'au départ");
  }
  return true;
}

bool lire_options(int argc, char** argv, Options& o) {
  o.graine = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string nom = argv[i];
    if (i + 1 >= argc) return false;
    const char* valeur = argv[++i];
    char* fin = nullptr;
    if (nom == "--graine") {
      o.graine = std::strtoull(valeur, &fin, 10);
    } else if (nom == "--cycles") {
      o.cycles = std::strtol(valeur, &fin, 10);
    } else if (nom == "--fils") {
      o.fils = static_cast<int>(std::strtol(valeur, &fin, 10));
    } else if (nom == "--lot") {
      o.lot = std::strtol(valeur, &fin, 10);
    } else if (nom == "--marge") {
      o.marge = std::strtod(valeur, &fin);
    } else {
      return false;
    }
    if (!fin || *fin != '\0') return false;
  }
  return o.cycles > 0 && o.fils > 0 && o.fils <= 64 && o.lot > 0 && o.marge >= 0.0;
}

int principal(int argc, char** argv) {
  Options o;
  if (!lire_options(argc, argv, o)) {
    std::fprintf(stderr, "usage : %s [--graine N] [--cycles N] [--fils N] [--lot N] [--marge S]\n",
                 argv[0]);
    return 2;
  }
  std::printf("endurance : graine %" PRIu64 ", %ld cycles par fil, %d fil(s), lots de %ld\n",
              o.graine, o.cycles, o.fils, o.lot);
  std::fflush(stdout);

  Journal journal;
  std::streambuf* const cerr_avant = std::cerr.rdbuf(&journal);
  const Sommeil sommeil_avant = remplacer_sommeil(&sommeil_note);
  HorlogeManuelle horloge(1000.0);
  const long base = doublure_vivants(nullptr);

  std::vector<Fil> fils;
  fils.reserve(static_cast<std::size_t>(o.fils));
  for (int i = 0; i < o.fils; ++i) {
    fils.emplace_back(i, o.graine + 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(i + 1), o);
  }
  const auto t0 = Stable::now();
  long lots = 0;
  for (long fait = 0; fait < o.cycles && !faute_trouvee.load(); fait += o.lot) {
    const long nombre = std::min(o.lot, o.cycles - fait);
    preparer_doublure();
    test::remettre_etat();
    std::vector<std::thread> fils_lot;
    for (Fil& f : fils) fils_lot.emplace_back([&f, nombre] { lot(f, nombre); });
    for (std::thread& t : fils_lot) t.join();
    ++lots;
    if (!aucun_reste(base, lots, o.graine)) break;
  }
  const double duree = secondes_depuis(t0);

  remplacer_sommeil(sommeil_avant);
  std::cerr.rdbuf(cerr_avant);
  long cycles = 0, appels = 0, essais = 0;
  double pire = -1e9;
  for (const Fil& f : fils) {
    cycles += f.cycles_faits;
    appels += f.appels;
    essais += f.essais;
    pire = std::max(pire, f.pire_ecart);
  }
  std::printf(
      "endurance : %ld cycles en %.1f s (%ld lots), %ld essais de démarrage, %ld appels de "
      "record, pire dépassement d'un record sans essai sur sa durée : %.1f ms, %ld lignes "
      "d'erreur du composant\n",
      cycles, duree, lots, essais, appels, pire * 1000.0, journal.lignes());
  if (faute_trouvee.load()) {
    std::printf("endurance : ECHEC (rejouer avec --graine %" PRIu64 ")\n", o.graine);
    return 1;
  }
  std::printf("endurance : aucune faute\n");
  return 0;
}

}  // namespace
}  // namespace capture_mac::endurance

int main(int argc, char** argv) {
  return capture_mac::endurance::principal(argc, argv);
}
