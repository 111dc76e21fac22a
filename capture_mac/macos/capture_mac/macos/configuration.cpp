#include "capture_mac/macos/configuration.hpp"

#include <cmath>
#include <sstream>

#include "capture_mac/erreurs.hpp"

namespace capture_mac::macos {

Objet _configuration(double taux) {
  // Truncated as the platform takes it; only what no NSInteger can hold is refused.
  if (!std::isfinite(taux) || taux < 0.0 || taux > 1e9) {
    std::ostringstream message;
    message << "fréquence invalide pour la configuration du flux : " << taux;
    throw ValeurInvalide(message.str());
  }
  const Cadre& c = charger();
  Bassin bassin;
  Objet configuration = nouveau(c, c.cls.SCStreamConfiguration);
  if (!configuration)
    throw ErreurExecution("ScreenCaptureKit ne crée pas de configuration de flux");
  const id k = configuration.get();
  const Selecteurs& s = c.sel;
  envoyer<void(BOOL)>(c, k, s.setCapturesAudio, YES);
  envoyer<void(NSInteger)>(c, k, s.setSampleRate, static_cast<NSInteger>(taux));
  envoyer<void(NSInteger)>(c, k, s.setChannelCount, 1);
  envoyer<void(BOOL)>(c, k, s.setExcludesCurrentProcessAudio, YES);
  envoyer<void(std::size_t)>(c, k, s.setWidth, 2);
  envoyer<void(std::size_t)>(c, k, s.setHeight, 2);
  envoyer<void(CMTime)>(c, k, s.setMinimumFrameInterval, c.coremedia.CMTimeMake(1, 1));
  envoyer<void(BOOL)>(c, k, s.setShowsCursor, NO);
  return configuration;
}

}  // namespace capture_mac::macos
