#include "capture_mac/pulse/bibliotheque.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "capture_mac/bibliotheque.hpp"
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
  std::string detail;
  BibliothequeChargee bibliotheque = BibliothequeChargee::essayer(nom_ouvert, nom_ouvert, detail);
  if (!bibliotheque) {
    throw ErreurExecution(std::string("PulseAudio n'est pas installé : ") + nom_ouvert +
                          " introuvable (" + (detail.empty() ? "?" : detail) + ")");
  }
  // Never closed, also when it lacks a function: closing a library that may have started
  // threads is not safe.
  bibliotheque.laisser_ouverte();
  auto* pulse = new Pulse;
  bool complet = true;
  std::string manquant;
#define CAPTURE_PULSE_LIER(nom)                                     \
  if (!bibliotheque.lier_si_present(pulse->nom, #nom) && complet) { \
    complet = false;                                                \
    manquant = #nom;                                                \
  }
  CAPTURE_PULSE_FONCTIONS(CAPTURE_PULSE_LIER)
#undef CAPTURE_PULSE_LIER
  if (!complet) {
    delete pulse;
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
