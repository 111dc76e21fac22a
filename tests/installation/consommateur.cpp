// Hears the other applications through the installed capture component: passes when a block of
// 0.1 s holds the stand-in's tone (440 Hz at -12 dBFS peak, so -15 dBFS RMS) within two seconds
// of entering the recorder's scope. Exit status 0 when heard, 1 otherwise.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/verifications.hpp"

namespace {

constexpr std::int64_t TRAMES = 1600;  // 0.1 s at 16 kHz
constexpr int BLOCS_AU_PLUS = 20;      // the first start may answer after a short while
constexpr double RMS_ATTENDU = -15.0;  // dBFS
constexpr double ECART_RMS = 1.0;      // dB
// A 440 Hz sine crosses zero 88 times in 0.1 s.
constexpr int PASSAGES_ATTENDUS = 88;
constexpr int ECART_PASSAGES = 3;

double rms_dbfs(std::span<const float> bloc) {
  double somme = 0.0;
  for (float x : bloc) somme += static_cast<double>(x) * x;
  const double rms = bloc.empty() ? 0.0 : std::sqrt(somme / static_cast<double>(bloc.size()));
  return rms > 0.0 ? 20.0 * std::log10(rms) : -INFINITY;
}

int passages_par_zero(std::span<const float> bloc) {
  int n = 0;
  for (std::size_t i = 1; i < bloc.size(); ++i) {
    if ((bloc[i - 1] < 0.0f) != (bloc[i] < 0.0f)) ++n;
  }
  return n;
}

// The packet self-check: reception must give back the test signal it was handed.
bool essai_reussi() {
  const capture_mac::ResultatEssai r = capture_mac::essai_paquet(48000.0, 2, true);
  if (r.obtenu.size() != r.attendu.size() || r.attendu.empty()) return false;
  for (std::size_t i = 0; i < r.attendu.size(); ++i) {
    if (std::fabs(r.obtenu[i] - r.attendu[i]) > 1e-6f) return false;
  }
  return true;
}

}  // namespace

int main() {
  try {
    std::printf("%s\n", capture_mac::verifier().c_str());
    if (!essai_reussi()) {
      std::fprintf(stderr, "essai de paquet : reçu autre chose que le signal d'essai\n");
      return 1;
    }
    capture_mac::Enregistreur enr;
    auto portee = enr.entrer();
    for (int i = 0; i < BLOCS_AU_PLUS; ++i) {
      const capture_mac::Trames t = enr.record(TRAMES);
      if (t.trames() != static_cast<std::size_t>(TRAMES)) {
        std::fprintf(stderr, "bloc de %zu trames au lieu de %lld\n", t.trames(),
                     static_cast<long long>(TRAMES));
        return 1;
      }
      const double rms = rms_dbfs(t.donnees.echantillons());
      const int passages = passages_par_zero(t.donnees.echantillons());
      std::printf("bloc %d : %.1f dBFS, %d passages par zéro\n", i, rms, passages);
      if (std::fabs(rms - RMS_ATTENDU) <= ECART_RMS &&
          std::abs(passages - PASSAGES_ATTENDUS) <= ECART_PASSAGES) {
        std::printf("son entendu\n");
        return 0;
      }
    }
    const auto alerte = capture_mac::alerte();
    std::fprintf(stderr, "aucun bloc ne porte le son attendu%s%.*s\n", alerte ? " : " : "",
                 alerte ? static_cast<int>(alerte->size()) : 0, alerte ? alerte->data() : "");
    return 1;
  } catch (const capture_mac::Erreur& e) {
    std::fprintf(stderr, "%s : %s\n", e.genre(), e.what());
    return 1;
  }
}
