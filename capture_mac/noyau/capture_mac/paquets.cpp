#include "paquets.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <type_traits>

#include "arithmetique.hpp"
#include "erreurs.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capture_mac {
namespace {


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
  static std::int16_t entier(const std::byte* p) { return lire_le<std::int16_t, std::uint16_t>(p); }
  static double lire(const std::byte* p) { return static_cast<double>(entier(p)) / 32768.0; }
};
struct Entier32 {
  using Valeur = double;
  static constexpr std::size_t largeur = 4;
  static double lire(const std::byte* p) {
    return static_cast<double>(lire_le<std::int32_t, std::uint32_t>(p)) / 2147483648.0;
  }
};

// Two channels, four or eight frames at a time, for the usual stream formats on a
// little-endian host: the same sums and the same scaling as the loop above, lane by lane, so
// the same bits; what is left over goes through that loop.
#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_VECTEURS 1
using V4f = float __attribute__((vector_size(16)));
using V4i = std::int32_t __attribute__((vector_size(16)));
using V8s = std::int16_t __attribute__((vector_size(16)));
using V8i = std::int32_t __attribute__((vector_size(32)));
using V8f = float __attribute__((vector_size(32)));

template <class V>
V charger(const std::byte* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
void ranger(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

#if defined(__x86_64__)
#define QUORVEL_LARGES 1
// Stereo by eights and sixteens, for processors with 256-bit and 512-bit vectors, chosen at run
// time: lane by lane the operations of the loops below, channel 0 first. Each returns how many
// frames it did.

__attribute__((target("avx2"))) std::size_t entier16_par_huit(const std::byte* octets,
                                                              float* sortie, std::size_t f) {
  const __m256i un = _mm256_set1_epi16(1);
  const __m256 echelle = _mm256_set1_ps(1.0f / 65536.0f);
  std::size_t i = 0;
  for (; i + 8 <= f; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(octets + 4 * i));
    _mm256_storeu_ps(sortie + i,
                     _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(x, un)), echelle));
  }
  return i;
}

// GCC 12's 512-bit intrinsics read a deliberately undefined vector, which it then warns about.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx512f,avx512bw"))) std::size_t entier16_par_seize(const std::byte* octets,
                                                                           float* sortie,
                                                                           std::size_t f) {
  const __m512i un = _mm512_set1_epi16(1);
  const __m512 echelle = _mm512_set1_ps(1.0f / 65536.0f);
  std::size_t i = 0;
  for (; i + 16 <= f; i += 16) {
    const __m512i x = _mm512_loadu_si512(octets + 4 * i);
    _mm512_storeu_ps(sortie + i,
                     _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_madd_epi16(x, un)), echelle));
  }
  return i;
}

__attribute__((target("avx2"))) std::size_t flottant32_par_huit(const std::byte* octets,
                                                                float* sortie, std::size_t f) {
  const __m256 moitie = _mm256_set1_ps(0.5f);
  std::size_t i = 0;
  for (; i + 8 <= f; i += 8) {
    const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(octets + 8 * i));
    const __m256 y = _mm256_loadu_ps(reinterpret_cast<const float*>(octets + 8 * i + 32));
    // Within each 128-bit half: frames 0, 1 of x then 0, 1 of y; the halves swap places after.
    const __m256 a = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 b = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 1, 3, 1));
    const __m256 m = _mm256_mul_ps(_mm256_add_ps(a, b), moitie);
    _mm256_storeu_ps(sortie + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(m),
                                                                        _MM_SHUFFLE(3, 1, 2, 0))));
  }
  return i;
}

