#include "capture_mac/macos/erreurs_ns.hpp"

#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {
namespace {

std::optional<std::string> chaine(const Cadre& c, id texte) {
  if (!texte) return std::nullopt;
  const char* octets = envoyer<const char*()>(c, texte, c.sel.UTF8String);
  if (!octets) return std::nullopt;
  return std::string(octets);
}

bool est_erreur(const Cadre& c, id objet) {
  return envoyer<BOOL(Class)>(c, objet, c.sel.isKindOfClass, c.cls.NSError) != NO;
}

}  // namespace

std::optional<std::int64_t> _code(id erreur) noexcept {
  if (!erreur) return std::nullopt;
  try {
    const Cadre& c = charger();
    Bassin bassin;
    if (!est_erreur(c, erreur)) return std::nullopt;
    return static_cast<std::int64_t>(envoyer<NSInteger()>(c, erreur, c.sel.code));
  } catch (...) {
    return std::nullopt;
  }
}

std::string _texte(id erreur) {
  if (!erreur) return TEXTE_SANS_ERREUR;
  const Cadre& c = charger();
  Bassin bassin;
  if (est_erreur(c, erreur)) {
    const std::optional<std::string> domaine = chaine(c, envoyer<id()>(c, erreur, c.sel.domain));
    const std::optional<std::string> description =
        chaine(c, envoyer<id()>(c, erreur, c.sel.localizedDescription));
    if (domaine && description) {
      const NSInteger code = envoyer<NSInteger()>(c, erreur, c.sel.code);
      return *domaine + " " + std::to_string(code) + " : " + *description;
    }
  }
  const std::optional<std::string> propre = chaine(c, envoyer<id()>(c, erreur, c.sel.description));
  return propre ? *propre : "(objet sans description)";
}

}  // namespace capture_mac::macos
