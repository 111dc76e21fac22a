#include "capture_mac/pulse/plateforme.hpp"

#include <pulse/sample.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace capture_mac::pulse {

namespace {

// The server takes whole rates; the recorder resamples what differs from its own.
double taux_serveur(double taux) {
  return std::clamp(std::nearbyint(taux), 1.0, static_cast<double>(PA_RATE_MAX));
}

// What the recorder holds of one PulseAudio stream.
class SeanceTenue final : public Seance {
 public:
  explicit SeanceTenue(std::unique_ptr<SeancePulse> seance)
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
  std::unique_ptr<SeancePulse> seance_;
  const double pret_;
};

class PlateformePulse final : public Plateforme {
 public:
  PlateformePulse(const Limites& limites, std::string serveur)
      : limites_(limites), serveur_(std::move(serveur)) {}

  void demarrer(Demarrage& d) override {
    d.arreter_precedente();
    // Returns once the stream is ready, or fails within the limits: no start is left pending.
    std::unique_ptr<SeancePulse> s =
        SeancePulse::ouvrir(taux_serveur(d.taux()), d.recepteur(), limites_, serveur_);
    d.engager(std::make_unique<SeanceTenue>(std::move(s)));
  }

  const Textes& textes() const noexcept override { return TEXTES_SERVEUR_SON; }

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
