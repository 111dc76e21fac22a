#pragma once
// Brings mono blocks from a stream's rate to the recorder's rate, block after block, without a
// seam between blocks: what a call cannot finish is carried over to the next one.

#include <span>
#include <vector>

#include "bloc.hpp"

namespace capture_mac {

class Reechantillonneur {
 public:
  // Fails with DivisionParZero when `cible` is 0, with ValeurInvalide when the ratio is not
  // finite. A `source` of 0 builds a resampler whose every call fails.
  Reechantillonneur(double source, double cible);

  // The block at the target rate. On the pass-through path, `x` itself. A failing call leaves
  // the carried state as it was.
  Bloc traiter(const Bloc& x);

  double pas() const { return pas_; }
  bool entier() const { return entier_; }
  std::span<const float> reste() const { return reste_; }
  double position() const { return position_; }

 private:
  double pas_;
  bool entier_;
  std::vector<float> reste_;
  double position_ = 0.0;
};

}  // namespace capture_mac
