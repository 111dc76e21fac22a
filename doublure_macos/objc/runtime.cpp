// The runtime's tables and its C interface. One reader-writer lock guards classes, methods,
// ivars, protocols and selectors: a start attempt and a self-check may create and look up
// classes on two threads at once, and every message send reads the method tables.

#include "objc/runtime.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "interne/compteurs.hpp"
#include "interne/systeme.hpp"
#include "objc/faible.hpp"
#include "sck/sck.hpp"

namespace doublure::objc {
namespace {

struct Tables {
  std::shared_mutex verrou;
  std::unordered_map<std::string, Class> classes;          // registered, by name
  std::unordered_map<std::string, Class> en_construction;  // allocated, not yet registered
  std::unordered_set<std::string> selecteurs;              // a SEL points at one of these strings
  std::unordered_map<std::string, Protocol*> protocoles;
  std::vector<Class> jetees;  // disposed pairs: never freed, a stale pointer stays readable
};

Tables& tables() {
  static auto* t = new Tables();  // outlives every static destructor and exiting thread
  return *t;
}

using Lecture = std::shared_lock<std::shared_mutex>;
using Ecriture = std::unique_lock<std::shared_mutex>;

// The implementation of `sel` for instances of `classe`, walking up the superclasses; the lock
// is held by the caller.
Methode* methode_dans(Class classe, SEL sel) {
  for (Class c = classe; c; c = c->superclasse) {
    for (Methode* m : c->methodes) {
      if (m->nom == sel) return m;
    }
  }
  return nullptr;
}

IMP imp_dans(Class classe, SEL sel) {
  Lecture l(tables().verrou);
  Methode* m = methode_dans(classe, sel);
  return m ? m->imp.load(std::memory_order_acquire) : nullptr;
}

[[noreturn]] void non_reconnu(id self, SEL sel) {
  const bool classe = est_classe(self);
  const char* nom_classe = classe ? static_cast<Class>(self)->nom.c_str() : self->isa->nom.c_str();
  std::fprintf(stderr,
               "*** Terminating app due to uncaught exception 'NSInvalidArgumentException', "
               "reason: '%c[%s %s]: unrecognized selector sent to %s %p'\n",
               classe ? '+' : '-', nom_classe, sel ? reinterpret_cast<const char*>(sel) : "(null)",
               classe ? "class" : "instance", static_cast<void*>(self));
  std::fflush(stderr);
  std::abort();
}

Class nouvelle_classe(Class superclasse, const std::string& nom) {
  auto* classe = new objc_class();
  auto* meta = new objc_class();
  classe->nom = nom;
  meta->nom = nom;
  meta->meta = true;
  classe->isa = meta;
  classe->superclasse = superclasse;
  classe->taille_instance = superclasse ? superclasse->taille_instance : TAILLE_NSOBJECT;
  if (superclasse) {
    meta->isa = superclasse->isa->isa;  // the root metaclass
    meta->superclasse = superclasse->isa;
  } else {
    meta->isa = meta;  // a root class: its metaclass is its own root, inheriting from it
    meta->superclasse = classe;
  }
  return classe;
}

bool ajouter_methode(Class classe, SEL sel, IMP imp, const char* types, bool remplacer) {
  Ecriture e(tables().verrou);
  for (Methode* m : classe->methodes) {
    if (m->nom == sel) {
      if (remplacer) m->imp.store(imp, std::memory_order_release);
      return false;
    }
  }
  classe->methodes.push_back(new Methode{sel, {imp}, types ? types : ""});
  return true;
}

std::once_flag classes_faites;

}  // namespace

Class creer_classe(const char* nom, Class superclasse, std::size_t taille_instance) {
  Class classe = nouvelle_classe(superclasse, nom);
  if (taille_instance > classe->taille_instance) classe->taille_instance = taille_instance;
  Ecriture e(tables().verrou);
  tables().classes.emplace(nom, classe);
  classe->enregistree = true;
  classe->isa->enregistree = true;
  return classe;
}

void ajouter(Class classe, const char* selecteur, IMP imp, const char* types) {
  ajouter_methode(classe, sel_registerName(selecteur), imp, types, true);
}

Protocol* creer_protocole(const char* nom, std::vector<DescriptionMethode> methodes) {
  auto* p = new objc_protocol();
  p->nom = nom;
  p->methodes = std::move(methodes);
  Ecriture e(tables().verrou);
  tables().protocoles.emplace(nom, p);
  return p;
}

void retirer_protocole(Protocol* protocole) {
  Ecriture e(tables().verrou);
  auto it = tables().protocoles.find(protocole->nom);
  if (it != tables().protocoles.end() && it->second == protocole) tables().protocoles.erase(it);
}

void remettre_protocole(Protocol* protocole) {
  Ecriture e(tables().verrou);
  tables().protocoles.emplace(protocole->nom, protocole);
}

Class classe_enregistree(const char* nom) {
  Lecture l(tables().verrou);
  auto it = tables().classes.find(nom);
  return it == tables().classes.end() ? nullptr : it->second;
}

void enregistrer_foundation();

void assurer_classes() {
  std::call_once(classes_faites, [] {
    enregistrer_foundation();
    sck::enregistrer_protocoles();
    sck::enregistrer_classes();
    // CFRetain and CFRelease of an Objective-C object, bridged as on the platform.
    brancher_cf_objc(
        [](CFTypeRef o) -> CFTypeRef { return objc_retain(static_cast<id>(const_cast<void*>(o))); },
        [](CFTypeRef o) { objc_release(static_cast<id>(const_cast<void*>(o))); },
        [](CFTypeRef o) -> long {
          return static_cast<long>(
              envoyer<NSUInteger>(static_cast<id>(const_cast<void*>(o)), "retainCount"));
        });
  });
}

}  // namespace doublure::objc

