// CoreGraphics' screen-capture access: what the user has allowed, scripted by tests.
//
// As on macOS, a permission that the user gives at the request's prompt holds for the program's
// next launches, not for the process that asked: the system's record of it outlives processes.
// When DOUBLURE_AUTORISATION names a file, that file is the record, shared by the processes
// that the test starts, read at load: "donnee" (granted), "sur_demande" (not granted; the user
// allows it at the prompt, and the file then says "donnee"), anything else or no file (not
// granted, and the user refuses). When DOUBLURE_RAPPORT names a file, the process writes there
// at its end what was asked of it, one "name value" a line: verifications, demandes,
// fil_demande (the thread of the last request) and processus (its own id).

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "doublure/controle_systeme.h"
#include "interne/systeme.hpp"
#include "systeme/etat.hpp"

namespace doublure::systeme {
namespace {

std::atomic<bool> donnee{true};
std::atomic<bool> sur_demande{false};
std::atomic<bool> sur_le_champ{false};
std::atomic<bool> suivante{true};  // what the next launch's preflight will answer
std::atomic<long> verifications{0};
std::atomic<long> demandes{0};
std::atomic<long> dernier_fil{0};

const char* fichier_du_systeme() {
  const char* f = std::getenv("DOUBLURE_AUTORISATION");
  return f && *f ? f : nullptr;
}

// The record as this process found it, or the defaults without one.
void etat_initial() {
  bool accordee = true;
  bool accorder = false;
  if (const char* f = fichier_du_systeme()) {
    std::ifstream lu(f);
    std::string mot;
    lu >> mot;
    accordee = mot == "donnee";
    accorder = mot == "sur_demande";
  }
  donnee.store(accordee);
  suivante.store(accordee);
  sur_demande.store(accorder);
  sur_le_champ.store(false);
}

// The user allowed capture at the prompt.
void accorder_pour_la_suite() {
  suivante.store(true);
  if (const char* f = fichier_du_systeme()) std::ofstream(f, std::ios::trunc) << "donnee\n";
}

struct Rapport {
  Rapport() { etat_initial(); }
  ~Rapport() {
    const char* f = std::getenv("DOUBLURE_RAPPORT");
    if (!f || !*f) return;
    std::ofstream(f, std::ios::trunc)
        << "verifications " << verifications.load() << "\ndemandes " << demandes.load()
        << "\nfil_demande " << dernier_fil.load() << "\nprocessus " << ::getpid() << "\n";
  }
};
const Rapport rapport;

}  // namespace

void reinitialiser_autorisation() {
  etat_initial();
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

// The request only shows the system's prompt, and answers for this process: what the user then
// allows takes effect from the next launch, unless a test asked for it at once.
bool CGRequestScreenCaptureAccess(void) {
  dernier_fil.store(doublure_fil_courant());
  demandes.fetch_add(1);
  if (!donnee.load()) {
    if (sur_le_champ.load()) {
      donnee.store(true);
      suivante.store(true);
    } else if (sur_demande.load()) {
      accorder_pour_la_suite();
    }
  }
  return donnee.load();
}

void doublure_autorisation_donner(int oui) {
  donnee.store(oui != 0);
  suivante.store(oui != 0);
}
void doublure_autorisation_sur_demande(int accorde) {
  sur_demande.store(accorde != 0);
}
void doublure_autorisation_sur_le_champ(int accorde) {
  sur_le_champ.store(accorde != 0);
}
long doublure_autorisation_suivante(void) {
  return suivante.load() ? 1 : 0;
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
