// NSObject, NSString, NSArray and NSError: what a binding calls on them, implemented on the
// runtime as the platform's classes are, so that every call goes through a message send.

#include "objc/foundation.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "objc/faible.hpp"

namespace doublure::objc {
namespace {

#if defined(__aarch64__)
#define DOUBLURE_BOOL "B"
#else
#define DOUBLURE_BOOL "c"
#endif

Class NSObject_ = nullptr;
Class NSString_ = nullptr;
Class NSArray_ = nullptr;
Class NSError_ = nullptr;

id chaine_autoliberee(std::string_view texte) {
  return autoliberer(creer_chaine(texte));
}

// ---- NSObject ----

id nso_alloc(id self, SEL) {
  return class_createInstance(static_cast<Class>(self), 0);
}
id nso_alloc_zone(id self, SEL, void*) {
  return nso_alloc(self, nullptr);
}
id nso_new(id self, SEL) {
  return envoyer<id>(nso_alloc(self, nullptr), "init");
}
id nso_init(id self, SEL) {
  return self;
}
id nso_self(id self, SEL) {
  return self;
}
id nso_retain(id self, SEL) {
  return retenir_base(self);
}
void nso_release(id self, SEL) {
  relacher_base(self);
}
id nso_autorelease(id self, SEL) {
  return autoliberer_base(self);
}
NSUInteger nso_retainCount(id self, SEL) {
  if (est_classe(self)) return ULONG_MAX;
  return static_cast<NSUInteger>(static_cast<Entete*>(self)->compte.load());
}
void nso_dealloc(id self, SEL) {
  object_dispose(self);
}
id nso_description(id self, SEL) {
  char texte[256];
  std::snprintf(texte, sizeof texte, "<%s: %p>", self->isa->nom.c_str(), static_cast<void*>(self));
  return chaine_autoliberee(texte);
}
id nso_class_description(id self, SEL) {
  return chaine_autoliberee(static_cast<Class>(self)->nom);
}
Class nso_class(id self, SEL) {
  return self->isa;
}
Class nso_class_class(id self, SEL) {
  return static_cast<Class>(self);
}
Class nso_superclass(id self, SEL) {
  return self->isa->superclasse;
}
Class nso_class_superclass(id self, SEL) {
  return static_cast<Class>(self)->superclasse;
}
BOOL nso_isKindOfClass(id self, SEL, Class classe) {
  for (Class c = self->isa; c; c = c->superclasse) {
    if (c == classe) return true;
  }
  return false;
}
BOOL nso_isMemberOfClass(id self, SEL, Class classe) {
  return self->isa == classe;
}
BOOL nso_respondsToSelector(id self, SEL, SEL sel) {
  return class_respondsToSelector(self->isa, sel);
}
BOOL nso_instancesRespondToSelector(id self, SEL, SEL sel) {
  return class_respondsToSelector(static_cast<Class>(self), sel);
}
BOOL conforme(Class classe, Protocol* protocole) {
  for (Class c = classe; c; c = c->superclasse) {
    if (class_conformsToProtocol(c, protocole)) return true;
  }
  return false;
}
BOOL nso_conformsToProtocol(id self, SEL, Protocol* p) {
  return conforme(self->isa, p);
}
BOOL nso_class_conformsToProtocol(id self, SEL, Protocol* p) {
  return conforme(static_cast<Class>(self), p);
}
BOOL nso_isEqual(id self, SEL, id autre) {
  return self == autre;
}
NSUInteger nso_hash(id self, SEL) {
  return reinterpret_cast<NSUInteger>(self);
}

// ---- NSString ----

std::string& texte(id self) {
  return assurer_donnees<std::string>(self);
}

id nss_init(id self, SEL) {
  texte(self);
  return self;
}
id nss_initWithUTF8String(id self, SEL, const char* octets) {
  if (!octets) {
    relacher(self);
    return nullptr;
  }
  texte(self) = octets;
  return self;
}
id nss_stringWithUTF8String(id, SEL, const char* octets) {
  return octets ? chaine_autoliberee(octets) : nullptr;
}
id nss_string(id, SEL) {
  return chaine_autoliberee("");
}
const char* nss_UTF8String(id self, SEL) {
  return texte(self).c_str();
}
NSUInteger nss_length(id self, SEL) {
  // UTF-16 units: one per code point, two beyond the basic plane.
  NSUInteger n = 0;
  for (unsigned char c : texte(self)) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}
BOOL nss_isEqualToString(id self, SEL, id autre) {
  return autre && texte(self) == texte_de(autre);
}
BOOL nss_isEqual(id self, SEL, id autre) {
  return autre && nso_isKindOfClass(autre, nullptr, NSString_) && texte(self) == texte_de(autre);
}
NSUInteger nss_hash(id self, SEL) {
  return std::hash<std::string>()(texte(self));
}
void nss_dealloc(id self, SEL) {
  liberer_donnees<std::string>(self);
  object_dispose(self);
}

// ---- NSArray ----

std::vector<id>& elements(id self) {
  return assurer_donnees<std::vector<id>>(self);
}

id nsa_init(id self, SEL) {
  elements(self);
  return self;
}
id nsa_initWithObjects(id self, SEL, const id* objets, NSUInteger nombre) {
  auto& e = elements(self);
  for (NSUInteger i = 0; i < nombre; ++i) e.push_back(retenir(objets[i]));
  return self;
}
id nsa_array(id self, SEL) {
  return autoliberer(nsa_init(allouer(static_cast<Class>(self)), nullptr));
}
id nsa_arrayWithObjects(id self, SEL, const id* objets, NSUInteger nombre) {
  return autoliberer(
      nsa_initWithObjects(allouer(static_cast<Class>(self)), nullptr, objets, nombre));
}
id nsa_arrayWithObject(id self, SEL, id objet) {
  return nsa_arrayWithObjects(self, nullptr, &objet, 1);
}
NSUInteger nsa_count(id self, SEL) {
  return elements(self).size();
}
id nsa_objectAtIndex(id self, SEL, NSUInteger i) {
  auto& e = elements(self);
  if (i >= e.size()) {
    std::fprintf(stderr,
                 "*** Terminating app due to uncaught exception 'NSRangeException', reason: "
                 "'*** -[NSArray objectAtIndex:]: index %lu beyond bounds [0 .. %ld]'\n",
                 i, static_cast<long>(e.size()) - 1);
    std::abort();
  }
  return e[i];
}
id nsa_firstObject(id self, SEL) {
  auto& e = elements(self);
  return e.empty() ? nullptr : e.front();
}
id nsa_lastObject(id self, SEL) {
  auto& e = elements(self);
  return e.empty() ? nullptr : e.back();
}
id nsa_description(id self, SEL) {
  std::string t = "(";
  bool premier = true;
  for (id o : elements(self)) {
    t += premier ? "\n    " : ",\n    ";
    t += texte_de(envoyer<id>(o, "description"));
    premier = false;
  }
  t += premier ? ")" : "\n)";
  return chaine_autoliberee(t);
}
void nsa_dealloc(id self, SEL) {
  if (auto* e = donnees_de<std::vector<id>>(self)) {
    for (id o : *e) relacher(o);
  }
  liberer_donnees<std::vector<id>>(self);
  object_dispose(self);
}

// ---- NSError ----

struct Erreur {
  Ref domaine;
  NSInteger code = 0;
  Ref texte;  // the localized description given, or nil
};

Erreur& erreur(id self) {
  return assurer_donnees<Erreur>(self);
}

id nse_initWithDomain(id self, SEL, id domaine, NSInteger code, id /*userInfo*/) {
  auto& e = erreur(self);
  e.domaine = Ref::retenu(domaine);
  e.code = code;
  return self;
}
id nse_errorWithDomain(id self, SEL, id domaine, NSInteger code, id infos) {
  return autoliberer(
      nse_initWithDomain(allouer(static_cast<Class>(self)), nullptr, domaine, code, infos));
}
id nse_domain(id self, SEL) {
  return rendre(erreur(self).domaine.get());
}
NSInteger nse_code(id self, SEL) {
  return erreur(self).code;
}
std::string description_localisee(id self) {
  auto& e = erreur(self);
  if (e.texte) return texte_de(e.texte.get());
  return "The operation couldn\u2019t be completed. (" + texte_de(e.domaine.get()) + " error " +
         std::to_string(e.code) + ".)";
}
id nse_localizedDescription(id self, SEL) {
  return chaine_autoliberee(description_localisee(self));
}
id nse_description(id self, SEL) {
  auto& e = erreur(self);
  std::string t = "Error Domain=" + texte_de(e.domaine.get()) + " Code=" + std::to_string(e.code);
  if (e.texte) {
    const std::string d = texte_de(e.texte.get());
    t += " \"" + d + "\" UserInfo={NSLocalizedDescription=" + d + "}";
  } else {
    t += " \"(null)\"";
  }
  return chaine_autoliberee(t);
}
id nse_nil(id, SEL) {
  return nullptr;
}
void nse_dealloc(id self, SEL) {
  liberer_donnees<Erreur>(self);
  object_dispose(self);
}

}  // namespace

void enregistrer_foundation() {
  Class o = creer_classe("NSObject", nullptr, TAILLE_NSOBJECT);
  Class m = o->isa;
  ajouter(m, "alloc", imp(nso_alloc), "@16@0:8");
  ajouter(m, "allocWithZone:", imp(nso_alloc_zone), "@24@0:8^v16");
  ajouter(m, "new", imp(nso_new), "@16@0:8");
  ajouter(m, "class", imp(nso_class_class), "#16@0:8");
  ajouter(m, "superclass", imp(nso_class_superclass), "#16@0:8");
  ajouter(m, "description", imp(nso_class_description), "@16@0:8");
  ajouter(m, "instancesRespondToSelector:", imp(nso_instancesRespondToSelector),
          DOUBLURE_BOOL "24@0:8:16");
  ajouter(m, "conformsToProtocol:", imp(nso_class_conformsToProtocol), DOUBLURE_BOOL "24@0:8@16");
  ajouter(o, "init", imp(nso_init), "@16@0:8");
  ajouter(o, "self", imp(nso_self), "@16@0:8");
  ajouter(o, "retain", imp(nso_retain), "@16@0:8");
  ajouter(o, "release", imp(nso_release), "Vv16@0:8");
  ajouter(o, "autorelease", imp(nso_autorelease), "@16@0:8");
  ajouter(o, "retainCount", imp(nso_retainCount), "Q16@0:8");
  ajouter(o, "dealloc", imp(nso_dealloc), "v16@0:8");
  ajouter(o, "description", imp(nso_description), "@16@0:8");
  ajouter(o, "debugDescription", imp(nso_description), "@16@0:8");
  ajouter(o, "class", imp(nso_class), "#16@0:8");
  ajouter(o, "superclass", imp(nso_superclass), "#16@0:8");
  ajouter(o, "isKindOfClass:", imp(nso_isKindOfClass), DOUBLURE_BOOL "24@0:8#16");
  ajouter(o, "isMemberOfClass:", imp(nso_isMemberOfClass), DOUBLURE_BOOL "24@0:8#16");
  ajouter(o, "respondsToSelector:", imp(nso_respondsToSelector), DOUBLURE_BOOL "24@0:8:16");
  ajouter(o, "conformsToProtocol:", imp(nso_conformsToProtocol), DOUBLURE_BOOL "24@0:8@16");
  ajouter(o, "isEqual:", imp(nso_isEqual), DOUBLURE_BOOL "24@0:8@16");
  ajouter(o, "hash", imp(nso_hash), "Q16@0:8");
  creer_protocole("NSObject", {});
  NSObject_ = o;

  Class s = creer_classe("NSString", o, TAILLE_AVEC_DONNEES);
  ajouter(s->isa, "stringWithUTF8String:", imp(nss_stringWithUTF8String), "@24@0:8r*16");
  ajouter(s->isa, "string", imp(nss_string), "@16@0:8");
  ajouter(s, "init", imp(nss_init), "@16@0:8");
  ajouter(s, "initWithUTF8String:", imp(nss_initWithUTF8String), "@24@0:8r*16");
  ajouter(s, "UTF8String", imp(nss_UTF8String), "r*16@0:8");
  ajouter(s, "length", imp(nss_length), "Q16@0:8");
  ajouter(s, "description", imp(nso_self), "@16@0:8");
  ajouter(s, "isEqualToString:", imp(nss_isEqualToString), DOUBLURE_BOOL "24@0:8@16");
  ajouter(s, "isEqual:", imp(nss_isEqual), DOUBLURE_BOOL "24@0:8@16");
  ajouter(s, "hash", imp(nss_hash), "Q16@0:8");
  ajouter(s, "dealloc", imp(nss_dealloc), "v16@0:8");
  NSString_ = s;

  Class a = creer_classe("NSArray", o, TAILLE_AVEC_DONNEES);
  ajouter(a->isa, "array", imp(nsa_array), "@16@0:8");
  ajouter(a->isa, "arrayWithObjects:count:", imp(nsa_arrayWithObjects), "@32@0:8r^@16Q24");
  ajouter(a->isa, "arrayWithObject:", imp(nsa_arrayWithObject), "@24@0:8@16");
  ajouter(a, "init", imp(nsa_init), "@16@0:8");
  ajouter(a, "initWithObjects:count:", imp(nsa_initWithObjects), "@32@0:8r^@16Q24");
  ajouter(a, "count", imp(nsa_count), "Q16@0:8");
  ajouter(a, "objectAtIndex:", imp(nsa_objectAtIndex), "@24@0:8Q16");
  ajouter(a, "firstObject", imp(nsa_firstObject), "@16@0:8");
  ajouter(a, "lastObject", imp(nsa_lastObject), "@16@0:8");
  ajouter(a, "description", imp(nsa_description), "@16@0:8");
  ajouter(a, "dealloc", imp(nsa_dealloc), "v16@0:8");
  NSArray_ = a;

  Class e = creer_classe("NSError", o, TAILLE_AVEC_DONNEES);
  ajouter(e->isa, "errorWithDomain:code:userInfo:", imp(nse_errorWithDomain), "@40@0:8@16q24@32");
  ajouter(e, "initWithDomain:code:userInfo:", imp(nse_initWithDomain), "@40@0:8@16q24@32");
  ajouter(e, "domain", imp(nse_domain), "@16@0:8");
  ajouter(e, "code", imp(nse_code), "q16@0:8");
  ajouter(e, "localizedDescription", imp(nse_localizedDescription), "@16@0:8");
  ajouter(e, "description", imp(nse_description), "@16@0:8");
  ajouter(e, "userInfo", imp(nse_nil), "@16@0:8");
  ajouter(e, "localizedFailureReason", imp(nse_nil), "@16@0:8");
  ajouter(e, "dealloc", imp(nse_dealloc), "v16@0:8");
  NSError_ = e;
}

id allouer(Class classe) {
  return class_createInstance(classe, 0);
}

Class classe_nsobject() {
  assurer_classes();
  return NSObject_;
}

id creer_chaine(std::string_view t) {
  assurer_classes();
  id s = allouer(NSString_);
  texte(s) = std::string(t);
  return s;
}

id creer_tableau(const std::vector<id>& objets) {
  assurer_classes();
  return nsa_initWithObjects(allouer(NSArray_), nullptr, objets.data(), objets.size());
}

id creer_erreur(std::string_view domaine, NSInteger code, const char* t) {
  assurer_classes();
  id e = allouer(NSError_);
  auto& d = erreur(e);
  d.domaine = Ref(creer_chaine(domaine));
  d.code = code;
  if (t) d.texte = Ref(creer_chaine(t));
  return e;
}

std::string texte_de(id chaine) {
  if (!chaine) return {};
  return envoyer<const char*>(chaine, "UTF8String");
}

}  // namespace doublure::objc
