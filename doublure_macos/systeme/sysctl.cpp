// sysctlbyname, for the one name the capture reads: the product version.

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "doublure/controle_systeme.h"
#include "systeme/etat.hpp"

namespace doublure::systeme {
namespace {

constexpr const char* version_par_defaut = "14.5";

std::mutex verrou;
std::optional<std::string>& version() {  // behind verrou
  static auto* v =
      new std::optional<std::string>(version_par_defaut);  // outlives static destructors
  return *v;
}

}  // namespace

void reinitialiser_version() {
  std::lock_guard<std::mutex> g(verrou);
  version() = version_par_defaut;
}

}  // namespace doublure::systeme

using namespace doublure::systeme;

extern "C" {

void doublure_version_macos(const char* texte) {
  std::lock_guard<std::mutex> g(verrou);
  if (texte)
    version() = std::string(texte);
  else
    version().reset();
}

// The BSD protocol: no buffer gives the size (terminating NUL included); a buffer too small
// gets what fits and ENOMEM.
int sysctlbyname(const char* nom, void* ancien, std::size_t* taille_ancien, void* nouveau,
                 std::size_t taille_nouveau) {
  if (!nom) {
    errno = EFAULT;
    return -1;
  }
  std::string valeur;
  {
    std::lock_guard<std::mutex> g(verrou);
    if (std::strcmp(nom, "kern.osproductversion") != 0 || !version()) {
      errno = ENOENT;
      return -1;
    }
    valeur = *version();
  }
  if (nouveau || taille_nouveau) {
    errno = EPERM;  // read-only
    return -1;
  }
  const std::size_t taille = valeur.size() + 1;
  if (!ancien) {
    if (taille_ancien) *taille_ancien = taille;
    return 0;
  }
  if (!taille_ancien) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t place = *taille_ancien;
  std::memcpy(ancien, valeur.c_str(), place < taille ? place : taille);
  if (place < taille) {
    errno = ENOMEM;
    return -1;
  }
  *taille_ancien = taille;
  return 0;
}

}  // extern "C"
