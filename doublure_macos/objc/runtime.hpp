#pragma once
// The stand-in's Objective-C runtime: classes and metaclasses, selectors, methods, ivars and
// protocols, declared here from the runtime's public reference. Every class, selector and
// protocol lives until the process ends, as on the platform.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
struct objc_object;
struct objc_class;
struct objc_selector;
struct objc_method;
struct objc_ivar;
struct objc_protocol;

typedef objc_object* id;
typedef objc_class* Class;
typedef objc_selector* SEL;
typedef objc_method* Method;
typedef objc_ivar* Ivar;
typedef objc_protocol Protocol;
typedef void (*IMP)(void);

// The platform's BOOL: signed char on Intel, bool on ARM.
#if defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif

typedef long NSInteger;
typedef unsigned long NSUInteger;

struct objc_method_description {
  SEL name;
  char* types;
};

struct objc_super {
  id receiver;
  Class super_class;
};

struct objc_object {
  Class isa;
};

struct objc_method {
  SEL nom;
  std::atomic<IMP> imp;
  std::string types;
};

struct objc_ivar {
  std::string nom;
  std::string types;
  std::ptrdiff_t decalage;
  std::size_t taille;
};
}

namespace doublure::objc {

using Methode = objc_method;
using Variable = objc_ivar;

// Every instance begins with this header: NSObject's hidden reference count follows the isa.
struct Entete : objc_object {
  std::atomic<long> compte;
};
inline constexpr std::size_t TAILLE_NSOBJECT = sizeof(Entete);

struct DescriptionMethode {
  SEL nom;
  std::string types;
  bool requise;
  bool instance;
};

}  // namespace doublure::objc

extern "C" {
struct objc_class : objc_object {
  Class superclasse = nullptr;
  std::string nom;
  bool meta = false;
  std::atomic<bool> enregistree{false};
  std::size_t taille_instance = 0;
  // Guarded by the runtime's lock.
  std::vector<doublure::objc::Methode*> methodes;
  std::vector<doublure::objc::Variable*> variables;
  std::vector<Protocol*> protocoles;
};

struct objc_protocol : objc_object {
  std::string nom;
  std::vector<doublure::objc::DescriptionMethode> methodes;
  std::vector<Protocol*> adoptes;
};

// The platform's names, used inside the library as well.
Class objc_getClass(const char* name);
Class objc_lookUpClass(const char* name);
Protocol* objc_getProtocol(const char* name);
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
Class object_getClass(id obj);
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
BOOL class_isMetaClass(Class cls);
Method class_getInstanceMethod(Class cls, SEL name);
IMP class_getMethodImplementation(Class cls, SEL name);
BOOL class_respondsToSelector(Class cls, SEL sel);
BOOL class_conformsToProtocol(Class cls, Protocol* protocol);
Protocol** class_copyProtocolList(Class cls, unsigned int* outCount);
const char* method_getTypeEncoding(Method m);
Class objc_allocateClassPair(Class superclass, const char* name, std::size_t extraBytes);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_addProtocol(Class cls, Protocol* protocol);
BOOL class_addIvar(Class cls, const char* name, std::size_t size, std::uint8_t alignment,
                   const char* types);
void objc_registerClassPair(Class cls);
id class_createInstance(Class cls, std::size_t extraBytes);
id object_dispose(id obj);
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* context);
id objc_retain(id obj);
void objc_release(id obj);
id objc_autorelease(id obj);
void objc_msgSend(void);
}

namespace doublure::objc {

// Runtime set-up for the library's own classes: a class made and registered in one go, with
// its methods (class methods go on `classe->isa`).
Class creer_classe(const char* nom, Class superclasse, std::size_t taille_instance);
void ajouter(Class classe, const char* selecteur, IMP imp, const char* types);
Protocol* creer_protocole(const char* nom, std::vector<DescriptionMethode> methodes);
// Takes a protocol out of the runtime's table, or puts it back: a lookup by name no longer
// finds it, while whoever holds it (a class that adopted it) keeps a valid protocol.
void retirer_protocole(Protocol* protocole);
void remettre_protocole(Protocol* protocole);
// A registered class by name, without making sure the library's classes exist (for their
// own set-up).
Class classe_enregistree(const char* nom);

// Makes sure Foundation's and ScreenCaptureKit's classes exist (once, on first need).
void assurer_classes();

// Whether `objet` is a class object (its reference count is then meaningless).
inline bool est_classe(id objet) {
  return objet->isa->meta;
}

// Typed message send through the runtime's trampoline, as callers on the platform do.
template <class R, class... A>
R envoyer(id recepteur, SEL sel, A... args) {
  return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend)(recepteur, sel, args...);
}
template <class R, class... A>
R envoyer(id recepteur, const char* sel, A... args) {
  return envoyer<R, A...>(recepteur, sel_registerName(sel), args...);
}

}  // namespace doublure::objc
