#include "reechantillonneur.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include "arithmetique.hpp"
#include "erreurs.hpp"
#include "largeur.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The results are fixed to the bit: a product followed by a sum must be rounded twice, never
// fused into one multiply-add, as compilers do by default where the processor has one (arm64,
// x86-64 with FMA).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace capture_mac {
namespace {

constexpr double TOLERANCE = 1e-9;

}  // namespace

Reechantillonneur::Reechantillonneur(double source, double cible) {
  if (cible == 0.0) throw DivisionParZero("taux cible nul : division par zéro");
  if (std::isnan(source) || std::isnan(cible) || source < 0.0 || cible < 0.0) {
    throw ValeurInvalide(
        "taux d'échantillonnage invalide : un taux est négatif ou n'est pas un nombre");
  }
  pas_ = source / cible;
  // The stream's rate comes from its packets: an absurd one must not make each packet's work
  // or the carried samples grow without bound on the delivery queue.
  if (!(pas_ <= PAS_MAXIMAL) || (source != 0.0 && pas_ < PAS_MINIMAL)) {
    std::ostringstream message;
    message << "rapport de taux hors limites : " << source << " Hz vers " << cible << " Hz";
    throw ValeurInvalide(message.str());
  }
  const double proche = plus_proche_entier(pas_);
  entier_ = std::fabs(pas_ - proche) < TOLERANCE;
  if (entier_) r_ = static_cast<std::size_t>(proche);
}

bool Reechantillonneur::_identite() const {
  return std::fabs(pas_ - 1.0) < TOLERANCE;
}

Bloc Reechantillonneur::traiter(const Bloc& x) {
  // Checked first on every call: equal rates are the normal case, and give the block itself.
  if (_identite()) return x;
  std::vector<float> sortie;
  traiter(x.echantillons(), sortie);
  return Bloc(std::move(sortie));
}

void Reechantillonneur::traiter(std::span<const float> x, std::vector<float>& sortie) {
  // Sized once and written in place: a growth check per sample costs more than the zeroing.
  sortie.resize(sortie_pour(x.size()));
  traiter(x, sortie.data());
}

std::size_t Reechantillonneur::traiter(std::span<const float> x, float* sortie) {
  if (_identite()) {
    std::copy(x.begin(), x.end(), sortie);
    return x.size();
  }
  return entier_ ? _par_groupes(x, sortie) : _par_interpolation(x, sortie);
}

std::size_t Reechantillonneur::sortie_pour(std::size_t n) const {
  if (_identite()) return n;
  const std::size_t longueur = reste_.size() + n;
  if (entier_) return r_ == 0 ? 0 : longueur / r_;
  return longueur < 2 ? 0 : _interpolations(longueur);
}

// The joined input y is reste_ followed by x; it is never built, only indexed.

void Reechantillonneur::_garder_depuis(std::size_t debut, std::span<const float> x) {
  const std::size_t nr = reste_.size();
  reste_suivant_.clear();
  if (debut < nr) {
    reste_suivant_.insert(reste_suivant_.end(), reste_.begin() + static_cast<std::ptrdiff_t>(debut),
                          reste_.end());
    debut = nr;
  }
  reste_suivant_.insert(reste_suivant_.end(), x.begin() + static_cast<std::ptrdiff_t>(debut - nr),
                        x.end());
}

