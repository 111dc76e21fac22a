// A stand-in assistant for the launcher's tests, placed beside the launcher as libcopilote.so.
// It reports on standard output what a request for `av` yields during its start-up and in
// `main`, and each call of `main`. ESSAI_COPILOTE chooses how it behaves:
//   echec_demarrage   its start-up throws;
//   exception_main    `main` throws;
//   retour=N          `main` returns N (0 otherwise).

#include <sys/syscall.h>
#include <unistd.h>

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

int principal() {
  const bool fil_principal = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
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
