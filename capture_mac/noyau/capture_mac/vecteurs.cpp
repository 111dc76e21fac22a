// The mix-down in vectors: two to eight channels, four to sixteen frames at a time, for the
// usual stream formats on a little-endian host. Lane by lane the same sums and the same scaling
// as the scalar loop of decoding, so the same bits; what is left over goes through that loop.

#include "vecteurs.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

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

// Two to eight channels the same way at every width: a block of as many frames as a vector
// has lanes, its channels sorted out by shuffles into one vector each, summed in channel order,
// divided. Written with the compiler's vector types only, so that each width, NEON's included,
// is the same source; x86 compiles it again for 256-bit and 512-bit vectors.
using V16i = std::int32_t __attribute__((vector_size(64)));
using V16f = float __attribute__((vector_size(64)));

// The vectors of one width: floats and 32-bit integers of as many lanes, shuffled in groups.
// AVX2 shuffles within 128-bit halves in one instruction and across them in several: there
// each half holds a block of four frames of its own, put there by the loads.
template <class F, class I, class DemiF = F, class DemiI = I>
struct Types {
  using Flottants = F;
  using Entiers = I;
  // What one group of lanes is read as.
  using GroupeFlottants = DemiF;
  using GroupeEntiers = DemiI;
  static constexpr std::size_t voies = sizeof(F) / sizeof(float);
  static constexpr std::size_t groupe = sizeof(DemiF) / sizeof(float);
};
using Types4 = Types<V4f, V4i>;
using Types8 = Types<V8f, V8i, V4f, V4i>;
using Types16 = Types<V16f, V16i>;

#define QUORVEL_EN_LIGNE [[gnu::always_inline]] inline
// The loops over channels unrolled, their vectors kept in registers: -O2 would not.
#define QUORVEL_DEROULER _Pragma("GCC unroll 16")

template <class V>
QUORVEL_EN_LIGNE void lire(V& v, const std::byte* p) {
  std::memcpy(&v, p, sizeof v);
}

// Lanes [0, W / 2) from `p`, [W / 2, W) from `p + pas`: two loads joined in registers.
template <class M, class V, std::size_t... J>
QUORVEL_EN_LIGNE void lire_moities(V& v, const std::byte* p, std::size_t pas,
                                   std::index_sequence<J...>) {
  M a, b;
  lire(a, p);
  lire(b, p + pas);
  v = __builtin_shufflevector(a, b, static_cast<int>(J)...);
}

// The lanes of `v` in groups, each as wide as M, group g read from `p + g pas`: one group or
// two.
template <class M, class V>
QUORVEL_EN_LIGNE void lire_groupes(V& v, const std::byte* p, std::size_t pas) {
  if constexpr (sizeof(M) == sizeof(V)) {
    lire(v, p);
  } else {
    static_assert(2 * sizeof(M) == sizeof(V));
    lire_moities<M>(v, p, pas, std::make_index_sequence<sizeof v / sizeof v[0]>());
  }
}

// In a shuffle of vectors of W lanes in groups of G, where element m of the group of lane j
// is: the group of the first vector, then that of the second.
constexpr int element(std::size_t w, std::size_t g, std::size_t j, std::size_t m) {
  const std::size_t debut = j / g * g;
  return static_cast<int>(m < g ? debut + m : w + debut + m - g);
}

// Group by group, the lanes of `a` then `b` taken two by two: the even ones, the odd ones.
template <std::size_t G, class V, std::size_t... J>
QUORVEL_EN_LIGNE void pairs_impairs(const V& a, const V& b, V& pairs, V& impairs,
                                    std::index_sequence<J...>) {
  constexpr std::size_t W = sizeof...(J);
  pairs = __builtin_shufflevector(a, b, element(W, G, J, 2 * (J % G))...);
  impairs = __builtin_shufflevector(a, b, element(W, G, J, 2 * (J % G) + 1)...);
}

// Group by group, lane l of the third R of three vectors: element 3l + R of the group's
// sequence, from the first two (the vector `d`) or from the third.
constexpr int des_deux(std::size_t w, std::size_t g, std::size_t r, std::size_t j) {
  const std::size_t m = 3 * (j % g) + r;
  return m < 2 * g ? element(w, g, j, m) : 0;
}
constexpr int du_troisieme(std::size_t w, std::size_t g, std::size_t r, std::size_t j) {
  const std::size_t m = 3 * (j % g) + r;
  return m < 2 * g ? static_cast<int>(j) : element(w, g, j, m - g);
}
template <std::size_t R, std::size_t G, class V, std::size_t... J>
QUORVEL_EN_LIGNE void un_sur_trois(const V* e, V& s, std::index_sequence<J...>) {
  constexpr std::size_t W = sizeof...(J);
  const V d = __builtin_shufflevector(e[0], e[1], des_deux(W, G, R, J)...);
  s = __builtin_shufflevector(d, e[2], du_troisieme(W, G, R, J)...);
}

