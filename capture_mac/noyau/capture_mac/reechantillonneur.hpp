#pragma once
// Brings mono blocks from a stream's rate to the recorder's rate, block after block, without a
// seam between blocks: what a call cannot finish is carried over to the next one.

#include <cstddef>
#include <span>
#include <vector>

#include "bloc.hpp"

namespace capture_mac {

class Reechantillonneur {
 public:
  // Bounds of the step (input samples per output sample). Beyond them a call's work is no
  // longer a bounded multiple of its block: more than PAS_MAXIMAL samples carried for a group,
  // more than 1 / PAS_MINIMAL output samples per input sample. Any pair of rates from 1 kHz to
  // 384 kHz stays well inside, and so do the self-check's 10 Hz to 1 MHz against 16 kHz.
  static constexpr double PAS_MAXIMAL = 2048.0;
  static constexpr double PAS_MINIMAL = 1.0 / 2048.0;

  // Fails with DivisionParZero when `cible` is 0, with ValeurInvalide when a rate is negative or
  // not a number or the step is outside [PAS_MINIMAL, PAS_MAXIMAL]. A `source` of 0 builds a
  // resampler whose every call fails with DivisionParZero.
  Reechantillonneur(double source, double cible);

  // The block at the target rate. On the pass-through path, `x` itself. A failing call leaves
  // the carried state as it was.
  Bloc traiter(const Bloc& x);
  // The same samples written into `sortie`, which is cleared first and keeps its capacity, so
  // that a caller resampling packet after packet allocates nothing once warmed up. On the
  // pass-through path they are a copy of `x`, which must not lie in `sortie`. A failing call
  // leaves the carried state as it was (`sortie` is then unspecified).
  void traiter(std::span<const float> x, std::vector<float>& sortie);
  // The same samples written to `sortie`, which has room for `sortie_pour(x.size())` of them;
  // returns their count. On the pass-through path they are a copy of `x`, which must not lie in
  // `sortie`. A failing call leaves the carried state as it was.
  std::size_t traiter(std::span<const float> x, float* sortie);
  // How many samples `traiter` gives for `n` input samples in the current state. Fails as
  // `traiter` would when that count cannot be represented.
  std::size_t sortie_pour(std::size_t n) const;

  double pas() const { return pas_; }
  bool entier() const { return entier_; }
  std::span<const float> reste() const { return reste_; }
  double position() const { return position_; }

 private:
  std::size_t _par_groupes(std::span<const float> x, float* sortie);
  std::size_t _par_interpolation(std::span<const float> x, float* sortie);
  // Outputs of the fractional path for `longueur` joined samples (at least 2).
  std::size_t _interpolations(std::size_t longueur) const;
  bool _identite() const;
  // Fills `reste_suivant_` with the joined samples (reste_ then x) from index `debut` on.
  void _garder_depuis(std::size_t debut, std::span<const float> x);

  double pas_ = 0.0;
  bool entier_ = false;
  std::vector<float> reste_;
  double position_ = 0.0;
  // Group size of the whole-ratio path; 0 when the source rate is 0.
  std::size_t r_ = 0;
  // The last count that _interpolations worked out, and for what: reception asks for it to
  // size the block just before resampling into it, and a division costs more than the check.
  mutable std::size_t compte_longueur_ = 0;
  mutable double compte_position_ = 0.0;
  mutable std::size_t compte_ = 0;
  // Where a call builds the next carried samples before committing them; swapped with reste_
  // so that both keep their capacity from call to call.
  std::vector<float> reste_suivant_;
};

}  // namespace capture_mac
