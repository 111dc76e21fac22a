#include "enregistreur.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "erreurs.hpp"
#include "horloge.hpp"

namespace capture_mac {

EtatCapture _etat;

std::optional<std::string_view> alerte() {
  const char* texte = _etat.alerte.load(std::memory_order_acquire);
  if (!texte) return std::nullopt;
  return std::string_view(texte);
}

namespace {

// Longest block that one record call will make: an hour of sound at the recorder's rate.
constexpr double DUREE_BLOC_MAXIMALE = 3600.0;
// A recorder counts as active while its last packet is younger than this.
constexpr double FRAICHEUR = 0.5;
// The queue keeps this many seconds of sound.
constexpr double SECONDES_GARDEES = 3.0;

double taux_valide(double taux) {
  // Beyond 10 MHz the queue's bound stops making sense for sound.
  if (!std::isfinite(taux) || taux <= 0.0 || taux > 1e7) {
    std::ostringstream message;
    message << "taux d'échantillonnage invalide : " << taux
            << " (il faut un nombre positif de hertz, au plus 10 000 000)";
    throw ValeurInvalide(message.str());
  }
  return taux;
}

void dormir(double secondes) {
  if (secondes > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(secondes));
}

void ecrire_ligne(const std::string& ligne) {
  std::string texte = ligne + '\n';
  std::cerr << texte << std::flush;
}

}  // namespace

Noyau::Noyau(double taux_demande, std::shared_ptr<Plateforme> plateforme)
    : taux(taux_valide(taux_demande)),
      tampon(static_cast<std::size_t>(taux * SECONDES_GARDEES)),
      plateforme_(std::move(plateforme)) {
  if (!plateforme_) throw ValeurInvalide("enregistreur sans plateforme de capture");
}

Noyau::~Noyau() = default;

Trames Noyau::record(std::int64_t numframes) {
  if (numframes < 0) {
    throw ValeurInvalide("nombre de trames négatif : " + std::to_string(numframes));
  }
  if (static_cast<double>(numframes) > taux * DUREE_BLOC_MAXIMALE) {
    throw ValeurInvalide("bloc trop long : " + std::to_string(numframes) +
                         " trames, plus d'une heure de son");
  }
  const auto n = static_cast<std::size_t>(numframes);
  const double duree = static_cast<double>(numframes) / taux;

  if (!vivant.load() && horloge::maintenant() >= prochain_essai.load()) _essayer();

  Bloc pris;
  if (vivant.load()) {
    const bool actif = horloge::maintenant() - dernier_paquet.load() < FRAICHEUR;
    pris = tampon.prendre(n, actif ? 3.0 * duree : duree);
  } else {
    dormir(duree);
  }
  if (pris.size() == n) return Trames{std::move(pris)};
  std::vector<float> complet(n, 0.0f);
  if (!pris.empty()) std::memcpy(complet.data(), pris.data(), pris.size() * sizeof(float));
  return Trames{Bloc(std::move(complet))};
}

void Noyau::_essayer() {
  prochain_essai.store(horloge::maintenant() + REESSAI);
  try {
    _demarrer();
    _etat.alerte.store(nullptr);
    _etat.echecs_depuis.ecrire(std::nullopt);
  } catch (const AutorisationRefusee&) {
    _etat.alerte.store(MESSAGE_AUTORISATION.data());
  } catch (...) {
    const double maintenant = horloge::maintenant();
    const std::optional<double> depuis = _etat.echecs_depuis.lire();
    if (!depuis) {
      _etat.echecs_depuis.ecrire(maintenant);
    } else if (maintenant - *depuis > DUREE_PANNE) {
      _etat.alerte.store(MESSAGE_PANNE.data());
    }
    try {
      ecrire_ligne("Capture du son du Mac impossible pour le moment : " + decrire_courante());
    } catch (...) {
      // A failed diagnostic must not turn a failed start into the listener's error.
    }
  }
}

void Noyau::_arret(std::optional<std::int64_t> code, const std::string& texte) noexcept {
  vivant.store(false);
  if (code == REFUS) _etat.alerte.store(MESSAGE_AUTORISATION.data());
  const double delai = (code == REFUS || code == ARRET_UTILISATEUR) ? REESSAI : REESSAI_APRES_ARRET;
  prochain_essai.store(horloge::maintenant() + delai);
  try {
    ecrire_ligne("Capture du son du Mac arrêtée : " + texte);
  } catch (...) {
    // Nothing may leave a stop notification, not even a failed diagnostic.
  }
}

Enregistreur::Enregistreur(double taux) : Enregistreur(taux, plateforme_par_defaut()) {}

Enregistreur::Enregistreur(double taux, std::shared_ptr<Plateforme> plateforme)
    : noyau_(std::make_shared<Noyau>(taux, std::move(plateforme))) {}

Enregistreur::~Enregistreur() {
  noyau_->_arreter();
  // The output object links back to the recorder; letting it go breaks that cycle.
  noyau_->sortie.reset();
  noyau_->file.reset();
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
