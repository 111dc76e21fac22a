// The platform for systems where no capture binding is built: every start attempt fails, so a
// recorder returns silence at the real-time pace and keeps its retry and alert schedule.

#include "enregistreur.hpp"
#include "erreurs.hpp"

namespace capture_mac {
namespace {

class SansCapture final : public Plateforme {
 public:
  void demarrer(Noyau&) override {
    throw ErreurExecution("la capture du son n'est pas disponible dans cette version");
  }
  void arreter(Noyau& enregistreur) noexcept override { enregistreur.vivant.store(false); }
};

}  // namespace

std::shared_ptr<Plateforme> plateforme_par_defaut() {
  static const std::shared_ptr<Plateforme> unique = std::make_shared<SansCapture>();
  return unique;
}

}  // namespace capture_mac