using namespace doublure::objc;

// Called by the trampolines with the stack aligned; never returns null.
extern "C" __attribute__((visibility("hidden"))) IMP doublure_objc_imp(id self, SEL sel) {
  IMP imp = imp_dans(self->isa, sel);
  if (!imp) non_reconnu(self, sel);
  return imp;
}

extern "C" __attribute__((visibility("hidden"))) IMP doublure_objc_imp_super(objc_super* s,
                                                                             SEL sel) {
  IMP imp = imp_dans(s->super_class, sel);
  if (!imp) non_reconnu(s->receiver, sel);
  return imp;
}

// What class_getMethodImplementation gives for a selector nobody implements: calling it fails
// the way an unknown message does.
extern "C" void doublure_objc_renvoi(id self, SEL sel) {
  non_reconnu(self, sel);
}

extern "C" {

Class objc_getClass(const char* name) {
  if (!name) return nullptr;
  assurer_classes();
  Lecture l(tables().verrou);
  auto it = tables().classes.find(name);
  return it == tables().classes.end() ? nullptr : it->second;
}

Class objc_lookUpClass(const char* name) {
  return objc_getClass(name);
}

Class objc_getMetaClass(const char* name) {
  Class c = objc_getClass(name);
  return c ? c->isa : nullptr;
}

Protocol* objc_getProtocol(const char* name) {
  if (!name) return nullptr;
  assurer_classes();
  Lecture l(tables().verrou);
  auto it = tables().protocoles.find(name);
  return it == tables().protocoles.end() ? nullptr : it->second;
}

const char* protocol_getName(Protocol* p) {
  return p ? p->nom.c_str() : nullptr;
}

SEL sel_registerName(const char* name) {
  if (!name) return nullptr;
  auto& t = tables();
  {
    Lecture l(t.verrou);
    auto it = t.selecteurs.find(name);
    if (it != t.selecteurs.end()) return reinterpret_cast<SEL>(const_cast<char*>(it->c_str()));
  }
  Ecriture e(t.verrou);
  auto it = t.selecteurs.emplace(name).first;  // nodes never move: the pointer stays valid
  return reinterpret_cast<SEL>(const_cast<char*>(it->c_str()));
}

SEL sel_getUid(const char* name) {
  return sel_registerName(name);
}

const char* sel_getName(SEL sel) {
  return sel ? reinterpret_cast<const char*>(sel) : "<null selector>";
}

BOOL sel_isEqual(SEL a, SEL b) {
  return a == b;
}

Class object_getClass(id obj) {
  return obj ? obj->isa : nullptr;
}

const char* object_getClassName(id obj) {
  return obj ? obj->isa->nom.c_str() : "nil";
}

const char* class_getName(Class cls) {
  return cls ? cls->nom.c_str() : "nil";
}

Class class_getSuperclass(Class cls) {
  return cls ? cls->superclasse : nullptr;
}

BOOL class_isMetaClass(Class cls) {
  return cls && cls->meta;
}

std::size_t class_getInstanceSize(Class cls) {
  return cls ? cls->taille_instance : 0;
}

Method class_getInstanceMethod(Class cls, SEL name) {
  if (!cls || !name) return nullptr;
  Lecture l(tables().verrou);
  return methode_dans(cls, name);
}

Method class_getClassMethod(Class cls, SEL name) {
  return cls ? class_getInstanceMethod(cls->isa, name) : nullptr;
}

IMP class_getMethodImplementation(Class cls, SEL name) {
  if (!cls || !name) return nullptr;
  IMP imp = imp_dans(cls, name);
  return imp ? imp : reinterpret_cast<IMP>(&doublure_objc_renvoi);
}

BOOL class_respondsToSelector(Class cls, SEL sel) {
  return cls && sel && imp_dans(cls, sel) != nullptr;
}

const char* method_getTypeEncoding(Method m) {
  return m ? m->types.c_str() : nullptr;
}

SEL method_getName(Method m) {
  return m ? m->nom : nullptr;
}

IMP method_getImplementation(Method m) {
  return m ? m->imp.load(std::memory_order_acquire) : nullptr;
}

Class objc_allocateClassPair(Class superclass, const char* name, std::size_t /*extraBytes*/) {
  if (!name) return nullptr;
  assurer_classes();
  auto& t = tables();
  Ecriture e(t.verrou);
  // A name is taken from its allocation on, so that of two threads making the same class
  // exactly one gets it.
  if (t.classes.count(name) || t.en_construction.count(name)) return nullptr;
  if (superclass && !superclass->enregistree) return nullptr;
  Class classe = nouvelle_classe(superclass, name);
  t.en_construction.emplace(name, classe);
  return classe;
}

void objc_registerClassPair(Class cls) {
  if (!cls || cls->meta) return;
  auto& t = tables();
  Ecriture e(t.verrou);
  if (cls->enregistree || !t.en_construction.erase(cls->nom)) {
    std::fprintf(stderr, "objc[%d]: objc_registerClassPair: class '%s' was already registered!\n",
                 static_cast<int>(getpid()), cls->nom.c_str());
    return;
  }
  t.classes.emplace(cls->nom, cls);
  cls->enregistree = true;
  cls->isa->enregistree = true;
}

void objc_disposeClassPair(Class cls) {
  if (!cls || cls->meta) return;
  auto& t = tables();
  Ecriture e(t.verrou);
  if (!t.en_construction.erase(cls->nom)) {
    auto it = t.classes.find(cls->nom);
    if (it == t.classes.end() || it->second != cls) return;
    t.classes.erase(it);
  }
  t.jetees.push_back(cls);
}

BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types) {
  if (!cls || !name || !imp) return false;
  return ajouter_methode(cls, name, imp, types, false);
}

