// The platform that recorders use unless told otherwise: the one choice of a backend in the
// component, and the one file that another platform's binding copies.

#include <memory>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/flux.hpp"

namespace capture_mac {

std::shared_ptr<Plateforme> plateforme_par_defaut() {
  return macos::plateforme();
}

}  // namespace capture_mac