__attribute__((target("avx512f"))) std::size_t flottant32_par_seize(const std::byte* octets,
                                                                    float* sortie, std::size_t f) {
  const __m512 moitie = _mm512_set1_ps(0.5f);
  const __m512i pairs =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i impairs = _mm512_add_epi32(pairs, _mm512_set1_epi32(1));
  std::size_t i = 0;
  for (; i + 16 <= f; i += 16) {
    const __m512 x = _mm512_loadu_ps(reinterpret_cast<const float*>(octets + 8 * i));
    const __m512 y = _mm512_loadu_ps(reinterpret_cast<const float*>(octets + 8 * i + 64));
    const __m512 a = _mm512_permutex2var_ps(x, pairs, y);
    const __m512 b = _mm512_permutex2var_ps(x, impairs, y);
    _mm512_storeu_ps(sortie + i, _mm512_mul_ps(_mm512_add_ps(a, b), moitie));
  }
  return i;
}

// Float channels one after the other, `par_voie` samples each.
__attribute__((target("avx512f"))) std::size_t flottant32_separes_par_seize(const std::byte* octets,
                                                                            float* sortie,
                                                                            std::size_t f,
                                                                            std::size_t par_voie) {
  const __m512 moitie = _mm512_set1_ps(0.5f);
  std::size_t i = 0;
  for (; i + 16 <= f; i += 16) {
    const __m512 a = _mm512_loadu_ps(reinterpret_cast<const float*>(octets + 4 * i));
    const __m512 b = _mm512_loadu_ps(reinterpret_cast<const float*>(octets + 4 * (par_voie + i)));
    _mm512_storeu_ps(sortie + i, _mm512_mul_ps(_mm512_add_ps(a, b), moitie));
  }
  return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

__attribute__((target("avx2"))) std::size_t flottant32_separes_par_huit(const std::byte* octets,
                                                                        float* sortie,
                                                                        std::size_t f,
                                                                        std::size_t par_voie) {
  const __m256 moitie = _mm256_set1_ps(0.5f);
  std::size_t i = 0;
  for (; i + 8 <= f; i += 8) {
    const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(octets + 4 * i));
    const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(octets + 4 * (par_voie + i)));
    _mm256_storeu_ps(sortie + i, _mm256_mul_ps(_mm256_add_ps(a, b), moitie));
  }
  return i;
}

// The widest of those that the processor, and the tests' cap, allow.
template <class Codage, bool Entrelace>
std::size_t stereo_large(const std::byte* octets, float* sortie, std::size_t f,
                         std::size_t par_voie) {
  using Largeur = Reechantillonneur::Largeur;
  const Largeur largeur = Reechantillonneur::_largeur_permise();
  constexpr bool entier = std::is_same_v<Codage, Entier16>;
  static_assert(Entrelace || !entier);
  if (largeur >= Largeur::AVX512) {
    if constexpr (!Entrelace) return flottant32_separes_par_seize(octets, sortie, f, par_voie);
    return entier ? entier16_par_seize(octets, sortie, f) : flottant32_par_seize(octets, sortie, f);
  }
  if (largeur >= Largeur::AVX2) {
    if constexpr (!Entrelace) return flottant32_separes_par_huit(octets, sortie, f, par_voie);
    return entier ? entier16_par_huit(octets, sortie, f) : flottant32_par_huit(octets, sortie, f);
  }
  return 0;
}
#endif

