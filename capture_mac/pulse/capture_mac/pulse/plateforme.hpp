#pragma once
// Recorders that capture the sound of a PulseAudio server (or PipeWire's, through the same
// library): each start attempt opens a session on the monitor of the default output.

#include <memory>
#include <string>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/pulse/seance.hpp"

namespace capture_mac::pulse {

// `serveur` empty: the default server, as the library finds it. `limites` bound each start's
// waits on the server.
std::shared_ptr<Plateforme> plateforme(const Limites& limites = {}, std::string serveur = {});
// The one for the default server with the default limits, the same for every recorder.
std::shared_ptr<Plateforme> plateforme_du_systeme();

}  // namespace capture_mac::pulse
