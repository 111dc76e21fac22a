#include "paquets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>

#include "erreurs.hpp"

namespace capture_mac {
namespace {

// Nearest whole number, exact halves to the even neighbour, whatever the rounding mode.
double plus_proche_entier(double x) {
  const double bas = std::floor(x);
  const double ecart = x - bas;  // exact
  if (ecart > 0.5) return bas + 1.0;
  if (ecart < 0.5) return bas;
  return std::fmod(bas, 2.0) == 0.0 ? bas : bas + 1.0;
}

template <class U>
U inverser_octets(U u) {
  U r = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    r = static_cast<U>((r << 8) | (u & 0xFF));
    u = static_cast<U>(u >> 8);
  }
  return r;
}

// A little-endian value of type T at `p`, on any host. Packet bytes carry no alignment
// promise, hence memcpy.
template <class T, class U>
T lire_le(const std::byte* p) {
  static_assert(sizeof(T) == sizeof(U));
  U brut;
  std::memcpy(&brut, p, sizeof brut);
  if constexpr (std::endian::native == std::endian::big) brut = inverser_octets(brut);
  T valeur;
  std::memcpy(&valeur, &brut, sizeof valeur);
  return valeur;
}

// The four decodable sample types: how one sample is read, and the precision its means are
// computed in. The integer scalings are by powers of two, hence exact, so the sums come out
// the same whether or not the compiler fuses them into multiply-adds.
struct Flottant32 {
  using Valeur = float;
  static constexpr std::size_t largeur = 4;
  static float lire(const std::byte* p) { return lire_le<float, std::uint32_t>(p); }
};
struct Flottant64 {
  using Valeur = double;
  static constexpr std::size_t largeur = 8;
  static double lire(const std::byte* p) { return lire_le<double, std::uint64_t>(p); }
};
struct Entier16 {
  using Valeur = double;
  static constexpr std::size_t largeur = 2;
  static double lire(const std::byte* p) {
    return static_cast<double>(lire_le<std::int16_t, std::uint16_t>(p)) / 32768.0;
  }
};
struct Entier32 {
  using Valeur = double;
  static constexpr std::size_t largeur = 4;
  static double lire(const std::byte* p) {
    return static_cast<double>(lire_le<std::int32_t, std::uint32_t>(p)) / 2147483648.0;
  }
};

// Channel k of frame i lies at byte i * pas_trame + k * pas_voie. The channel count and the
// layout are template parameters so that the stereo loops have constant strides and trip
// counts; C = 0 means a count known only at run time. The mean is summed in channel order and
// divided in the precision of the sample type.
template <class Codage, std::size_t C, bool Entrelace>
void moyennes(const std::byte* __restrict octets, float* __restrict sortie, std::size_t f,
              std::size_t canaux, std::size_t par_voie) {
  using V = typename Codage::Valeur;
  constexpr std::size_t L = Codage::largeur;
  const std::size_t c = C != 0 ? C : canaux;
  const std::size_t pas_trame = Entrelace ? c * L : L;
  const std::size_t pas_voie = Entrelace ? L : par_voie * L;
  const V diviseur = static_cast<V>(c);
  for (std::size_t i = 0; i < f; ++i) {
    const std::byte* p = octets + i * pas_trame;
    V somme = Codage::lire(p);
    for (std::size_t k = 1; k < c; ++k) somme += Codage::lire(p + k * pas_voie);
    sortie[i] = static_cast<float>(somme / diviseur);
  }
}

// Decodes and mixes down in one pass, straight into the block's storage. `valeurs` is N, the
// number of samples in `octets`; `trames` is the packet's frame count, already made >= 0.
template <class Codage>
Bloc reduire(const std::byte* octets, std::size_t valeurs, std::size_t trames, std::int64_t canaux,
             bool entrelace) {
  constexpr std::size_t L = Codage::largeur;
  std::vector<float> sortie;

  if (canaux <= 1) {
    sortie.resize(std::min(trames, valeurs));
    if constexpr (std::is_same_v<Codage, Flottant32> &&
                  std::endian::native == std::endian::little) {
      // The stream's usual format: the samples are already what the block holds.
      if (!sortie.empty()) std::memcpy(sortie.data(), octets, sortie.size() * sizeof(float));
      return Bloc(std::move(sortie));
    }
    float* __restrict s = sortie.data();
    for (std::size_t i = 0, f = sortie.size(); i < f; ++i) {
      s[i] = static_cast<float>(Codage::lire(octets + i * L));
    }
    return Bloc(std::move(sortie));
  }

  const auto c = static_cast<std::size_t>(canaux);
  // N / c is both the number of whole frames (interleaved) and the length of each channel's
  // run (channel after channel); values beyond them are left out.
  const std::size_t par_voie = valeurs / c;
  sortie.resize(std::min(trames, par_voie));
  const std::size_t f = sortie.size();
  if (c == 2) {
    (entrelace ? moyennes<Codage, 2, true> : moyennes<Codage, 2, false>)(octets, sortie.data(), f,
                                                                         c, par_voie);
  } else {
    (entrelace ? moyennes<Codage, 0, true> : moyennes<Codage, 0, false>)(octets, sortie.data(), f,
                                                                         c, par_voie);
  }
  return Bloc(std::move(sortie));
}

FormatSon format_de_secours(std::int64_t n, std::size_t longueur, double taux_demande) {
  FormatSon f;
  f.taux = taux_demande;
  f.canaux = 1;
  if (n > 0) {
    const double voies =
        plus_proche_entier(static_cast<double>(longueur) / (4.0 * static_cast<double>(n)));
    f.canaux = std::max<std::int64_t>(1, static_cast<std::int64_t>(voies));
  }
  f.bits = 32;
  f.flottant = true;
  f.entrelace = false;
  return f;
}

}  // namespace