namespace {

// Means of `k` whole groups of `r` samples from `x` into `sortie`: the samples added one after
// another, in order, in 32-bit float. 64-bit float has more than twice the precision of 32-bit
// float, so rounding the 64-bit quotient to 32 bits gives the correctly rounded mean.
template <std::size_t R>
void moyennes_fixes(const float* x, float* sortie, std::size_t k) {
  for (std::size_t g = 0; g < k; ++g, x += R) {
    float somme = x[0];
    for (std::size_t i = 1; i < R; ++i) somme += x[i];
    sortie[g] = static_cast<float>(static_cast<double>(somme) / static_cast<double>(R));
  }
}

void moyennes(const float* x, float* sortie, std::size_t k, std::size_t r) {
  // The usual ratios get a group size known at compile time: the inner loop disappears.
  switch (r) {
    case 2:
      return moyennes_fixes<2>(x, sortie, k);
    case 3:
      return moyennes_fixes<3>(x, sortie, k);
    case 4:
      return moyennes_fixes<4>(x, sortie, k);
    case 5:
      return moyennes_fixes<5>(x, sortie, k);
    case 6:
      return moyennes_fixes<6>(x, sortie, k);
    default:
      break;
  }
  const auto diviseur = static_cast<double>(r);
  for (std::size_t g = 0; g < k; ++g, x += r) {
    float somme = x[0];
    for (std::size_t i = 1; i < r; ++i) somme += x[i];
    sortie[g] = static_cast<float>(static_cast<double>(somme) / diviseur);
  }
}

#if defined(__GNUC__) || defined(__clang__)
#define QUORVEL_VECTEURS 1
using V2d = double __attribute__((vector_size(16)));
using V2l = std::int64_t __attribute__((vector_size(16)));
using V2i = std::int32_t __attribute__((vector_size(8)));
using V2f = float __attribute__((vector_size(8)));
using V4i = std::int32_t __attribute__((vector_size(16)));

// Outputs [t, dernier) by twos, every position read lying in x, which starts at index
// `decalage` of the joined input; returns where the scalar loop takes over. Whole positions
// keep their sample's very bits.
std::int64_t interpoler_par_deux(const float* xs, std::int64_t decalage, double s, double d,
                                 std::int64_t t, std::int64_t dernier, float* ecrit) {
  const auto u = static_cast<double>(t);
  // Whole numbers far below 2^53: adding 2 keeps them exact.
  V2d rangs = {u, u + 1.0};
  for (; t + 2 <= dernier; t += 2, rangs += 2.0) {
    const V2d p = s + rangs * d;
    const V2i j = __builtin_convertvector(p, V2i);
    const V2d plancher = __builtin_convertvector(j, V2d);
    // Each pair of samples is loaded whole, then the pairs are split into first and second.
    V2f q0, q1;
    std::memcpy(&q0, xs + (j[0] - decalage), sizeof q0);
    std::memcpy(&q1, xs + (j[1] - decalage), sizeof q1);
    const V2f a = __builtin_shufflevector(q0, q1, 0, 2);
    const V2f b = __builtin_shufflevector(q0, q1, 1, 3);
    const V2d ad = __builtin_convertvector(a, V2d);
    const V2d ecart = __builtin_convertvector(b, V2d) - ad;
    const V2d produit = ecart * (p - plancher);
    const V2f interpole = __builtin_convertvector(produit + ad, V2f);
    // Each 64-bit lane of the comparison is all ones or all zeros: either half will do.
    const V2l egal = p == plancher;
    V4i moities;
    std::memcpy(&moities, &egal, sizeof egal);
    const V2i entiere = __builtin_shufflevector(moities, moities, 0, 2);
    V2i bits_a, bits_i;
    std::memcpy(&bits_a, &a, sizeof a);
    std::memcpy(&bits_i, &interpole, sizeof interpole);
    const V2i choisi = (bits_a & entiere) | (bits_i & ~entiere);
    std::memcpy(ecrit + t, &choisi, sizeof choisi);
  }
  return t;
}

#if defined(__x86_64__)
#define QUORVEL_AVX2 1

// The same by fours and by eights, for processors with 256-bit and 512-bit vectors: chosen at
// run time, so the program still runs on those without. Lane by lane, the operations of the
// scalar loop. The two samples of each position come from a window of samples loaded whole and
// spread over the lanes, when the positions of a round span few enough samples; `taille` is x's
// length, which a window must not pass.

// The samples of four positions: a's in the low half, b's in the high one.
__attribute__((target("avx2"))) inline void ecrire_quatre(__m256 ab, __m256d p, __m128i j,
                                                          float* ecrit) {
  const __m256d plancher = _mm256_cvtepi32_pd(j);
  const __m128 a = _mm256_castps256_ps128(ab);
  const __m256d ad = _mm256_cvtps_pd(a);
  const __m256d ecart = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(ab, 1)), ad);
  const __m256d produit = _mm256_mul_pd(ecart, _mm256_sub_pd(p, plancher));
  const __m128 interpole = _mm256_cvtpd_ps(_mm256_add_pd(produit, ad));
  // The low half of each 64-bit comparison, all ones or all zeros.
  const __m256 egal = _mm256_castpd_ps(_mm256_cmp_pd(p, plancher, _CMP_EQ_OQ));
  const __m128 entiere = _mm256_castps256_ps128(
      _mm256_permutevar8x32_ps(egal, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)));
  _mm_storeu_ps(ecrit, _mm_blendv_ps(interpole, a, entiere));
}

