#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {

Objet Objet::retenir(id objet) noexcept {
  // An object only exists once the frameworks are loaded, so a cadre is there.
  if (objet) envoyer<id()>(*cadre_charge(), objet, cadre_charge()->sel.retain);
  return Objet(objet);
}

void Objet::relacher(id objet) noexcept {
  if (objet) envoyer<void()>(*cadre_charge(), objet, cadre_charge()->sel.release);
}

id allouer(const Cadre& c, Class classe) {
  return envoyer<id()>(c, classe, c.sel.alloc);
}

Objet nouveau(const Cadre& c, Class classe) {
  return Objet::prendre(envoyer<id()>(c, allouer(c, classe), c.sel.init));
}

Bassin::Bassin() noexcept
    : cadre_(cadre_charge()), jeton_(cadre_ ? cadre_->objc_autoreleasePoolPush() : nullptr) {}

Bassin::~Bassin() {
  if (cadre_) cadre_->objc_autoreleasePoolPop(jeton_);
}

}  // namespace capture_mac::macos
