#include "reechantillonneur.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

#include "erreurs.hpp"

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

std::atomic<bool> larges_permis{true};

// Nearest whole number, exact halves to the even neighbour, whatever the rounding mode.
// `v` is finite and not negative.
double plus_proche_entier(double v) {
  const double bas = std::floor(v);
  const double ecart = v - bas;  // exact
  if (ecart < 0.5) return bas;
  if (ecart > 0.5) return bas + 1.0;
  return std::fmod(bas, 2.0) == 0.0 ? bas : bas + 1.0;
}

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

bool Reechantillonneur::_vecteurs_larges(bool permis) {
  return larges_permis.exchange(permis, std::memory_order_relaxed);
}

bool Reechantillonneur::_identite() const { return std::fabs(pas_ - 1.0) < TOLERANCE; }

Bloc Reechantillonneur::traiter(const Bloc& x) {
  // Checked first on every call: equal rates are the normal case, and give the block itself.
  if (_identite()) return x;
  std::vector<float> sortie;
  traiter(x.echantillons(), sortie);
  return Bloc(std::move(sortie));
}

void Reechantillonneur::traiter(std::span<const float> x, std::vector<float>& sortie) {
  sortie.clear();
  if (_identite()) {
    sortie.assign(x.begin(), x.end());
  } else if (entier_) {
    _par_groupes(x, sortie);
  } else {
    _par_interpolation(x, sortie);
  }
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
    case 2: return moyennes_fixes<2>(x, sortie, k);
    case 3: return moyennes_fixes<3>(x, sortie, k);
    case 4: return moyennes_fixes<4>(x, sortie, k);
    case 5: return moyennes_fixes<5>(x, sortie, k);
    case 6: return moyennes_fixes<6>(x, sortie, k);
    default: break;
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
using V4d = double __attribute__((vector_size(32)));
using V4l = std::int64_t __attribute__((vector_size(32)));
using V8i = std::int32_t __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));

// The same by fours, for processors with 256-bit vectors: chosen at run time, so the program
// still runs on those without.
__attribute__((target("avx2"))) std::int64_t interpoler_par_quatre(
    const float* xs, std::int64_t decalage, double s, double d, std::int64_t t,
    std::int64_t dernier, float* ecrit) {
  const auto u = static_cast<double>(t);
  V4d rangs = {u, u + 1.0, u + 2.0, u + 3.0};
  for (; t + 4 <= dernier; t += 4, rangs += 4.0) {
    const V4d p = s + rangs * d;
    const V4i j = __builtin_convertvector(p, V4i);
    const V4d plancher = __builtin_convertvector(j, V4d);
    V2f q[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&q[k], xs + (j[k] - decalage), sizeof q[k]);
    const V4f q01 = __builtin_shufflevector(q[0], q[1], 0, 1, 2, 3);
    const V4f q23 = __builtin_shufflevector(q[2], q[3], 0, 1, 2, 3);
    const V4f a = __builtin_shufflevector(q01, q23, 0, 2, 4, 6);
    const V4f b = __builtin_shufflevector(q01, q23, 1, 3, 5, 7);
    const V4d ad = __builtin_convertvector(a, V4d);
    const V4d ecart = __builtin_convertvector(b, V4d) - ad;
    const V4d produit = ecart * (p - plancher);
    const V4f interpole = __builtin_convertvector(produit + ad, V4f);
    const V4l egal = p == plancher;
    V8i moities;
    std::memcpy(&moities, &egal, sizeof egal);
    const V4i entiere = __builtin_shufflevector(moities, moities, 0, 2, 4, 6);
    V4i bits_a, bits_i;
    std::memcpy(&bits_a, &a, sizeof a);
    std::memcpy(&bits_i, &interpole, sizeof interpole);
    const V4i choisi = (bits_a & entiere) | (bits_i & ~entiere);
    std::memcpy(ecrit + t, &choisi, sizeof choisi);
  }
  return t;
}

// Read during static initialisation: the processor's description must be loaded first.
const bool avec_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif
#endif

}  // namespace

void Reechantillonneur::_par_groupes(std::span<const float> x, std::vector<float>& sortie) {
  if (r_ == 0) throw DivisionParZero("rééchantillonnage impossible : taux source nul");
  const std::size_t r = r_;
  const std::size_t nr = reste_.size();  // fewer than r
  const std::size_t k = (nr + x.size()) / r;

  // Sized once and written in place: a growth check per sample costs more than the zeroing.
  sortie.resize(k);
  float* ecrit = sortie.data();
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
}

void Reechantillonneur::_par_interpolation(std::span<const float> x,
                                           std::vector<float>& sortie) {
  const std::size_t nr = reste_.size();
  const std::size_t longueur = nr + x.size();
  if (longueur < 2) {
    if (x.empty()) return;
    _garder_depuis(0, x);
    reste_.swap(reste_suivant_);
    return;
  }

  const std::size_t b = longueur - 1;
  const double fin = static_cast<double>(b);
  const double s = position_;

  const double nombre = std::ceil((fin - s) / pas_);
  std::size_t m = 0;
  if (nombre > 0.0) {
    if (!(nombre <= static_cast<double>(sortie.max_size()))) {
      throw ValeurInvalide("rééchantillonnage impossible : trop d'échantillons à produire");
    }
    m = static_cast<std::size_t>(nombre);
  }
  sortie.resize(m);
  float* const ecrit = sortie.data();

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
  // Four or two positions at a time, lane by lane the same operations as the loop below.
  // Indices go through 32-bit integers, which every vector unit converts to and from; `fin`
  // bounds them.
  if (fin < 2147483647.0) {
#ifdef QUORVEL_AVX2
    if (avec_avx2 && larges_permis.load(std::memory_order_relaxed)) {
      premier = interpoler_par_quatre(xs, decalage, s, d, premier, dernier, ecrit);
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
}

}  // namespace capture_mac