__attribute__((target("avx2"))) std::int64_t interpoler_par_quatre(
    const float* xs, std::int64_t taille, std::int64_t decalage, double s, double d, std::int64_t t,
    std::int64_t dernier, float* ecrit) {
  const auto u = static_cast<double>(t);
  const __m256d vs = _mm256_set1_pd(s);
  const __m256d vd = _mm256_set1_pd(d);
  const __m256d quatre = _mm256_set1_pd(4.0);
  // Whole numbers far below 2^53: adding 4 keeps them exact.
  __m256d rangs = _mm256_setr_pd(u, u + 1.0, u + 2.0, u + 3.0);
  const __m256i separer = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  // A round's samples lie within 3d + 2 of its first one: a window of 16 holds them.
  if (3.0 * d + 2.5 < 16.0) {
    for (; t + 4 <= dernier; t += 4, rangs = _mm256_add_pd(rangs, quatre)) {
      const __m256d p = _mm256_add_pd(vs, _mm256_mul_pd(rangs, vd));
      const __m128i j = _mm256_cvttpd_epi32(p);
      const int j0 = _mm_cvtsi128_si32(j);
      const std::int64_t debut = j0 - decalage;
      if (debut + 16 > taille) break;
      const __m128i rel = _mm_sub_epi32(j, _mm_set1_epi32(j0));
      const __m256i ou = _mm256_inserti128_si256(_mm256_castsi128_si256(rel),
                                                 _mm_add_epi32(rel, _mm_set1_epi32(1)), 1);
      const __m256 bas = _mm256_permutevar8x32_ps(_mm256_loadu_ps(xs + debut), ou);
      const __m256 haut = _mm256_permutevar8x32_ps(_mm256_loadu_ps(xs + debut + 8), ou);
      // Indices 8 to 15 come from the high half of the window: their bit 3 to the sign.
      const __m256 ab = _mm256_blendv_ps(bas, haut, _mm256_castsi256_ps(_mm256_slli_epi32(ou, 28)));
      ecrire_quatre(ab, p, j, ecrit + t);
    }
  }
  // Wider steps, and the end of x: each pair of samples loaded whole, then the pairs split into
  // a's and b's. Gathering them is slower here.
  const __m128i vdecalage = _mm_set1_epi32(static_cast<int>(decalage));
  for (; t + 4 <= dernier; t += 4, rangs = _mm256_add_pd(rangs, quatre)) {
    const __m256d p = _mm256_add_pd(vs, _mm256_mul_pd(rangs, vd));
    const __m128i j = _mm256_cvttpd_epi32(p);
    alignas(16) std::int32_t ou[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ou), _mm_sub_epi32(j, vdecalage));
    const auto paire = [&](int k) { return reinterpret_cast<const __m64*>(xs + ou[k]); };
    const __m128 q01 = _mm_loadh_pi(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(paire(0)))), paire(1));
    const __m128 q23 = _mm_loadh_pi(
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(paire(2)))), paire(3));
    const __m256 ab = _mm256_permutevar8x32_ps(_mm256_set_m128(q23, q01), separer);
    ecrire_quatre(ab, p, j, ecrit + t);
  }
  return t;
}

