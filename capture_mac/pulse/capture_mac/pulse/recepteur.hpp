#pragma once
// The PulseAudio session reaches the recorder through the receiver that every platform uses.

#include "capture_mac/seance.hpp"

namespace capture_mac::pulse {

using Recepteur = capture_mac::Recepteur;

}  // namespace capture_mac::pulse