// P vectors holding P-element records one after the other, made into P vectors holding field
// k of consecutive records: element l P + k of the sequence in lane l of s[k], group of G lanes
// by group. Evens and odds apart for an even P, then each half again.
template <std::size_t P, std::size_t G, class V>
QUORVEL_EN_LIGNE void separer(const V* e, V* s) {
  constexpr std::size_t W = sizeof(V) / sizeof(e[0][0]);
  if constexpr (P == 1) {
    s[0] = e[0];
  } else if constexpr (P == 3) {
    un_sur_trois<0, G>(e, s[0], std::make_index_sequence<W>());
    un_sur_trois<1, G>(e, s[1], std::make_index_sequence<W>());
    un_sur_trois<2, G>(e, s[2], std::make_index_sequence<W>());
  } else {
    static_assert(P % 2 == 0);
    V pairs[P / 2], impairs[P / 2], a[P / 2], b[P / 2];
    QUORVEL_DEROULER
    for (std::size_t t = 0; t < P / 2; ++t) {
      pairs_impairs<G>(e[2 * t], e[2 * t + 1], pairs[t], impairs[t], std::make_index_sequence<W>());
    }
    separer<P / 2, G>(pairs, a);
    separer<P / 2, G>(impairs, b);
    QUORVEL_DEROULER
    for (std::size_t q = 0; q < P / 2; ++q) {
      s[2 * q] = a[q];
      s[2 * q + 1] = b[q];
    }
  }
}

// Each kernel below, a struct's faire<T>(octets, sortie, f, par_voie, i), does frames [i, f) as
// far as vectors of T take them and returns where it stopped. Arguments rather than a struct
// of them: the stores through `sortie` could otherwise be what changes them.
#define QUORVEL_TRAMES                                                     \
  const std::byte *const octets, float *const sortie, const std::size_t f, \
      const std::size_t par_voie, std::size_t i
#define QUORVEL_ARGUMENTS octets, sortie, f, par_voie, i

// The float mean of C channels, summed in channel order and divided as the scalar loop does.
template <std::size_t C, bool Entrelace>
struct Flottants {
  template <class T>
  QUORVEL_EN_LIGNE static std::size_t faire(QUORVEL_TRAMES) {
    using F = typename T::Flottants;
    constexpr std::size_t W = T::voies, G = T::groupe;
    for (; i + W <= f; i += W) {
      F voies[C];
      if constexpr (Entrelace) {
        F v[C];
        QUORVEL_DEROULER
        for (std::size_t k = 0; k < C; ++k) {
          lire_groupes<typename T::GroupeFlottants>(v[k], octets + 4 * (C * i + G * k), 4 * C * G);
        }
        separer<C, G>(v, voies);
      } else {
        QUORVEL_DEROULER
        for (std::size_t k = 0; k < C; ++k) lire(voies[k], octets + 4 * (k * par_voie + i));
      }
      F somme = voies[0];
      QUORVEL_DEROULER
      for (std::size_t k = 1; k < C; ++k) somme += voies[k];
      somme /= static_cast<float>(C);
      ranger(sortie + i, somme);
    }
    return i;
  }
};

// Lanes 0, W, 1, W + 1... of `a` then `b`, from lane D of each: the two interleaved back.
template <std::size_t D, class V, std::size_t... J>
QUORVEL_EN_LIGNE void entrelacer(const V& a, const V& b, V& s, std::index_sequence<J...>) {
  constexpr std::size_t W = sizeof...(J);
  s = __builtin_shufflevector(a, b, static_cast<int>((J % 2 ? W : 0) + D + J / 2)...);
}

// The mean of C 16-bit channels: their integer sum, exact, scaled once. |somme| <= 2^18 and
// 32768 C are exact floats, and 53 >= 2 x 24 + 2: a quotient of floats rounded to double then
// to float is rounded once to float, so the formula in double and this one give the same bits.
template <std::size_t C, class I, class F>
QUORVEL_EN_LIGNE void moyenne16(const I& somme, F& m) {
  m = __builtin_convertvector(somme, F);
  m /= 32768.0f * static_cast<float>(C);
}

