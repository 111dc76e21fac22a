#include "capture_mac/pulse/plateforme.hpp"

#include <pulse/sample.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/essai.hpp"

namespace capture_mac::pulse {

namespace {

// The server takes whole rates; the recorder resamples what differs from its own. Rounding
// moves a rate by half a hertz at most, and the highest is brought down to the server's
// bound: both stay within the resampler's steps.
static_assert((TAUX_MINIMAL + 0.5) / TAUX_MINIMAL <= Reechantillonneur::PAS_MAXIMAL &&
              (TAUX_MINIMAL - 0.5) / TAUX_MINIMAL >= Reechantillonneur::PAS_MINIMAL &&
              PA_RATE_MAX / TAUX_MAXIMAL >= Reechantillonneur::PAS_MINIMAL);
double taux_serveur(double taux) {
  return std::clamp(std::nearbyint(taux), 1.0, static_cast<double>(PA_RATE_MAX));
}

// What the recorder holds of one PulseAudio stream.
class SeanceTenue final : public Seance {
 public:
  explicit SeanceTenue(std::unique_ptr<ConnexionPulse> seance)
      : seance_(std::move(seance)), pret_(seance_->derniere_livraison()) {}

  // The session waits for a packet under way; the recorder holds no lock that it takes.
  void arreter() noexcept override { seance_.reset(); }

  std::optional<double> derniere_livraison() const noexcept override {
    if (!seance_) return 0.0;
    const double d = seance_->derniere_livraison();
    // Readiness is no delivery: the watchdog's allowance grows back only on a real one.
    return d == pret_ ? 0.0 : d;
  }

 private:
  std::unique_ptr<ConnexionPulse> seance_;
  const double pret_;
};

class PlateformePulse final : public Plateforme {
 public:
  PlateformePulse(const Limites& limites, std::string serveur)
      : limites_(limites), serveur_(std::move(serveur)) {}

  void demarrer(Demarrage& d) override {
    d.arreter_precedente();
    // Returns once the stream is ready, or fails within the limits: no start is left pending.
    std::unique_ptr<ConnexionPulse> s =
        ConnexionPulse::ouvrir(taux_serveur(d.taux()), d.recepteur(), limites_, serveur_);
    d.engager(std::make_unique<SeanceTenue>(std::move(s)));
  }

  const Textes& textes() const noexcept override { return TEXTES_SERVEUR_SON; }
  const Reessais& reessais() const noexcept override { return REESSAIS_SERVEUR_SON; }
  // Packets come under the main loop's lock, which stopping a session takes.
  bool traces_differees() const noexcept override { return true; }

  // The library loads, a server answers, and its default output has a monitor to hear.
  std::string verifier() override {
    const Serveur s = ConnexionPulse::interroger(limites_, serveur_);
    return "Serveur de son prêt (« " + s.nom + " » " + s.version + ", sortie par défaut « " +
           s.sortie + " », écoute de « " + s.moniteur + " »)";
  }

  // No server to answer, or none whose default output can be heard: capture would be silence.
  // A refused access is left to the start, which raises the permission alert.
  std::optional<std::string> empechement() override {
    try {
      ConnexionPulse::interroger(limites_, serveur_);
      return std::nullopt;
    } catch (const AutorisationRefusee&) {
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string("aucun serveur de son utilisable ici (") + e.what() +
             ") : démarrer celui de la session (« systemctl --user start pipewire-pulse » ou "
             "« pulseaudio --start »)";
    }
  }

  // The samples as the server hands them over, 32-bit floats, through a fresh recorder's
  // reception; the server itself is not needed.
  ResultatEssai essai_paquet(double taux, std::int64_t canaux, bool entrelace) override {
    essai::valider(taux, canaux);
    const std::vector<std::vector<float>> voies = essai::signal(taux, canaux);
    const std::size_t trames = voies[0].size();
    std::vector<float> echantillons(trames * voies.size());
    for (std::size_t v = 0; v < voies.size(); ++v) {
      for (std::size_t i = 0; i < trames; ++i) {
        echantillons[entrelace ? i * voies.size() + v : v * trames + i] = voies[v][i];
      }
    }
    Enregistreur enregistreur(16000.0, plateforme());
    Noyau& noyau = enregistreur.noyau();
    noyau.recevoir(std::as_bytes(std::span<const float>(echantillons)),
                   static_cast<std::int64_t>(trames), FormatSon{taux, canaux, 32, true, entrelace});
    Bloc obtenu = noyau.tampon.prendre(16000, 0.0);
    return {essai::attendu(voies, taux), std::move(obtenu)};
  }

 private:
  const Limites limites_;
  const std::string serveur_;
};

}  // namespace

std::shared_ptr<Plateforme> plateforme(const Limites& limites, std::string serveur) {
  return std::make_shared<PlateformePulse>(limites, std::move(serveur));
}

std::shared_ptr<Plateforme> plateforme_du_systeme() {
  static const std::shared_ptr<Plateforme> unique = plateforme();
  return unique;
}

}  // namespace capture_mac::pulse