IMP class_replaceMethod(Class cls, SEL name, IMP imp, const char* types) {
  if (!cls || !name || !imp) return nullptr;
  IMP ancienne = nullptr;
  {
    Lecture l(tables().verrou);
    for (Methode* m : cls->methodes) {
      if (m->nom == name) ancienne = m->imp.load(std::memory_order_acquire);
    }
  }
  ajouter_methode(cls, name, imp, types, true);
  return ancienne;
}

BOOL class_addProtocol(Class cls, Protocol* protocol) {
  if (!cls || !protocol) return false;
  Ecriture e(tables().verrou);
  for (Protocol* p : cls->protocoles) {
    if (p == protocol) return false;
  }
  cls->protocoles.push_back(protocol);
  return true;
}

static bool protocole_inclut(const Protocol* p, const Protocol* cherche) {
  if (p == cherche) return true;
  for (const Protocol* a : p->adoptes) {
    if (protocole_inclut(a, cherche)) return true;
  }
  return false;
}

// Like the platform, this looks at the class's own list, not at its superclasses'.
BOOL class_conformsToProtocol(Class cls, Protocol* protocol) {
  if (!cls || !protocol) return false;
  Lecture l(tables().verrou);
  for (const Protocol* p : cls->protocoles) {
    if (protocole_inclut(p, protocol)) return true;
  }
  return false;
}

