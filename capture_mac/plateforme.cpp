// The platform that recorders use unless told otherwise: the first of this build's platforms,
// listed in capture_mac/CMakeLists.txt in order of preference. On a Mac, ScreenCaptureKit.
// Elsewhere QUORVEL_PLATEFORME (pulse or macos) chooses among them.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/plateformes.hpp"

namespace capture_mac {

namespace {
std::shared_ptr<Plateforme> premiere() {
  const auto construites = plateformes::construites();
  if (construites.empty()) {
    throw ValeurInvalide("aucune plateforme de capture dans cette construction");
  }
  return construites.front().fabrique();
}
}  // namespace

#ifndef __APPLE__
std::shared_ptr<Plateforme> plateforme_nommee(const char* valeur) {
  const std::string_view nom = valeur ? valeur : "";
  if (nom.empty()) return premiere();
  const auto construites = plateformes::construites();
  for (const auto& p : construites) {
    if (nom == p.nom) return p.fabrique();
  }
  for (const auto& p : plateformes::absentes()) {
    if (nom != p.nom) continue;
    std::string texte = std::string(p.texte) + " (QUORVEL_PLATEFORME=" + std::string(nom) + ")";
    if (!construites.empty()) {
      texte += " : essaie QUORVEL_PLATEFORME=" + std::string(construites.front().nom);
    }
    throw ValeurInvalide(texte);
  }
  // Every platform of this system, built or not: "pulse ou macos".
  const auto noms = plateformes::connues();
  std::string liste;
  for (std::size_t i = 0; i < noms.size(); ++i) {
    if (i > 0) liste += i + 1 == noms.size() ? " ou " : ", ";
    liste += noms[i];
  }
  throw ValeurInvalide("plateforme de capture inconnue : \u00ab " + std::string(nom) + " \u00bb (" +
                       liste + ")");
}
#endif

std::shared_ptr<Plateforme> plateforme_par_defaut() {
#ifdef __APPLE__
  // The product reads no environment on the Mac: it has one platform.
  return premiere();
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

std::string verifier() {
  return plateforme_par_defaut()->verifier();
}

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