// GCC's 512-bit intrinsics start their results from a deliberately undefined vector, which its
// own uninitialised-use check then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The samples of eight positions: a's in the low half, b's in the high one. Only the lanes of
// `gardees` are written.
__attribute__((target("avx512f,avx512vl"))) inline void ecrire_huit(__m512 ab, __m512d p, __m256i j,
                                                                    float* ecrit,
                                                                    __mmask8 gardees = 0xFF) {
  const __m512d plancher = _mm512_cvtepi32_pd(j);
  const __m256 a = _mm512_castps512_ps256(ab);
  const __m512d ad = _mm512_cvtps_pd(a);
  const __m256 b = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(ab), 1));
  const __m512d ecart = _mm512_sub_pd(_mm512_cvtps_pd(b), ad);
  const __m512d produit = _mm512_mul_pd(ecart, _mm512_sub_pd(p, plancher));
  const __m256 interpole = _mm512_cvtpd_ps(_mm512_add_pd(produit, ad));
  const __mmask8 entiere = _mm512_cmp_pd_mask(p, plancher, _CMP_EQ_OQ);
  const __m256 choisi = _mm256_mask_blend_ps(entiere, interpole, a);
  if (gardees == 0xFF) {
    _mm256_storeu_ps(ecrit, choisi);
  } else {
    _mm256_mask_storeu_ps(ecrit, gardees, choisi);
  }
}

// Where each of eight positions' a (low half) and b (high half) lies in a window starting at
// its first sample j0.
__attribute__((target("avx512f,avx512vl"))) inline __m512i indices_fenetre(__m256i j, int j0) {
  const __m256i rel = _mm256_sub_epi32(j, _mm256_set1_epi32(j0));
  return _mm512_inserti64x4(_mm512_castsi256_si512(rel),
                            _mm256_add_epi32(rel, _mm256_set1_epi32(1)), 1);
}

// The window's `quart`-th run of 16 samples from `debut`. Near the end of x only the samples
// that x still has are read, the others taken as 0: a round reads no sample past x's last.
template <int FENETRE>
__attribute__((target("avx512f,avx512vl"))) inline __m512 seize(const float* xs,
                                                                std::int64_t taille,
                                                                std::int64_t debut, int quart) {
  const std::int64_t ici = debut + 16 * quart;
  if (debut + FENETRE <= taille) return _mm512_loadu_ps(xs + ici);
  const std::int64_t dans_x = taille - ici;
  if (dans_x <= 0) return _mm512_setzero_ps();
  const auto presents = static_cast<__mmask16>(dans_x >= 16 ? 0xFFFF : (1u << dans_x) - 1);
  return _mm512_maskz_loadu_ps(presents, xs + ici);
}

// Rounds whose samples a window of `FENETRE` (32 or 64) holds. A position below `dernier` has
// both its samples in x, so the end of x needs no narrower loop: the window is only cut short,
// and a last round of fewer than eight positions writes only theirs (the lanes past them work
// on whatever they find, and are dropped).
template <int FENETRE>
__attribute__((target("avx512f,avx512vl"))) std::int64_t par_huit_dans_fenetre(
    const float* xs, std::int64_t taille, std::int64_t decalage, double s, double d, std::int64_t t,
    std::int64_t dernier, float* ecrit) {
  const __m512d vs = _mm512_set1_pd(s);
  const __m512d vd = _mm512_set1_pd(d);
  const __m512d huit = _mm512_set1_pd(8.0);
  // Whole numbers far below 2^53: adding 8 keeps them exact.
  __m512d rangs =
      _mm512_add_pd(_mm512_set1_pd(static_cast<double>(t)), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
  for (; t < dernier; t += 8, rangs = _mm512_add_pd(rangs, huit)) {
    const __m512d p = _mm512_add_pd(vs, _mm512_mul_pd(rangs, vd));
    const __m256i j = _mm512_cvttpd_epi32(p);
    const int j0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(j));
    const std::int64_t debut = j0 - decalage;
    const __m512i ou = indices_fenetre(j, j0);
    __m512 ab = _mm512_permutex2var_ps(seize<FENETRE>(xs, taille, debut, 0), ou,
                                       seize<FENETRE>(xs, taille, debut, 1));
    if constexpr (FENETRE == 64) {
      const __m512 haut = _mm512_permutex2var_ps(seize<FENETRE>(xs, taille, debut, 2), ou,
                                                 seize<FENETRE>(xs, taille, debut, 3));
      const __mmask16 dans_haut = _mm512_test_epi32_mask(ou, _mm512_set1_epi32(32));
      ab = _mm512_mask_blend_ps(dans_haut, ab, haut);
    }
    if (t + 8 <= dernier) {
      ecrire_huit(ab, p, j, ecrit + t);
    } else {
      ecrire_huit(ab, p, j, ecrit + t, static_cast<__mmask8>((1u << (dernier - t)) - 1));
      return dernier;
    }
  }
  return t;
}

