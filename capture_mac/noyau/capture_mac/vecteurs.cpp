// The stereo mix-down in vectors: two channels, four to sixteen frames at a time, for the usual
// stream formats on a little-endian host. Lane by lane the same sums and the same scaling as the
// scalar loop of decoding, so the same bits; what is left over goes through that loop.

#include "vecteurs.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include "codages.hpp"
#include "largeur.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capture_mac::vecteurs {
namespace {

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
  const Largeur largeur = largeur_permise();
  constexpr bool entier = std::is_same_v<Codage, codages::Entier16>;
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
  if constexpr (std::is_same_v<Codage, codages::Flottant32>) {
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
  } else if constexpr (std::is_same_v<Codage, codages::Entier16>) {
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

}  // namespace

std::size_t flottants32_stereo(const std::byte* octets, float* sortie, std::size_t f,
                               bool entrelace, std::size_t par_voie) {
#ifdef QUORVEL_VECTEURS
  return entrelace ? stereo_vectoriel<codages::Flottant32, true>(octets, sortie, f, par_voie)
                   : stereo_vectoriel<codages::Flottant32, false>(octets, sortie, f, par_voie);
#else
  (void)octets, (void)sortie, (void)f, (void)entrelace, (void)par_voie;
  return 0;
#endif
}

std::size_t entiers16_stereo(const std::byte* octets, float* sortie, std::size_t f, bool entrelace,
                             std::size_t par_voie) {
#ifdef QUORVEL_VECTEURS
  return entrelace ? stereo_vectoriel<codages::Entier16, true>(octets, sortie, f, par_voie)
                   : stereo_vectoriel<codages::Entier16, false>(octets, sortie, f, par_voie);
#else
  (void)octets, (void)sortie, (void)f, (void)entrelace, (void)par_voie;
  return 0;
#endif
}

}  // namespace capture_mac::vecteurs
