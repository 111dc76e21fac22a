#pragma once
// What the PulseAudio tests share: bounds on waits, and how they find a tone in samples.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "demon.hpp"

// Skips the test where the chosen server's programs are not installed.
#define EXIGER_SERVEUR()                                                     \
  do {                                                                       \
    if (essais_pulse::programme_serveur().empty()) {                         \
      GTEST_SKIP() << essais_pulse::nom_genre(essais_pulse::genre_serveur()) \
                   << " absent : tests du serveur de son sautés";            \
    }                                                                        \
  } while (0)

namespace essais_pulse {

inline bool sur_pipewire() {
  return genre_serveur() == GenreServeur::pipewire;
}

// What PipeWire (0.3.65 with wireplumber 0.4.13, Debian 12's) does not do as PulseAudio does,
// for the tests that cannot hold there. pipewire-pulse has no cookie authentication: the
// protocol module lets every client in, so no access is refused this way.
constexpr const char* PIPEWIRE_SANS_COOKIE =
    "pipewire-pulse n'authentifie pas par cookie : le module du protocole laisse entrer tout "
    "client, aucun accès n'est refusé ainsi";
// pactl suspend-sink leaves its sink RUNNING in what pipewire-pulse reports: nothing says that
// the output sleeps.
constexpr const char* PIPEWIRE_SANS_VEILLE =
    "pipewire-pulse dit la sortie RUNNING après suspend-sink : rien ne dit qu'elle est en veille";

// Bounds on waits that normally end far sooner: a null sink may idle about two seconds before
// its monitor delivers.
constexpr double ATTENTE_SON = 15.0;

inline double secondes_depuis(std::chrono::steady_clock::time_point debut) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
}

// The amplitude of the component at `frequence` in `x` sampled at `taux` (Goertzel).
inline double amplitude_a(const std::vector<float>& x, double taux, double frequence) {
  const double w = 2.0 * std::numbers::pi * frequence / taux;
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s = v + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double re = s1 - s2 * std::cos(w);
  const double im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(x.size());
}

inline double frequence_par_passages(const std::vector<float>& x, double taux) {
  std::int64_t passages = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if ((x[i - 1] < 0.0f) != (x[i] < 0.0f)) ++passages;
  }
  return static_cast<double>(passages) / 2.0 / (static_cast<double>(x.size()) / taux);
}

// Where a tone at `frequence` dominates: the first index past which a window of `fenetre`
// samples holds it above `seuil` in amplitude; -1 when none does yet.
inline std::int64_t debut_ton(const std::vector<float>& x, double taux, double frequence,
                              std::size_t fenetre, double seuil) {
  for (std::size_t i = 0; i + fenetre <= x.size(); i += fenetre / 4) {
    const std::vector<float> morceau(x.begin() + static_cast<std::ptrdiff_t>(i),
                                     x.begin() + static_cast<std::ptrdiff_t>(i + fenetre));
    if (amplitude_a(morceau, taux, frequence) > seuil) return static_cast<std::int64_t>(i);
  }
  return -1;
}

}  // namespace essais_pulse