// The class's own protocols, in a block of malloc that the caller frees; null when none.
Protocol** class_copyProtocolList(Class cls, unsigned int* outCount) {
  if (outCount) *outCount = 0;
  if (!cls) return nullptr;
  Lecture l(tables().verrou);
  if (cls->protocoles.empty()) return nullptr;
  const std::size_t n = cls->protocoles.size();
  auto* liste = static_cast<Protocol**>(std::malloc((n + 1) * sizeof(Protocol*)));
  if (!liste) return nullptr;
  std::copy(cls->protocoles.begin(), cls->protocoles.end(), liste);
  liste[n] = nullptr;
  if (outCount) *outCount = static_cast<unsigned int>(n);
  return liste;
}

BOOL class_addIvar(Class cls, const char* name, std::size_t size, std::uint8_t alignment,
                   const char* types) {
  if (!cls || !name || cls->meta || alignment > 12) return false;
  Ecriture e(tables().verrou);
  if (cls->enregistree) return false;  // instances of a registered class have their size
  for (Class c = cls; c; c = c->superclasse) {
    for (const Variable* v : c->variables) {
      if (v->nom == name) return false;
    }
  }
  const std::size_t pas = std::size_t{1} << alignment;
  const std::size_t decalage = (cls->taille_instance + pas - 1) / pas * pas;
  cls->variables.push_back(
      new Variable{name, types ? types : "", static_cast<std::ptrdiff_t>(decalage), size});
  cls->taille_instance = decalage + size;
  return true;
}

Ivar class_getInstanceVariable(Class cls, const char* name) {
  if (!cls || !name) return nullptr;
  Lecture l(tables().verrou);
  for (Class c = cls; c; c = c->superclasse) {
    for (Variable* v : c->variables) {
      if (v->nom == name) return v;
    }
  }
  return nullptr;
}

std::ptrdiff_t ivar_getOffset(Ivar v) {
  return v ? v->decalage : 0;
}

const char* ivar_getName(Ivar v) {
  return v ? v->nom.c_str() : nullptr;
}

const char* ivar_getTypeEncoding(Ivar v) {
  return v ? v->types.c_str() : nullptr;
}

objc_method_description protocol_getMethodDescription(Protocol* p, SEL aSel, BOOL isRequiredMethod,
                                                      BOOL isInstanceMethod) {
  if (!p || !aSel) return {nullptr, nullptr};
  for (auto& d : p->methodes) {
    if (d.nom == aSel && d.requise == static_cast<bool>(isRequiredMethod) &&
        d.instance == static_cast<bool>(isInstanceMethod)) {
      return {d.nom, d.types.data()};
    }
  }
  for (Protocol* a : p->adoptes) {
    auto d = protocol_getMethodDescription(a, aSel, isRequiredMethod, isInstanceMethod);
    if (d.name) return d;
  }
  return {nullptr, nullptr};
}

// Instances carry NSObject's reference count, 1 at birth, and count as live under their
// class's name until disposed.
id class_createInstance(Class cls, std::size_t extraBytes) {
  if (!cls || cls->meta) return nullptr;
  void* memoire = std::calloc(1, cls->taille_instance + extraBytes);
  if (!memoire) return nullptr;
  auto* objet = new (memoire) Entete();
  objet->isa = cls;
  objet->compte.store(1, std::memory_order_relaxed);
  doublure::naissance(cls->nom.c_str());
  return objet;
}

id object_dispose(id obj) {
  if (!obj || est_classe(obj)) return nullptr;
  effacer_faibles(obj);
  doublure::deces(obj->isa->nom.c_str());
  static_cast<Entete*>(obj)->~Entete();
  std::free(obj);
  return nullptr;
}

}  // extern "C"
