/*
 * Builds the known sound of a packet self-check and computes the block that a 16000 Hz recorder
 * should make of it. valider has to pass first: signal writes channel 0 without checking that
 * there is one.
 */
#include "capture_mac/essai.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/reechantillonneur.hpp"

namespace capture_mac::essai {

void valider(double taux, std::int64_t canaux) {
  // NaN compares false with both bounds, so only isfinite stops it.
  if (!std::isfinite(taux) || taux < 10.0 || taux > 1'000'000.0) {
    throw ValeurInvalide("essai de paquet : taux invalide (il faut de 10 à 1 000 000 Hz)");
  }
  if (canaux < 1 || canaux > 64) {
    throw ValeurInvalide("essai de paquet : nombre de canaux invalide (il faut de 1 à 64)");
  }
}

std::vector<std::vector<float>> signal(double taux, std::int64_t canaux) {
  const auto n = static_cast<std::size_t>(std::floor(taux / 10.0));
  std::vector<std::vector<float>> voies(static_cast<std::size_t>(canaux), std::vector<float>(n));
  // Dividing by n - 1 puts the ramp's end on the last frame: 48000 Hz gives 4800 frames and a step
  // of 1/4799. A single frame, as at 10 Hz, stays at -0.5.
  const double pas = n > 1 ? 1.0 / static_cast<double>(n - 1) : 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    voies[0][i] = static_cast<float>(-0.5 + static_cast<double>(i) * pas);
  }
  for (std::size_t v = 1; v < voies.size(); ++v) {
    std::fill(voies[v].begin(), voies[v].end(), static_cast<float>(0.1 * static_cast<double>(v)));
  }
  return voies;
}

Bloc attendu(const std::vector<std::vector<float>>& voies, double taux) {
  std::vector<float> moyenne(voies.empty() ? 0 : voies[0].size());
  for (std::size_t i = 0; i < moyenne.size(); ++i) {
    float somme = 0.0f;
    for (const auto& voie : voies) somme += voie[i];
    moyenne[i] = somme / static_cast<float>(voies.size());
  }
  Reechantillonneur reechantillonneur(taux, 16000.0);
  return reechantillonneur.traiter(Bloc(std::move(moyenne)));
}

}  // namespace capture_mac::essai