// A round's samples lie within 7d + 2 of its first one: a window of 32 holds them, or one of 64
// for steps up to about 8.7. Past them, rounds are left to the narrower loops: gathering the
// samples is no faster here.
__attribute__((target("avx512f,avx512vl"))) std::int64_t interpoler_par_huit(
    const float* xs, std::int64_t taille, std::int64_t decalage, double s, double d, std::int64_t t,
    std::int64_t dernier, float* ecrit) {
  if (7.0 * d + 2.5 < 32.0) {
    return par_huit_dans_fenetre<32>(xs, taille, decalage, s, d, t, dernier, ecrit);
  }
  if (7.0 * d + 2.5 < 64.0) {
    return par_huit_dans_fenetre<64>(xs, taille, decalage, s, d, t, dernier, ecrit);
  }
  return t;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
#endif

}  // namespace

std::size_t Reechantillonneur::_par_groupes(std::span<const float> x, float* sortie) {
  if (r_ == 0) throw DivisionParZero("rééchantillonnage impossible : taux source nul");
  const std::size_t r = r_;
  const std::size_t nr = reste_.size();  // fewer than r
  const std::size_t k = (nr + x.size()) / r;

  float* ecrit = sortie;
  const float* lu = x.data();
  std::size_t groupes = k;
  if (nr > 0 && k > 0) {
    // The only group that can start in the carried samples; it ends in x.
    float somme = reste_[0];
    for (std::size_t i = 1; i < nr; ++i) somme += reste_[i];
    for (std::size_t i = 0; i < r - nr; ++i) somme += x[i];
    *ecrit++ = static_cast<float>(static_cast<double>(somme) / static_cast<double>(r));
    lu += r - nr;
    --groupes;
  }
  moyennes(lu, ecrit, groupes, r);

  _garder_depuis(k * r, x);
  reste_.swap(reste_suivant_);
  return k;
}

std::size_t Reechantillonneur::_interpolations(std::size_t longueur) const {
  // A length is never 0 here, so 0 marks no count yet.
  if (longueur == compte_longueur_ && position_ == compte_position_) return compte_;
  const double fin = static_cast<double>(longueur - 1);
  const double nombre = std::ceil((fin - position_) / pas_);
  std::size_t compte = 0;
  if (nombre > 0.0) {
    // As many floats as any array can hold.
    constexpr auto plafond =
        static_cast<double>(std::numeric_limits<std::ptrdiff_t>::max() / sizeof(float));
    if (!(nombre <= plafond)) {
      throw ValeurInvalide("rééchantillonnage impossible : trop d'échantillons à produire");
    }
    compte = static_cast<std::size_t>(nombre);
  }
  compte_longueur_ = longueur;
  compte_position_ = position_;
  compte_ = compte;
  return compte;
}

