#pragma once
// The configuration of a capture stream. Any thread.

#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {

// A new SCStreamConfiguration for mono audio at `taux` Hz (truncated toward zero) without this
// process's own sound, and video of 2 x 2 pixels at most once a second, without the cursor.
// Loads the frameworks if needed; fails only if they cannot be loaded, or with ValeurInvalide
// for a rate that is negative, not finite, or above 1e9 Hz.
Objet _configuration(double taux);

}  // namespace capture_mac::macos
