#include "enregistreur.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "erreurs.hpp"
#include "horloge.hpp"

namespace capture_mac {

EtatCapture _etat;

void EtatCapture::noter_sommeil(double maintenant) noexcept {
  std::lock_guard<std::mutex> garde(verrou_sommeils_);
  // A second "will sleep" without a wake between them belongs to the same sleep.
  if (!dort_) {
    dort_ = true;
    endormi_a_ = maintenant;
  }
  en_sommeil.store(true);
}

void EtatCapture::noter_reveil(double maintenant) noexcept {
  std::lock_guard<std::mutex> garde(verrou_sommeils_);
  if (dort_) {
    dort_ = false;
    sommeils_ += std::max(maintenant - endormi_a_, 0.0);
  }
  // The wake's time is stored before the flag goes down: a reader that sees the flag down
  // sees the wake too.
  reveil.store(maintenant);
  en_sommeil.store(false);
}

double EtatCapture::eveille(double maintenant) const noexcept {
  std::lock_guard<std::mutex> garde(verrou_sommeils_);
  if (dort_) maintenant = std::min(maintenant, endormi_a_);
  return maintenant - sommeils_;
}

void EtatCapture::oublier_sommeils() noexcept {
  std::lock_guard<std::mutex> garde(verrou_sommeils_);
  dort_ = false;
  endormi_a_ = 0.0;
  sommeils_ = 0.0;
  reveil.store(-HUGE_VAL);
  en_sommeil.store(false);
}

void signaler_sommeil(double maintenant) noexcept {
  _etat.noter_sommeil(maintenant);
}

void signaler_reveil(double maintenant) noexcept {
  _etat.noter_reveil(maintenant);
}

std::optional<std::string_view> alerte() {
  const char* texte = _etat.alerte.load(std::memory_order_acquire);
  if (!texte) return std::nullopt;
  return std::string_view(texte);
}

namespace {

// Longest block that one record call will make: an hour of sound at the recorder's rate.
constexpr double DUREE_BLOC_MAXIMALE = 3600.0;
// A recorder counts as active while its last packet is younger than this, or while its stream,
// started no longer ago than this, has not delivered yet.
constexpr double FRAICHEUR = 0.5;
// The queue keeps this many seconds of sound.
constexpr double SECONDES_GARDEES = 3.0;

double taux_valide(double taux) {
  if (!(taux >= TAUX_MINIMAL && taux <= TAUX_MAXIMAL)) {
    throw ValeurInvalide("taux d'échantillonnage invalide : " + ecrire_taux(taux) +
                         " (il faut de " + ecrire_taux(TAUX_MINIMAL) + " à " +
                         ecrire_taux(TAUX_MAXIMAL) + " hertz)");
  }
  return taux;
}

void dormir_vraiment(double secondes) {
  std::this_thread::sleep_for(std::chrono::duration<double>(secondes));
}

std::atomic<Sommeil> sommeil_courant{&dormir_vraiment};

void dormir(double secondes) {
  if (secondes > 0.0) sommeil_courant.load(std::memory_order_acquire)(secondes);
}

// Largest piece that one wait on the queue asks for. A wait for more than the queue keeps
// could never be met, and one for about as much would lose to the queue dropping its oldest
// chunks; a third of the bound leaves room for the chunks that arrive meanwhile.
std::size_t morceau_maximal(const Tampon& tampon) {
  const std::size_t tiers = tampon.maximum() / 3;
  return tiers > 0 ? tiers : 1;
}

void ecrire_ligne(const std::string& ligne) {
  std::string texte = ligne + '\n';
  std::cerr << texte << std::flush;
}

}  // namespace

std::string ecrire_taux(double taux) {
  std::ostringstream valeur;
  // Whole numbers in full, as a limit is written: 10000000 rather than 1e+07.
  if (std::fabs(taux) < 1e15 && taux == std::trunc(taux)) {
    valeur << std::fixed << std::setprecision(0) << taux;
    return valeur.str();
  }
  for (int chiffres = 1; chiffres <= 17; ++chiffres) {
    valeur.str("");
    valeur.precision(chiffres);
    valeur << taux;
    // strtod, which reads subnormal numbers back as every library's streams do not.
    if (std::strtod(valeur.str().c_str(), nullptr) == taux) break;
  }
  return valeur.str();
}

Sommeil remplacer_sommeil(Sommeil sommeil) {
  return sommeil_courant.exchange(sommeil ? sommeil : &dormir_vraiment, std::memory_order_acq_rel);
}

Noyau::Noyau(double taux_demande, std::shared_ptr<Plateforme> plateforme)
    : taux(taux_valide(taux_demande)),
      tampon(static_cast<std::size_t>(taux * SECONDES_GARDEES)),
      plateforme_(std::move(plateforme)) {
  if (!plateforme_) throw ValeurInvalide("enregistreur sans plateforme de capture");
  // A wake from before this recorder existed concerns no stream of its own.
  reveil_traite_.store(_etat.reveil.load());
}

Noyau::~Noyau() = default;

Trames Noyau::record(std::int64_t numframes) {
  const Exclusif::Entree entree(auditeur_, "record");
  if (numframes < 0) {
    throw ValeurInvalide("nombre de trames négatif : " + std::to_string(numframes));
  }
  if (static_cast<double>(numframes) > taux * DUREE_BLOC_MAXIMALE) {
    throw ValeurInvalide("bloc trop long : " + std::to_string(numframes) +
                         " trames, plus d'une heure de son");
  }
  const auto n = static_cast<std::size_t>(numframes);
  const double duree = static_cast<double>(numframes) / taux;

  if (trace_en_attente_.load(std::memory_order_relaxed)) _ecrire_trace_gardee();
  const double maintenant = horloge::maintenant();
  const bool essai_permis = _surveiller(maintenant);
  if (essai_permis && !vivant.load() && maintenant >= prochain_essai.load()) _essayer();

  if (!vivant.load()) {
    _silence(duree);
    return Trames{Bloc(std::vector<float>(n, 0.0f))};
  }
  Trames trames = _prendre(n, duree);
  // Silence that follows live capture is due from here.
  cadence_silence_ = horloge::maintenant();
  return trames;
}

Trames Noyau::_prendre(std::size_t n, double duree) {
  // A stream that has just started delivers its first packet a little after its start: its
  // first block is given the room of an active one, or it would end in zeros that the next
  // block then begins with, a click and a shift.
  const double maintenant = horloge::maintenant();
  const double paquet = dernier_paquet.load();
  const bool actif = maintenant - paquet < FRAICHEUR ||
                     (paquet < debut_flux_.load() && maintenant - debut_flux_.load() < FRAICHEUR);
  using Stable = std::chrono::steady_clock;
  const auto echeance =
      Stable::now() + std::chrono::duration_cast<Stable::duration>(
                          std::chrono::duration<double>(actif ? 3.0 * duree : duree));
  // A block longer than the queue keeps is gathered piece by piece as the sound arrives,
  // all within the one deadline of the block.
  const std::size_t morceau = morceau_maximal(tampon);
  std::vector<Bloc> pris;
  std::size_t total = 0;
  while (total < n) {
    const std::size_t demande = std::min(n - total, morceau);
    const double reste = std::chrono::duration<double>(echeance - Stable::now()).count();
    Bloc piece = tampon.prendre(demande, std::max(reste, 0.0));
    total += piece.size();
    const bool court = piece.size() < demande;
    if (!piece.empty()) pris.push_back(std::move(piece));
    if (court) break;
  }
  if (total == n && pris.size() == 1) return Trames{std::move(pris.front())};
  std::vector<float> complet(n, 0.0f);
  std::size_t position = 0;
  for (const Bloc& piece : pris) {
    std::memcpy(complet.data() + position, piece.data(), piece.size() * sizeof(float));
    position += piece.size();
  }
  return Trames{Bloc(std::move(complet))};
}

void Noyau::_silence(double duree) {
  // Blocks of silence follow one another on a fixed schedule: each is due one block duration
  // after the previous one was due, so the time the listener spends between calls is not
  // added to the sleep. Behind by more than the queue keeps, or ahead of the clock, the
  // schedule starts again from now rather than returning a burst of silence.
  const double maintenant = horloge::maintenant();
  double debut = cadence_silence_;
  if (maintenant - debut > SECONDES_GARDEES || debut > maintenant) debut = maintenant;
  const double fin = debut + duree;
  cadence_silence_ = fin;
  dormir(fin - maintenant);
}

bool Noyau::_surveiller(double maintenant) {
  // Which clock: a Mac's (steady_clock, read from CLOCK_MONOTONIC_RAW by its libc++) counts the
  // time asleep, Linux's CLOCK_MONOTONIC does not. Nothing here may therefore measure across a
  // sleep: while the system sleeps and until its wake has been handled, nothing starts and the
  // watchdog waits; once handled, the watchdog's silence is measured from the wake at the
  // earliest; a retry time that fell due during the sleep waits for the wake rule's moment.
  // On Linux the same rules hold, with a sleep that the clock barely saw.
  if (_etat.en_sommeil.load()) return false;

  // After a sleep the stream held may be frozen without a word: it is started afresh once the
  // system has had a moment to settle. Capture that was impossible stays as it was.
  const double reveil = _etat.reveil.load();
  if (reveil > reveil_traite_.load()) {
    if (maintenant < reveil + RELANCE_APRES_REVEIL) return false;
    reveil_traite_.store(reveil);
    if (vivant.load() || arret_en_sommeil_.load()) {
      _arreter();
      prochain_essai.store(maintenant);
      return true;
    }
  }

  // Screen frames come even when nothing plays, so a stream that gives neither sound nor frame
  // has stalled.
  if (!vivant.load()) return true;
  const std::optional<double> livraison =
      seance_ ? seance_->derniere_livraison() : std::optional<double>();
  if (!livraison) return true;
  if (*livraison > 0.0) facteur_silence_ = 1.0;
  const double base = limite_silence_flux.load();
  const double facteur = facteur_silence_;
  const double limite = std::min(base * facteur, LIMITE_SILENCE_MAXIMALE);
  // The first delivery is awaited from the start's commit, and no silence began before the
  // last wake: what came before it was the sleep's.
  const double silence = maintenant - std::max({*livraison, debut_flux_.load(), reveil});
  if (!(silence > limite)) return true;

  _arreter();
  // A restart that stalls again is not retried at the same pace: the stream is given longer.
  if (base * facteur < LIMITE_SILENCE_MAXIMALE) facteur_silence_ = facteur * 2.0;
  prochain_essai.store(maintenant + reessais().apres_arret);
  try {
    ecrire_ligne("Capture du " + std::string(textes().nom) +
                 " arrêtée : le flux ne livre plus rien depuis " +
                 std::to_string(static_cast<long long>(silence)) + " s");
  } catch (...) {
    // A failed diagnostic must not reach the listener.
  }
  return true;
}

void Noyau::_essayer() {
  const Exclusif::Entree entree(auditeur_, "un essai de démarrage");
  const double debut = horloge::maintenant();
  prochain_essai.store(debut + reessais().essai);
  refus_signale_.store(false);
  arret_en_sommeil_.store(false);
  try {
    _demarrer();
    _etat.alerte.store(nullptr);
    _etat.echecs_depuis.ecrire(std::nullopt);
    // The new stream's refusal, reported before this point, must outlast the start's success.
    if (!vivant.load() && refus_signale_.load()) _etat.alerte.store(textes().autorisation.data());
  } catch (const AutorisationRefusee&) {
    _etat.alerte.store(textes().autorisation.data());
    // Rights do not come back by themselves: no faster than after a refusal of a live stream.
    prochain_essai.store(std::max(prochain_essai.load(), debut + reessais().apres_refus));
  } catch (...) {
    // The run is timed awake: a night asleep between two failures is not a lasting failure.
    const double maintenant = _etat.eveille(horloge::maintenant());
    const std::optional<double> depuis = _etat.echecs_depuis.lire();
    if (!depuis) {
      _etat.echecs_depuis.ecrire(maintenant);
    } else if (maintenant - *depuis > DUREE_PANNE) {
      _etat.alerte.store(textes().panne.data());
    }
    try {
      ecrire_ligne("Capture du " + std::string(textes().nom) +
                   " impossible pour le moment : " + decrire_courante());
    } catch (...) {
      // A failed diagnostic must not turn a failed start into the listener's error.
    }
  }
}

void Noyau::_arret(CauseArret cause, const std::string& texte) noexcept {
  // The stop that a sleep causes is expected, whether the stream says so while the system
  // sleeps or once it is awake again, before this recorder has handled the wake: nobody is
  // told of it, and the wake restarts the stream. A refusal is never the sleep's doing.
  const bool veille = _etat.en_sommeil.load() || _etat.reveil.load() > reveil_traite_.load();
  const bool refus = cause == CauseArret::refus;
  const bool attendu = veille && !refus;
  arret_en_sommeil_.store(attendu);
  refus_signale_.store(refus);
  vivant.store(false);
  if (refus) _etat.alerte.store(textes().autorisation.data());
  const double delai = cause == CauseArret::autre ? reessais().apres_arret : reessais().apres_refus;
  prochain_essai.store(horloge::maintenant() + delai);
  if (attendu) return;
  try {
    ecrire_ligne("Capture du " + std::string(textes().nom) + " arrêtée : " + texte);
  } catch (...) {
    // Nothing may leave a stop notification, not even a failed diagnostic.
  }
}

void Noyau::_demarrer(Plateforme& p) {
  Demarrage d(*this);
  p.demarrer(d);
  if (!d.engagee_) throw ErreurExecution("la plateforme n'a engagé aucune séance de capture");
  dernier_paquet.store(0.0);
  // This attempt's session may have reported its stop before the answer: the stop wins. Set
  // first and checked after, so that a stop marked after the check also clears `vivant` after
  // this store.
  vivant.store(true);
  if (d.prise_->arretee()) vivant.store(false);
}

void Noyau::_arreter() noexcept {
  vivant.store(false);
  if (seance_) seance_->arreter();
}

void Noyau::_lacher() noexcept {
  _arreter();
  // The session's receiver links back to the recorder; letting it go breaks that cycle.
  seance_.reset();
}

Prise::Prise(std::shared_ptr<Noyau> noyau) noexcept : noyau_(std::move(noyau)) {}

void Prise::recevoir(const OctetsPaquet& octets, std::int64_t trames,
                     const FormatSon& format) noexcept {
  noyau_->recevoir(octets, trames, format);
}

void Prise::paquet_illisible() noexcept {
  noyau_->_paquet_rate();
}

AttenteLecteur Prise::attente_lecteur() const noexcept {
  try {
    const Tampon::Manque m = noyau_->tampon.manque();
    return {static_cast<double>(m.echantillons) / noyau_->taux, m.prise};
  } catch (...) {
    return {};  // the queue's lock failed: nothing to time a wake by
  }
}

void Prise::arret(CauseArret cause, std::optional<std::int64_t>,
                  const std::string& texte) noexcept {
  arretee_.store(true);
  noyau_->_arret(cause, texte);
}

Demarrage::Demarrage(Noyau& n) : noyau_(n) {
  std::shared_ptr<Noyau> partage = n.weak_from_this().lock();
  if (!partage) throw ErreurExecution("enregistreur sans référence partagée : rien à relier");
  prise_ = std::make_shared<Prise>(std::move(partage));
}

double Demarrage::taux() const noexcept {
  return noyau_.taux;
}

void Demarrage::arreter_precedente() noexcept {
  noyau_._arreter();
}

void Demarrage::engager(std::unique_ptr<Seance> seance) {
  if (!seance) throw ErreurExecution("engagement sans séance de capture");
  if (engagee_) throw ErreurExecution("une séance de capture est déjà engagée pour cet essai");
  Noyau& n = noyau_;
  n._arreter();
  n.format.ecrire(std::nullopt);
  n.reechantillonneur.ecrire(nullptr);
  n.reechantillonneur_impossible.store(false);
  n.tampon.vider();
  std::unique_ptr<Seance> ancienne = std::exchange(n.seance_, std::move(seance));
  engagee_ = true;
  n.debut_flux_.store(horloge::maintenant());
  // Stopped above; its handles go now, the new session holding its own.
  ancienne.reset();
}

Enregistreur::Enregistreur(double taux) : Enregistreur(taux, plateforme_par_defaut()) {}

Enregistreur::Enregistreur(double taux, std::shared_ptr<Plateforme> plateforme)
    : noyau_(std::make_shared<Noyau>(taux, std::move(plateforme))) {}

Enregistreur::~Enregistreur() {
  noyau_->_lacher();
}

Enregistreur::Portee::Portee(Enregistreur& enregistreur) : enregistreur_(&enregistreur) {
  enregistreur.noyau()._essayer();
}

Enregistreur::Portee::Portee(Portee&& autre) noexcept
    : enregistreur_(std::exchange(autre.enregistreur_, nullptr)) {}

Enregistreur::Portee::~Portee() {
  if (enregistreur_) enregistreur_->noyau()._arreter();
}

}  // namespace capture_mac
