#pragma once
// The capture stream of a recorder: one start attempt, on the listener's thread.

#include <memory>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/energie.hpp"
#include "capture_mac/macos/seance.hpp"

namespace capture_mac::macos {

// The recorder's start attempts through ScreenCaptureKit. Holds nothing: one serves every
// recorder.
class PlateformeMacos final : public Plateforme {
 public:
  // Stops any previous stream, checks the permission (asking for it once per process), lists
  // the displays, builds filter, output object, configuration and delivery queue, adds the
  // audio and screen outputs, commits the new session and starts its stream. Fails with
  // AutorisationRefusee when the permission is missing or refused, DelaiDepasse when the
  // platform does not answer, ErreurExecution otherwise.
  void demarrer(Demarrage& d) override;
  // On the main thread: runs `travail` on a thread of its own while this one runs the main
  // run loop, which serves the main queue, until the work is done. Elsewhere, or when the run
  // loop cannot be loaded (the capture then goes silent on its own), in place. Fails only as
  // the work does, or with std::system_error when no thread can be started.
  int executer(const std::function<int()>& travail) override;
  const Textes& textes() const noexcept override { return TEXTES_MAC; }
  const Reessais& reessais() const noexcept override { return REESSAIS_MAC; }
  // ScreenCaptureKit's self-checks, with real CoreMedia packets (verifications.hpp).
  std::string verifier() override;
  ResultatEssai essai_paquet(double taux, std::int64_t canaux, bool entrelace) override;
};

// The one macOS platform of the process.
std::shared_ptr<Plateforme> plateforme();

// One start attempt of `enregistreur` through the macOS platform: returns with the recorder
// live (or as a stop reported before the start's answer left it), or fails as
// PlateformeMacos::demarrer does.
void _demarrer(Noyau& enregistreur);

// Stops the stream held, if any, waiting at most `delais.arret`; never fails, writes nothing.
void _arreter(Noyau& enregistreur) noexcept;

}  // namespace capture_mac::macos
