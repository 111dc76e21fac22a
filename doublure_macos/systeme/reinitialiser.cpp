#include "coremedia/appels.hpp"
#include "doublure/controle_systeme.h"
#include "systeme/etat.hpp"

extern "C" void doublure_systeme_reinitialiser(void) {
  doublure::cm::reinitialiser_appels();
  doublure::systeme::reinitialiser_files();
  doublure::systeme::reinitialiser_autorisation();
  doublure::systeme::reinitialiser_version();
}