// Each 32-bit lane holds two 16-bit samples, the first in its low half: interleaved, two
// channels of one frame, summed at once; channel after channel, two frames of one channel.
template <std::size_t C, bool Entrelace>
struct Entiers16 {
  template <class T>
  QUORVEL_EN_LIGNE static std::size_t faire(QUORVEL_TRAMES) {
    using F = typename T::Flottants;
    using I = typename T::Entiers;
    constexpr std::size_t W = T::voies, G = T::groupe;
    if constexpr (Entrelace) {
      static_assert(C % 2 == 0);
      for (; i + W <= f; i += W) {
        I v[C / 2], paires[C / 2];
        QUORVEL_DEROULER
        for (std::size_t k = 0; k < C / 2; ++k) {
          lire_groupes<typename T::GroupeEntiers>(v[k], octets + 2 * C * i + 4 * G * k, 2 * C * G);
          v[k] = ((v[k] << 16) >> 16) + (v[k] >> 16);
        }
        separer<C / 2, G>(v, paires);
        I somme = paires[0];
        QUORVEL_DEROULER
        for (std::size_t k = 1; k < C / 2; ++k) somme += paires[k];
        F m;
        moyenne16<C>(somme, m);
        ranger(sortie + i, m);
      }
    } else {
      // 2W frames at a time: the even ones in the low halves, the odd ones in the high.
      for (; i + 2 * W <= f; i += 2 * W) {
        I pairs = {}, impairs = {};
        QUORVEL_DEROULER
        for (std::size_t k = 0; k < C; ++k) {
          I x;
          lire(x, octets + 2 * (k * par_voie + i));
          pairs += (x << 16) >> 16;
          impairs += x >> 16;
        }
        F a, b, m;
        moyenne16<C>(pairs, a);
        moyenne16<C>(impairs, b);
        entrelacer<0>(a, b, m, std::make_index_sequence<W>());
        ranger(sortie + i, m);
        entrelacer<W / 2>(a, b, m, std::make_index_sequence<W>());
        ranger(sortie + i + W, m);
      }
    }
    return i;
  }
};

#ifdef QUORVEL_LARGES
template <class Noyau>
__attribute__((target("avx2"))) std::size_t par_huit(QUORVEL_TRAMES) {
  return Noyau::template faire<Types8>(QUORVEL_ARGUMENTS);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class Noyau>
__attribute__((target("avx512f,avx512bw"))) std::size_t par_seize(QUORVEL_TRAMES) {
  return Noyau::template faire<Types16>(QUORVEL_ARGUMENTS);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The widest vectors allowed, then four lanes for what they leave.
template <class Noyau>
std::size_t toutes_largeurs(const std::byte* octets, float* sortie, std::size_t f,
                            std::size_t par_voie) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  std::size_t i = 0;
#ifdef QUORVEL_LARGES
  const Largeur largeur = largeur_permise();
  if (largeur >= Largeur::AVX512) {
    i = par_seize<Noyau>(QUORVEL_ARGUMENTS);
  } else if (largeur >= Largeur::AVX2) {
    i = par_huit<Noyau>(QUORVEL_ARGUMENTS);
  }
#endif
  return Noyau::template faire<Types4>(QUORVEL_ARGUMENTS);
}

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
    if constexpr (Entrelace) {
      std::size_t i = 0;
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
    // Channel after channel, as for more channels.
    return toutes_largeurs<Entiers16<2, false>>(octets, sortie, f, par_voie);
  } else {
    return 0;
  }
}

template <template <std::size_t, bool> class Noyau>
std::size_t selon_voies(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
                        bool entrelace, std::size_t par_voie) {
  const auto choisir = [&]<std::size_t C>() {
    return entrelace ? toutes_largeurs<Noyau<C, true>>(octets, sortie, f, par_voie)
                     : toutes_largeurs<Noyau<C, false>>(octets, sortie, f, par_voie);
  };
  switch (canaux) {
    case 4:
      return choisir.template operator()<4>();
    case 6:
      return choisir.template operator()<6>();
    case 8:
      return choisir.template operator()<8>();
    default:
      return 0;
  }
}
#endif

}  // namespace

std::size_t flottants32(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
                        bool entrelace, std::size_t par_voie) {
#ifdef QUORVEL_VECTEURS
  if (canaux == 2) {
    return entrelace ? stereo_vectoriel<codages::Flottant32, true>(octets, sortie, f, par_voie)
                     : stereo_vectoriel<codages::Flottant32, false>(octets, sortie, f, par_voie);
  }
  return selon_voies<Flottants>(octets, sortie, f, canaux, entrelace, par_voie);
#else
  (void)octets, (void)sortie, (void)f, (void)canaux, (void)entrelace, (void)par_voie;
  return 0;
#endif
}

std::size_t entiers16(const std::byte* octets, float* sortie, std::size_t f, std::size_t canaux,
                      bool entrelace, std::size_t par_voie) {
#ifdef QUORVEL_VECTEURS
  if (canaux == 2) {
    return entrelace ? stereo_vectoriel<codages::Entier16, true>(octets, sortie, f, par_voie)
                     : stereo_vectoriel<codages::Entier16, false>(octets, sortie, f, par_voie);
  }
  return selon_voies<Entiers16>(octets, sortie, f, canaux, entrelace, par_voie);
#else
  (void)octets, (void)sortie, (void)f, (void)canaux, (void)entrelace, (void)par_voie;
  return 0;
#endif
}

}  // namespace capture_mac::vecteurs
