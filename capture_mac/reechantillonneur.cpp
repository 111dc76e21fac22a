#include "reechantillonneur.hpp"

#include <cmath>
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

Bloc Reechantillonneur::traiter(const Bloc& x) {
  // Checked first on every call: equal rates are the normal case.
  if (std::fabs(pas_ - 1.0) < TOLERANCE) return x;
  if (entier_) return _par_groupes(x.echantillons());
  return _par_interpolation(x.echantillons());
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

Bloc Reechantillonneur::_par_groupes(std::span<const float> x) {
  if (r_ == 0) throw DivisionParZero("rééchantillonnage impossible : taux source nul");
  const std::size_t r = r_;
  const std::size_t nr = reste_.size();  // fewer than r
  const std::size_t k = (nr + x.size()) / r;

  // 64-bit float has more than twice the precision of 32-bit float, so rounding the 64-bit
  // quotient to 32 bits gives the correctly rounded mean, for any group size.
  const auto moyenne = [r](float somme) {
    return static_cast<float>(static_cast<double>(somme) / static_cast<double>(r));
  };

  std::vector<float> sortie;
  sortie.reserve(k);
  std::size_t g = 0;
  if (nr > 0 && k > 0) {
    // The only group that can start in the carried samples; it ends in x.
    float somme = reste_[0];
    for (std::size_t i = 1; i < nr; ++i) somme += reste_[i];
    for (std::size_t i = 0; i < r - nr; ++i) somme += x[i];
    sortie.push_back(moyenne(somme));
    g = 1;
  }
  // Samples added one after another, in order, for every group size.
  for (std::size_t debut = g == 0 ? 0 : r - nr; g < k; ++g, debut += r) {
    float somme = x[debut];
    for (std::size_t i = 1; i < r; ++i) somme += x[debut + i];
    sortie.push_back(moyenne(somme));
  }

  _garder_depuis(k * r, x);
  Bloc resultat(std::move(sortie));
  reste_.swap(reste_suivant_);
  return resultat;
}

Bloc Reechantillonneur::_par_interpolation(std::span<const float> x) {
  const std::size_t nr = reste_.size();
  const std::size_t longueur = nr + x.size();
  if (longueur < 2) {
    if (x.empty()) return Bloc();
    _garder_depuis(0, x);
    reste_.swap(reste_suivant_);
    return Bloc();
  }

  const auto y = [&](std::size_t i) -> float { return i < nr ? reste_[i] : x[i - nr]; };
  const std::size_t b = longueur - 1;
  const double fin = static_cast<double>(b);
  const double s = position_;

  const double nombre = std::ceil((fin - s) / pas_);
  std::vector<float> sortie;
  std::size_t m = 0;
  if (nombre > 0.0) {
    if (!(nombre <= static_cast<double>(sortie.max_size()))) {
      throw ValeurInvalide("rééchantillonnage impossible : trop d'échantillons à produire");
    }
    m = static_cast<std::size_t>(nombre);
  }
  sortie.reserve(m);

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

  // Each position is made from the start with one product, so errors do not pile up.
  const double p1 = s + pas_;
  const double d = p1 - s;
  double p = s;
  for (std::size_t i = 0; i < m; ++i) {
    p = i == 0 ? s : i == 1 ? p1 : s + static_cast<double>(i) * d;
    sortie.push_back(echantillon(p));
  }

  const double q = m == 0 ? s : p + pas_;
  // q is never negative; below `fin` it fits the index type.
  const std::size_t garde = q < fin ? static_cast<std::size_t>(q) : b;
  _garder_depuis(garde, x);
  Bloc resultat(std::move(sortie));
  reste_.swap(reste_suivant_);
  position_ = q - static_cast<double>(garde);
  return resultat;
}

}  // namespace capture_mac
