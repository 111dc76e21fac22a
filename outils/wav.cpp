#include "outils/wav.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace outils {
namespace {

// WAV is little-endian whatever the machine.
void ajouter(std::vector<char>& octets, std::uint32_t valeur, int taille) {
  for (int i = 0; i < taille; ++i) octets.push_back(static_cast<char>((valeur >> (8 * i)) & 0xff));
}
void ajouter(std::vector<char>& octets, const char (&balise)[5]) {
  octets.insert(octets.end(), balise, balise + 4);
}

}  // namespace

void ecrire_wav(const std::string& chemin, std::span<const float> echantillons,
                std::uint32_t taux) {
  constexpr std::uint32_t OCTETS_PAR_ECHANTILLON = 2;
  const auto taille_donnees =
      static_cast<std::uint32_t>(echantillons.size() * OCTETS_PAR_ECHANTILLON);

  std::vector<char> octets;
  octets.reserve(44 + taille_donnees);
  ajouter(octets, "RIFF");
  ajouter(octets, 36 + taille_donnees, 4);
  ajouter(octets, "WAVE");
  ajouter(octets, "fmt ");
  ajouter(octets, 16, 4);                             // size of the format chunk
  ajouter(octets, 1, 2);                              // integer PCM
  ajouter(octets, 1, 2);                              // one channel
  ajouter(octets, taux, 4);                           // frames per second
  ajouter(octets, taux * OCTETS_PAR_ECHANTILLON, 4);  // bytes per second
  ajouter(octets, OCTETS_PAR_ECHANTILLON, 2);         // bytes per frame
  ajouter(octets, 8 * OCTETS_PAR_ECHANTILLON, 2);     // bits per sample
  ajouter(octets, "data");
  ajouter(octets, taille_donnees, 4);
  for (float x : echantillons) {
    const double borne = std::clamp(static_cast<double>(x), -1.0, 1.0);
    const auto valeur = static_cast<std::int16_t>(std::lround(borne * 32767.0));
    ajouter(octets, static_cast<std::uint16_t>(valeur), 2);
  }

  std::ofstream fichier(chemin, std::ios::binary | std::ios::trunc);
  fichier.write(octets.data(), static_cast<std::streamsize>(octets.size()));
  fichier.close();
  if (!fichier) throw std::runtime_error("impossible d'\u00e9crire " + chemin);
}

}  // namespace outils