// Frames [0, f) of two channels mixed down; returns how many were done (a multiple of the
// vector width), the rest being left to the scalar loop.
template <class Codage, bool Entrelace>
std::size_t stereo_vectoriel(const std::byte* octets, float* sortie, std::size_t f,
                             [[maybe_unused]] std::size_t par_voie) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  if constexpr (std::is_same_v<Codage, Flottant32>) {
    std::size_t i = 0;
#ifdef QUORVEL_LARGES
    i = stereo_large<Codage, Entrelace>(octets, sortie, f, par_voie);
#endif
    for (; i + 4 <= f; i += 4) {
      V4f a, b;
      if constexpr (Entrelace) {
        const V4f x = charger<V4f>(octets + 8 * i), y = charger<V4f>(octets + 8 * i + 16);
        a = __builtin_shufflevector(x, y, 0, 2, 4, 6);
        b = __builtin_shufflevector(x, y, 1, 3, 5, 7);
      } else {
        a = charger<V4f>(octets + 4 * i);
        b = charger<V4f>(octets + 4 * (par_voie + i));
      }
      ranger(sortie + i, (a + b) * 0.5f);
    }
    return i;
  } else if constexpr (std::is_same_v<Codage, Entier16>) {
    std::size_t i = 0;
    if constexpr (Entrelace) {
#ifdef QUORVEL_LARGES
      i = stereo_large<Codage, true>(octets, sortie, f, par_voie);
#endif
      // Each frame's two channels fill one 32-bit lane: its halves, sign-extended, summed;
      // x86 has that in one instruction.
      for (; i + 4 <= f; i += 4) {
#if defined(__SSE2__)
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(octets + 4 * i));
        const V4i somme = reinterpret_cast<V4i>(_mm_madd_epi16(x, _mm_set1_epi16(1)));
#else
        const V4i x = charger<V4i>(octets + 4 * i);
        const V4i somme = ((x << 16) >> 16) + (x >> 16);
#endif
        ranger(sortie + i, __builtin_convertvector(somme, V4f) * (1.0f / 65536.0f));
      }
      return i;
    }
    // Channel after channel.
    for (; i + 8 <= f; i += 8) {
      const V8s a = charger<V8s>(octets + 2 * i);
      const V8s b = charger<V8s>(octets + 2 * (par_voie + i));
      const V8i somme = __builtin_convertvector(a, V8i) + __builtin_convertvector(b, V8i);
      ranger(sortie + i, __builtin_convertvector(somme, V8f) * (1.0f / 65536.0f));
    }
    return i;
  } else {
    return 0;
  }
}
#endif

// Channel k of frame i lies at byte i * pas_trame + k * pas_voie. The channel count and the
// layout are template parameters so that the stereo loops have constant strides and trip
// counts; C = 0 means a count known only at run time. The mean is summed in channel order and
// divided in the precision of the sample type.
template <class Codage, std::size_t C, bool Entrelace>
void moyennes(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
              std::size_t par_voie) {
  using V = typename Codage::Valeur;
  constexpr std::size_t L = Codage::largeur;
  const std::size_t c = C != 0 ? C : canaux;
  const std::size_t pas_trame = Entrelace ? c * L : L;
  const std::size_t pas_voie = Entrelace ? L : par_voie * L;
  std::size_t debut = 0;
#ifdef QUORVEL_VECTEURS
  if constexpr (C == 2) debut = stereo_vectoriel<Codage, Entrelace>(octets, sortie, f, par_voie);
#endif
  if constexpr (std::is_same_v<Codage, Entier16>) {
    // Summed as integers and scaled once. Each value v / 32768 is exact in 64-bit float and so
    // are their sums, so the mean in 64-bit float is the exact quotient of the integer sum by
    // 32768 c, rounded once: the same bits as the formula taken value by value.
    for (std::size_t i = debut; i < f; ++i) {
      const std::byte* p = octets + i * pas_trame;
      std::int64_t somme = Codage::entier(p);
      for (std::size_t k = 1; k < c; ++k) somme += Codage::entier(p + k * pas_voie);
      if constexpr (C == 2) {
        // |somme| <= 65536 is exact in 32-bit float and the scaling by a power of two too.
        sortie[i] = static_cast<float>(static_cast<std::int32_t>(somme)) * (1.0f / 65536.0f);
      } else {
        sortie[i] =
            static_cast<float>(static_cast<double>(somme) / (32768.0 * static_cast<double>(c)));
      }
    }
    return;
  }
  const V diviseur = static_cast<V>(c);
  for (std::size_t i = debut; i < f; ++i) {
    const std::byte* p = octets + i * pas_trame;
    V somme = Codage::lire(p);
    for (std::size_t k = 1; k < c; ++k) somme += Codage::lire(p + k * pas_voie);
    sortie[i] = static_cast<float>(somme / diviseur);
  }
}

