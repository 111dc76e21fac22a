// A stand-in assistant for the launcher's tests, placed beside the launcher as libcopilote.
// It reports on standard output what a request for `av` yields during its start-up and in
// `main`, and each call of `main`. ESSAI_COPILOTE chooses how it behaves:
//   echec_demarrage   its start-up throws;
//   exception_main    `main` throws a standard exception;
//   exception_entier  `main` throws an int;
//   moteurs           `main` asks for `moteurs` from two threads at once, then once more, and
//                     reports what each request yields, failures included;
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
#include <thread>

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

void demander_moteurs() {
  try {
    essai::dire("main: moteurs " + essai::decrire(quorvel_composant("moteurs")));
  } catch (const std::exception& e) {
    essai::dire(std::string("main: moteurs echec ") + e.what());
  }
}

int principal() {
  const bool fil_principal = sur_le_fil_principal();
  essai::dire(std::string("main: appel fil_principal=") + (fil_principal ? "oui" : "non"));
  essai::dire("main: av " + essai::decrire(quorvel_composant("av")));
  const std::string m = mode();
  if (m == "exception_main") throw std::runtime_error("panne dans main du copilote d'essai");
  if (m == "exception_entier") throw 7;
  if (m == "moteurs") {
    std::thread autre(demander_moteurs);
    demander_moteurs();
    autre.join();
    demander_moteurs();
    essai::dire(std::string("main: moteurs trouve=") +
                (quorvel_trouver("moteurs") ? "oui" : "non"));
    essai::dire("main: fin");
  }
  if (m.rfind("retour=", 0) == 0) return std::stoi(m.substr(7));
  return 0;
}

}  // namespace

QUORVEL_DEMARRAGE(copilote, entree) {
  essai::dire("demarrage: av " + essai::decrire(quorvel_composant("av")));
  if (mode() == "echec_demarrage") {
    throw std::runtime_error("d\u00e9marrage du copilote d'essai impossible");
  }
  quorvel_definir(entree, "main", &principal);
}