void _fonction_absente(const char* nom) {
  throw ErreurExecution(std::string("la liaison CoreMedia n'a pas la fonction ") + nom);
}

std::vector<std::byte> _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc,
                               std::size_t longueur) {
  const auto copier = _fonction(modules.CMBlockBufferCopyDataBytes, "CMBlockBufferCopyDataBytes");
  std::vector<std::byte> destination(longueur);
  const OSStatus statut = copier(bloc, 0, longueur, destination.data());
  if (statut != 0) {
    throw ErreurExecution("CMBlockBufferCopyDataBytes : " + std::to_string(statut));
  }
  return destination;
}

ChampsDescription _champs(const AudioStreamBasicDescription* description) {
  if (!description) {
    throw ErreurExecution("le format du paquet n'a pas de description de flux audio");
  }
  ChampsDescription champs;
  champs.mSampleRate = description->mSampleRate;
  champs.mFormatID = description->mFormatID;
  champs.mFormatFlags = description->mFormatFlags;
  champs.mBytesPerPacket = description->mBytesPerPacket;
  champs.mFramesPerPacket = description->mFramesPerPacket;
  champs.mBytesPerFrame = description->mBytesPerFrame;
  champs.mChannelsPerFrame = description->mChannelsPerFrame;
  champs.mBitsPerChannel = description->mBitsPerChannel;
  return champs;
}

FormatSon _format(const ModulesCoreMedia& modules, CMSampleBufferRef paquet, std::int64_t n,
                  std::size_t longueur, double taux_demande) noexcept {
  try {
    const auto description_format =
        _fonction(modules.CMSampleBufferGetFormatDescription, "CMSampleBufferGetFormatDescription");
    const auto description_flux =
        _fonction(modules.CMAudioFormatDescriptionGetStreamBasicDescription,
                  "CMAudioFormatDescriptionGetStreamBasicDescription");
    const CMFormatDescriptionRef format = description_format(paquet);
    if (!format) throw ErreurExecution("le paquet audio n'a pas de description de format");
    const ChampsDescription champs = _champs(description_flux(format));

    const std::uint32_t drapeaux = champs.mFormatFlags;
    FormatSon f;
    f.taux = champs.mSampleRate;
    f.canaux = champs.mChannelsPerFrame == 0 ? 1 : champs.mChannelsPerFrame;
    f.bits = champs.mBitsPerChannel == 0 ? 32 : champs.mBitsPerChannel;
    f.flottant = (drapeaux & FLOTTANT) != 0;
    f.entrelace = (drapeaux & VOIES_SEPAREES) == 0;
    return f;
  } catch (...) {
    // Written whatever the recorder has already reported: a stream taken on a guessed format
    // must leave a trace of why.
    try {
      ecrire_trace_courante(std::cerr);
    } catch (...) {
      // Nothing more can be said if standard error cannot take it.
    }
  }
  return format_de_secours(n, longueur, taux_demande);
}

Bloc en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son) {
  const FormatSon& f = format_son;
  std::size_t largeur = 0;
  Bloc (*reduction)(const std::byte*, std::size_t, std::size_t, std::int64_t, bool) = nullptr;
  if (f.flottant && f.bits == 32) {
    largeur = Flottant32::largeur;
    reduction = &reduire<Flottant32>;
  } else if (f.flottant && f.bits == 64) {
    largeur = Flottant64::largeur;
    reduction = &reduire<Flottant64>;
  } else if (f.bits == 16) {
    largeur = Entier16::largeur;
    reduction = &reduire<Entier16>;
  } else if (f.bits == 32) {
    largeur = Entier32::largeur;
    reduction = &reduire<Entier32>;
  } else {
    throw ValeurInvalide("format audio inattendu : " + std::to_string(f.bits) + " bits");
  }
  if (donnees.size() % largeur != 0) {
    throw ValeurInvalide("données audio tronquées : " + std::to_string(donnees.size()) +
                         " octets ne font pas un nombre entier d'échantillons de " +
                         std::to_string(largeur) + " octets");
  }
  const std::size_t trames = n > 0 ? static_cast<std::size_t>(n) : 0;
  return reduction(donnees.data(), donnees.size() / largeur, trames, f.canaux, f.entrelace);
}

}  // namespace capture_mac
