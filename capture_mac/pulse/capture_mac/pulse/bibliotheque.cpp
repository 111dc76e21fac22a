#include "capture_mac/pulse/bibliotheque.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture_mac/erreurs.hpp"

namespace capture_mac::pulse {

namespace {

std::mutex verrou;
// Set once a load succeeded; kept for the life of the process with the library it points into,
// since sessions hold on to it.
const Pulse* charge = nullptr;
// Every set of functions ever loaded, reachable for the life of the process.
std::vector<const Pulse*>* tous = nullptr;
const char* nom_ouvert = NOM_BIBLIOTHEQUE;

}  // namespace

const Pulse& charger() {
  std::lock_guard<std::mutex> garde(verrou);
  if (charge) return *charge;
  void* poignee = ::dlopen(nom_ouvert, RTLD_NOW | RTLD_LOCAL);
  if (!poignee) {
    const char* detail = ::dlerror();
    throw ErreurExecution(std::string("PulseAudio n'est pas installé : ") + nom_ouvert +
                          " introuvable (" + (detail ? detail : "?") + ")");
  }
  auto* pulse = new Pulse;
  bool complet = true;
  std::string manquant;
#define CAPTURE_PULSE_LIER(nom)                                                \
  pulse->nom = reinterpret_cast<decltype(pulse->nom)>(::dlsym(poignee, #nom)); \
  if (!pulse->nom && complet) {                                                \
    complet = false;                                                           \
    manquant = #nom;                                                           \
  }
  CAPTURE_PULSE_FONCTIONS(CAPTURE_PULSE_LIER)
#undef CAPTURE_PULSE_LIER
  if (!complet) {
    delete pulse;
    // The handle stays open: closing a library that may have started threads is not safe.
    throw ErreurExecution(std::string("PulseAudio trop ancien : ") + nom_ouvert + " n'a pas " +
                          manquant);
  }
  if (!tous) tous = new std::vector<const Pulse*>;
  tous->push_back(pulse);
  charge = pulse;
  return *charge;
}

namespace essais {
void deplacer(const char* nom) {
  std::lock_guard<std::mutex> garde(verrou);
  nom_ouvert = nom ? nom : NOM_BIBLIOTHEQUE;
  charge = nullptr;  // the previous one stays allocated: sessions may still use it
}
}  // namespace essais

}  // namespace capture_mac::pulse
