#include "paquets.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace capture_mac {

namespace {

// Equal rates: the resampler would give the samples as they are.
bool meme_taux(const Reechantillonneur& r) {
  const double pas = r.pas();
  return r.entier() && pas > 0.5 && pas < 1.5;
}

}  // namespace

void _copier_a_part(const OctetsPaquet& octets, ZonesReception& zones) {
  // Grown only when a packet is longer than any before; never cleared, as the copy overwrites.
  const std::size_t longueur = octets.taille();
  const std::size_t elements = longueur / sizeof(float) + (longueur % sizeof(float) != 0);
  if (zones.octets.size() < elements) zones.octets.resize(elements);
  octets.copier(zones.octets.data());
}

Bloc _convertir(const OctetsPaquet& octets, bool copies, std::int64_t n,
                const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                ZonesReception& zones) {
  if (octets.en_memoire()) {
    return _convertir_octets(octets.memoire(), n, format_son, reechantillonneur, zones);
  }
  const FormatSon& f = format_son;
  const std::size_t longueur = octets.taille();
  if (!copies && meme_taux(reechantillonneur) && f.flottant && f.bits == 32 && f.canaux <= 1 &&
      std::endian::native == std::endian::little && longueur > 0 && longueur % sizeof(float) == 0) {
    // Mono 32-bit float at the recorder's rate: the packet's bytes are the block's samples,
    // copied once, straight into it.
    const std::size_t valeurs = longueur / sizeof(float);
    return zones.reserve.remplir(valeurs, [&](float* cible) {
      octets.copier(cible);
      return std::min(valeurs, static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    });
  }

  if (!copies) _copier_a_part(octets, zones);
  const std::span<const std::byte> donnees(reinterpret_cast<const std::byte*>(zones.octets.data()),
                                           longueur);
  if (meme_taux(reechantillonneur) || !sur_place(f)) {
    return _convertir_octets(donnees, n, f, reechantillonneur, zones);
  }
  // The bytes are ours: mixed down over themselves, and resampled from there.
  const std::size_t m = en_mono(donnees, n, f, zones.octets.data());
  return _reechantillonner(std::span<const float>(zones.octets.data(), m), reechantillonneur,
                           zones);
}

Bloc _convertir_octets(std::span<const std::byte> donnees, std::int64_t n,
                       const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                       ZonesReception& zones) {
  const FormatSon& f = format_son;
  const std::size_t m = trames_mono(donnees.size(), n, f);
  if (meme_taux(reechantillonneur)) {
    // Decoded straight into the block: for mono 32-bit float, its one copy.
    return zones.reserve.remplir(m, [&](float* cible) { return en_mono(donnees, n, f, cible); });
  }
  zones.mono.resize(m);
  en_mono(donnees, n, f, zones.mono.data());
  return _reechantillonner(zones.mono, reechantillonneur, zones);
}

Bloc _reechantillonner(std::span<const float> mono, Reechantillonneur& reechantillonneur,
                       ZonesReception& zones) {
  // Resampled straight into the block. A packet that gives no sample still goes through: the
  // resampler carries it over to the next one.
  const std::size_t sortie = reechantillonneur.sortie_pour(mono.size());
  if (sortie == 0) {
    float aucun = 0.0f;
    reechantillonneur.traiter(mono, &aucun);
    return Bloc();
  }
  return zones.reserve.remplir(
      sortie, [&](float* cible) { return reechantillonneur.traiter(mono, cible); });
}

}  // namespace capture_mac
