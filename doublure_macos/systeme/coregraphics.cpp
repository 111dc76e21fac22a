// CoreGraphics' screen-capture access: what the user has allowed, scripted by tests.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "doublure/controle_systeme.h"
#include "interne/systeme.hpp"
#include "systeme/etat.hpp"

namespace doublure::systeme {
namespace {

std::atomic<bool> donnee{true};
std::atomic<bool> sur_demande{false};
std::atomic<long> verifications{0};
std::atomic<long> demandes{0};
std::atomic<long> dernier_fil{0};

}  // namespace

void reinitialiser_autorisation() {
  donnee.store(true);
  sur_demande.store(false);
  verifications.store(0);
  demandes.store(0);
  dernier_fil.store(0);
}

}  // namespace doublure::systeme

namespace doublure {
bool autorisation_donnee() {
  return systeme::donnee.load();
}
}  // namespace doublure

using namespace doublure::systeme;

extern "C" {

bool CGPreflightScreenCaptureAccess(void) {
  verifications.fetch_add(1);
  return donnee.load();
}

// The request only shows the system's prompt; whether the user then allows capture is the
// test's to say.
bool CGRequestScreenCaptureAccess(void) {
  dernier_fil.store(doublure_fil_courant());
  demandes.fetch_add(1);
  if (sur_demande.load()) donnee.store(true);
  return donnee.load();
}

void doublure_autorisation_donner(int oui) {
  donnee.store(oui != 0);
}
void doublure_autorisation_sur_demande(int accorde) {
  sur_demande.store(accorde != 0);
}
long doublure_autorisation_verifications(void) {
  return verifications.load();
}
long doublure_autorisation_demandes(void) {
  return demandes.load();
}
long doublure_autorisation_dernier_fil(void) {
  return dernier_fil.load();
}
long doublure_fil_courant(void) {
  return static_cast<long>(::syscall(SYS_gettid));
}

}  // extern "C"
