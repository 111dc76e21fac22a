// A stand-in assistant for the launcher's tests, placed beside the launcher as libcopilote.
// It reports on standard output what a request for `av` yields during its start-up and in
// `main`, and each call of `main`. ESSAI_COPILOTE chooses how it behaves:
//   echec_demarrage   its start-up throws;
//   exception_main    `main` throws;
//   retour=N          `main` returns N (0 otherwise).

#ifdef __APPLE__
// <pthread.h>, non-portable part.
extern "C" int pthread_main_np(void);
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "launcher/registre.h"
#include "tests/launcher/composants/rapport.hpp"

namespace {

std::string mode() {
  const char* valeur = std::getenv("ESSAI_COPILOTE");
  return valeur ? valeur : "";
}

bool sur_le_fil_principal() {
#ifdef __APPLE__
  return pthread_main_np() != 0;
#else
  return getpid() == static_cast<pid_t>(syscall(SYS_gettid));
#endif
}

int principal() {
  const bool fil_principal = sur_le_fil_principal();
  essai::dire(std::string("main: appel fil_principal=") + (fil_principal ? "oui" : "non"));
  essai::dire("main: av " + essai::decrire(quorvel_composant("av")));
  const std::string m = mode();
  if (m == "exception_main") throw std::runtime_error("panne dans main du copilote d'essai");
  if (m.rfind("retour=", 0) == 0) return std::stoi(m.substr(7));
  return 0;
}

[[maybe_unused]] const bool enregistre = [] {
  essai::dire("demarrage: av " + essai::decrire(quorvel_composant("av")));
  if (mode() == "echec_demarrage") {
    throw std::runtime_error("d\u00e9marrage du copilote d'essai impossible");
  }
  quorvel_definir(quorvel_composant("copilote"), "main", &principal);
  return true;
}();

}  // namespace
