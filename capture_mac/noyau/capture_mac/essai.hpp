#pragma once
// What every platform's packet self-check shares: the bounds of a test, the test signal, and
// what reception should make of it.

#include <cstdint>
#include <vector>

#include "capture_mac/bloc.hpp"

namespace capture_mac::essai {

// Fails with ValeurInvalide outside 10 Hz to 1 MHz (the packet would be empty, or too large to
// be a test) or 1 to 64 channels.
void valider(double taux, std::int64_t canaux);

// The test signal: `canaux` channels of `taux` / 10 frames (floored). Channel 0 is a ramp from
// -0.5 to 0.5, both ends included; channel v the constant 0.1 v.
std::vector<std::vector<float>> signal(double taux, std::int64_t canaux);

// What a 16000 Hz recorder's reception should make of `voies` at `taux` Hz: the channels' mean
// frame by frame, in 32-bit floats, then once through a fresh resampler.
Bloc attendu(const std::vector<std::vector<float>>& voies, double taux);

}  // namespace capture_mac::essai
