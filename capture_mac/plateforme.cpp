// The platform that recorders use unless told otherwise. On a Mac, ScreenCaptureKit. Elsewhere,
// the sound server when the component was built with PulseAudio, or the macOS binding over the
// stand-in frameworks; QUORVEL_PLATEFORME (pulse or macos) chooses between them.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#ifdef QUORVEL_AVEC_MACOS
#include "capture_mac/macos/flux.hpp"
#endif
#ifdef QUORVEL_AVEC_PULSE
#include "capture_mac/pulse/plateforme.hpp"
#endif

namespace capture_mac {

#ifndef __APPLE__
std::shared_ptr<Plateforme> plateforme_nommee(const char* valeur) {
  const std::string_view nom = valeur ? valeur : "";
#ifdef QUORVEL_AVEC_PULSE
  if (nom.empty() || nom == "pulse") return pulse::plateforme_du_systeme();
#else
  if (nom == "pulse") {
    throw ValeurInvalide("capture PulseAudio absente de cette construction "
                         "(QUORVEL_PLATEFORME=pulse) : essaie QUORVEL_PLATEFORME=macos");
  }
#endif
#ifdef QUORVEL_AVEC_MACOS
  if (nom.empty() || nom == "macos") return macos::plateforme();
#else
  if (nom == "macos") {
    throw ValeurInvalide("liaison macOS absente de cette construction (QUORVEL_PLATEFORME=macos)");
  }
  if (nom.empty()) throw ValeurInvalide("aucune plateforme de capture dans cette construction");
#endif
  throw ValeurInvalide("plateforme de capture inconnue : \u00ab " + std::string(nom) +
                       " \u00bb (pulse ou macos)");
}
#endif

std::shared_ptr<Plateforme> plateforme_par_defaut() {
#ifdef __APPLE__
  // The product reads no environment on the Mac: it has one platform.
  return macos::plateforme();
#else
  return plateforme_nommee(std::getenv("QUORVEL_PLATEFORME"));
#endif
}

std::string Plateforme::verifier() {
  throw ErreurExecution("aucune vérification de la capture pour cette plateforme");
}

ResultatEssai Plateforme::essai_paquet(double, std::int64_t, bool) {
  throw ErreurExecution("aucun essai de paquet pour cette plateforme");
}

std::string verifier() { return plateforme_par_defaut()->verifier(); }

ResultatEssai essai_paquet(double taux, std::int64_t canaux, bool entrelace) {
  return plateforme_par_defaut()->essai_paquet(taux, canaux, entrelace);
}

int executer_programme(const std::function<int()>& travail) {
  std::shared_ptr<Plateforme> plateforme;
  try {
    plateforme = plateforme_par_defaut();
  } catch (const ValeurInvalide&) {
    // The work's recorder is refused the same way, and says so as it always does.
    return travail();
  }
  return plateforme->executer(travail);
}

}  // namespace capture_mac