std::size_t Reechantillonneur::_par_interpolation(std::span<const float> x, float* sortie) {
  const std::size_t nr = reste_.size();
  const std::size_t longueur = nr + x.size();
  if (longueur < 2) {
    if (x.empty()) return 0;
    _garder_depuis(0, x);
    reste_.swap(reste_suivant_);
    return 0;
  }

  const std::size_t b = longueur - 1;
  const double fin = static_cast<double>(b);
  const double s = position_;
  const std::size_t m = _interpolations(longueur);
  float* const ecrit = sortie;

  // Each position is made from the start with one product, so errors do not pile up.
  const double p1 = s + pas_;
  const double d = p1 - s;
  const auto position = [&](std::size_t i) {
    return i == 0 ? s : i == 1 ? p1 : s + static_cast<double>(i) * d;
  };

  // Any position, the carried samples and the end included.
  const auto y = [&](std::size_t i) -> float { return i < nr ? reste_[i] : x[i - nr]; };
  const auto echantillon = [&](double p) -> float {
    if (p >= fin) return y(b);
    // Positions are never negative, so truncating is taking the floor (and costs no call).
    const auto j = static_cast<std::size_t>(p);
    const auto plancher = static_cast<double>(j);
    if (p == plancher) return y(j);
    const double a = y(j);
    const double ecart = static_cast<double>(y(j + 1)) - a;
    const double produit = ecart * (p - plancher);
    return static_cast<float>(produit + a);
  };

  // Positions never decrease, so those that read the carried samples come first and those at
  // or past the last sample come last, a few at most; the rest read x alone.
  const double debut_x = static_cast<double>(nr);
  std::size_t i = 0;
  for (; i < m && (i < 2 || position(i) < debut_x); ++i) ecrit[i] = echantillon(position(i));
  std::size_t n = m;
  for (; n > i && position(n - 1) >= fin; --n) ecrit[n - 1] = echantillon(position(n - 1));

  // Here nr <= p < fin: both samples of a position are in x. Signed conversions are single
  // instructions where unsigned ones are not; the values stay far below 2^53.
  const float* const xs = x.data();
  const auto decalage = static_cast<std::int64_t>(nr);
  auto premier = static_cast<std::int64_t>(i);
  const auto dernier = static_cast<std::int64_t>(n);
#ifdef QUORVEL_VECTEURS
  // Eight, four or two positions at a time, lane by lane the same operations as the loop below.
  // Indices go through 32-bit integers, which every vector unit converts to and from; `fin`
  // bounds them.
  if (fin < 2147483647.0) {
#ifdef QUORVEL_AVX2
    const auto taille = static_cast<std::int64_t>(x.size());
    const Largeur largeur = largeur_permise();
    if (largeur >= Largeur::AVX512) {
      premier = interpoler_par_huit(xs, taille, decalage, s, d, premier, dernier, ecrit);
    }
    if (largeur >= Largeur::AVX2) {
      premier = interpoler_par_quatre(xs, taille, decalage, s, d, premier, dernier, ecrit);
    }
#endif
    premier = interpoler_par_deux(xs, decalage, s, d, premier, dernier, ecrit);
  }
#endif
  for (std::int64_t t = premier; t < dernier; ++t) {
    const double p = s + static_cast<double>(t) * d;
    const auto j = static_cast<std::int64_t>(p);
    const auto plancher = static_cast<double>(j);
    const float* const paire = xs + (j - decalage);
    const double a = paire[0];
    const double ecart = static_cast<double>(paire[1]) - a;
    const double produit = ecart * (p - plancher);
    const auto interpole = static_cast<float>(produit + a);
    // A whole position takes its sample as it is: the product would not give `a` back for an
    // infinite or signed-zero sample.
    ecrit[t] = p == plancher ? paire[0] : interpole;
  }

  const double q = m == 0 ? s : position(m - 1) + pas_;
  // q is never negative; below `fin` it fits the index type.
  const std::size_t garde = q < fin ? static_cast<std::size_t>(q) : b;
  _garder_depuis(garde, x);
  reste_.swap(reste_suivant_);
  position_ = q - static_cast<double>(garde);
  return m;
}

}  // namespace capture_mac