// How many mono samples `valeurs` decoded values give for a frame count `trames` (>= 0).
std::size_t nombre_mono(std::size_t valeurs, std::size_t trames, std::int64_t canaux) {
  if (canaux <= 1) return std::min(trames, valeurs);
  return std::min(trames, valeurs / static_cast<std::size_t>(canaux));
}

// Decodes and mixes down in one pass, straight into `sortie`, which has room for
// nombre_mono(valeurs, trames, canaux) samples. `valeurs` is N, the number of samples in
// `octets`; `trames` is the packet's frame count, already made >= 0.
template <class Codage>
void reduire(const std::byte* octets, std::size_t valeurs, std::size_t trames, std::int64_t canaux,
             bool entrelace, float* s) {
  constexpr std::size_t L = Codage::largeur;
  const std::size_t f = nombre_mono(valeurs, trames, canaux);
  if (f == 0) return;

  if (canaux <= 1) {
    if constexpr (std::is_same_v<Codage, Flottant32> &&
                  std::endian::native == std::endian::little) {
      // The stream's usual format: the samples are already what the block holds, and already
      // in place when written over their bytes.
      if (static_cast<const void*>(s) != octets) std::memcpy(s, octets, f * sizeof(float));
    } else if constexpr (std::is_same_v<Codage, Entier16>) {
      // v / 32768 is exact in 32-bit float: the same bits as through 64-bit float.
      for (std::size_t i = 0; i < f; ++i) {
        s[i] = static_cast<float>(Codage::entier(octets + i * L)) * (1.0f / 32768.0f);
      }
    } else {
      for (std::size_t i = 0; i < f; ++i) s[i] = static_cast<float>(Codage::lire(octets + i * L));
    }
    return;
  }

  const auto c = static_cast<std::size_t>(canaux);
  // N / c is both the number of whole frames (interleaved) and the length of each channel's
  // run (channel after channel); values beyond them are left out.
  const std::size_t par_voie = valeurs / c;
  if (c == 2) {
    (entrelace ? moyennes<Codage, 2, true> : moyennes<Codage, 2, false>)(octets, s, f, c, par_voie);
  } else {
    (entrelace ? moyennes<Codage, 0, true> : moyennes<Codage, 0, false>)(octets, s, f, c, par_voie);
  }
}

// The decoding that `format_son` selects: bytes per sample and the pass that mixes down.
struct Decodage {
  std::size_t largeur;
  void (*reduction)(const std::byte*, std::size_t, std::size_t, std::int64_t, bool, float*);
};

Decodage decodage(const FormatSon& f) {
  if (f.flottant && f.bits == 32) return {Flottant32::largeur, &reduire<Flottant32>};
  if (f.flottant && f.bits == 64) return {Flottant64::largeur, &reduire<Flottant64>};
  if (f.bits == 16) return {Entier16::largeur, &reduire<Entier16>};
  if (f.bits == 32) return {Entier32::largeur, &reduire<Entier32>};
  throw ValeurInvalide("format audio inattendu : " + std::to_string(f.bits) + " bits");
}

// The number of values in `octets` bytes; fails for a byte count that is not whole samples.
std::size_t nombre_valeurs(std::size_t octets, std::size_t largeur) {
  if (octets % largeur != 0) {
    throw ValeurInvalide("données audio tronquées : " + std::to_string(octets) +
                         " octets ne font pas un nombre entier d'échantillons de " +
                         std::to_string(largeur) + " octets");
  }
  return octets / largeur;
}

