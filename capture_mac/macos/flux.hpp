#pragma once
// The capture stream of a recorder: one start attempt and the stop, on the listener's thread.

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/energie.hpp"

namespace capture_mac::macos {

// One start attempt: stops any previous stream, checks the permission (asking for it once per
// process), lists the displays, builds filter, output object, configuration and delivery
// queue, adds the audio and screen outputs, and starts the stream. Returns with the recorder
// live, or fails: AutorisationRefusee when the permission is missing or refused, DelaiDepasse
// when the platform does not answer, ErreurExecution otherwise.
void _demarrer(Noyau& enregistreur);

// Stops the stream held, if any, waiting at most `delais.arret`; never fails, writes nothing.
void _arreter(Noyau& enregistreur) noexcept;

// The recorder's start and stop through this stream. Holds nothing: one serves every recorder.
class PlateformeMacos final : public Plateforme {
 public:
  void demarrer(Noyau& enregistreur) override {
    suivre_energie();
    _demarrer(enregistreur);
  }
  void arreter(Noyau& enregistreur) noexcept override { _arreter(enregistreur); }
  std::optional<double> derniere_livraison(const Noyau& enregistreur) const noexcept override;
};

}  // namespace capture_mac::macos