std::size_t trames_positives(std::int64_t n) {
  return n > 0 ? static_cast<std::size_t>(n) : 0;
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

namespace {

// Buffers are grown only when a packet is longer than any before; never cleared, as the copy
// overwrites.
template <class T>
void copier_dans(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
                 std::vector<T>& destination) {
  const auto copier = _fonction(modules.CMBlockBufferCopyDataBytes, "CMBlockBufferCopyDataBytes");
  const std::size_t elements = longueur / sizeof(T) + (longueur % sizeof(T) != 0);
  if (destination.size() < elements) destination.resize(elements);
  const OSStatus statut = copier(bloc, 0, longueur, destination.data());
  if (statut != 0) {
    throw ErreurExecution("CMBlockBufferCopyDataBytes : " + std::to_string(statut));
  }
}

}  // namespace

void _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
             std::vector<std::byte>& destination) {
  copier_dans(modules, bloc, longueur, destination);
}

void _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
             std::vector<float>& destination) {
  copier_dans(modules, bloc, longueur, destination);
}

std::vector<std::byte> _copier(const ModulesCoreMedia& modules, CMBlockBufferRef bloc,
                               std::size_t longueur) {
  std::vector<std::byte> destination(longueur);
  _copier(modules, bloc, longueur, destination);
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

bool sur_place(const FormatSon& f) {
  // A frame's sample must not be written past bytes that later frames still read: each frame's
  // bytes (interleaved) or first channel's bytes (channel after channel) must be at least as
  // wide as a float. Mono integers of 16 bits, or 16-bit channels laid one after the other,
  // are not. 16-bit samples are decoded as integers whatever the float flag says.
  return f.bits != 16 || (f.canaux >= 2 && f.entrelace);
}

std::size_t trames_mono(std::size_t octets, std::int64_t n, const FormatSon& format_son) {
  const Decodage d = decodage(format_son);
  return nombre_mono(nombre_valeurs(octets, d.largeur), trames_positives(n), format_son.canaux);
}

std::size_t en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son,
                    float* sortie) {
  const Decodage d = decodage(format_son);
  const std::size_t valeurs = nombre_valeurs(donnees.size(), d.largeur);
  const std::size_t trames = trames_positives(n);
  d.reduction(donnees.data(), valeurs, trames, format_son.canaux, format_son.entrelace, sortie);
  return nombre_mono(valeurs, trames, format_son.canaux);
}

Bloc en_mono(std::span<const std::byte> donnees, std::int64_t n, const FormatSon& format_son) {
  std::vector<float> sortie(trames_mono(donnees.size(), n, format_son));
  if (sortie.empty()) return Bloc();
  en_mono(donnees, n, format_son, sortie.data());
  return Bloc(std::move(sortie));
}

namespace {

// Equal rates: the resampler would give the samples as they are.
bool meme_taux(const Reechantillonneur& r) {
  const double pas = r.pas();
  return r.entier() && pas > 0.5 && pas < 1.5;
}

}  // namespace

Bloc _convertir(const ModulesCoreMedia& modules, CMBlockBufferRef bloc, std::size_t longueur,
                std::int64_t n, const FormatSon& format_son, Reechantillonneur& reechantillonneur,
                ZonesReception& zones) {
  const FormatSon& f = format_son;
  if (bloc && meme_taux(reechantillonneur) && f.flottant && f.bits == 32 && f.canaux <= 1 &&
      std::endian::native == std::endian::little && longueur > 0 && longueur % sizeof(float) == 0) {
    // Mono 32-bit float at the recorder's rate: the packet's bytes are the block's samples,
    // copied once, straight into it.
    const auto copier = _fonction(modules.CMBlockBufferCopyDataBytes, "CMBlockBufferCopyDataBytes");
    const std::size_t valeurs = longueur / sizeof(float);
    return zones.reserve.remplir(valeurs, [&](float* cible) {
      const OSStatus statut = copier(bloc, 0, longueur, cible);
      if (statut != 0) {
        throw ErreurExecution("CMBlockBufferCopyDataBytes : " + std::to_string(statut));
      }
      return std::min(valeurs, trames_positives(n));
    });
  }

  if (bloc) _copier(modules, bloc, longueur, zones.octets);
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
