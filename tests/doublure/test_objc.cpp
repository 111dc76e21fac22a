// The stand-in's Objective-C runtime and Foundation, driven the way the macOS binding drives
// the platform's: C functions and typed casts of objc_msgSend.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doublure/controle.h"
#include "test_objc_plateforme.hpp"
#include "tests/porte.hpp"

namespace {

using essai::Bassin;
using essai::liberer;
using essai::msg;
using essai::msg_struct;
using essai::nouveau;
using essai::texte;

// A class made at run time, as a binding makes its own: the methods below take and give every
// kind of value that crosses objc_msgSend.
struct Paire {
  long a;
  long b;
};

long ajouter_longs(id, SEL, long a, long b) {
  return a + b;
}
double melanger(id, SEL, long a, double x, long b, double y) {
  return a * x + b * y;
}
Paire echanger(id, SEL, long a, long b) {
  return {b, a};
}
BOOL est_positif(id, SEL, double x) {
  return x > 0;
}
id moi_meme(id self, SEL, id) {
  return self;
}
// More arguments than registers, a CMTime (passed in memory) in the middle, floats on both
// sides: every argument lands where a direct call would put it.
double beaucoup(id, SEL, long a, long b, long c, long d, double x0, double x1, double x2, double x3,
                double x4, double x5, double x6, double x7, double x8, CMTime t, long e, long f,
                double x9) {
  return static_cast<double>(a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f) + x0 + 2 * x1 + 3 * x2 +
         4 * x3 + 5 * x4 + 6 * x5 + 7 * x6 + 8 * x7 + 9 * x8 + 10 * x9 +
         static_cast<double>(t.value) / t.timescale + t.epoch * 1000.0 + t.flags * 0.5;
}
CMTime doubler(id, SEL, CMTime t) {
  t.value *= 2;
  return t;
}
long somme_variadique(id, SEL, int n, ...) {
  va_list args;
  va_start(args, n);
  long s = 0;
  for (int i = 0; i < n; ++i) s += va_arg(args, long);
  double d = va_arg(args, double);
  va_end(args);
  return s + static_cast<long>(d * 10);
}

template <class F>
IMP imp(F* f) {
  return reinterpret_cast<IMP>(f);
}

Class classe_calcul() {
  static Class c = [] {
    Class k = objc_allocateClassPair(objc_getClass("NSObject"), "EssaiCalcul", 0);
    class_addMethod(k, sel_registerName("ajouter:a:"), imp(ajouter_longs), "q32@0:8q16q24");
    class_addMethod(k, sel_registerName("melanger:x:b:y:"), imp(melanger), "d48@0:8q16d24q32d40");
    class_addMethod(k, sel_registerName("echanger:b:"), imp(echanger), "{Paire=qq}32@0:8q16q24");
    class_addMethod(k, sel_registerName("estPositif:"), imp(est_positif), "c24@0:8d16");
    class_addMethod(k, sel_registerName("moi:"), imp(moi_meme), "@24@0:8@16");
    class_addMethod(k, sel_registerName("beaucoup"), imp(beaucoup), "d@:");
    class_addMethod(k, sel_registerName("doubler:"), imp(doubler),
                    "{CMTime=qiIq}40@0:8{CMTime=qiIq}16");
    class_addMethod(k, sel_registerName("somme:"), imp(somme_variadique), "q20@0:8i16");
    objc_registerClassPair(k);
    return k;
  }();
  return c;
}

TEST(ObjcSend, TypedCastsCarryEveryKindOfArgumentAndResult) {
  const long avant = doublure_vivants(nullptr);
  classe_calcul();
  id o = nouveau("EssaiCalcul");
  ASSERT_EQ(object_getClass(o), classe_calcul());
  EXPECT_EQ(doublure_vivants("EssaiCalcul"), 1);

  EXPECT_EQ((msg<long, long, long>(o, "ajouter:a:", 40, 2)), 42);
  EXPECT_DOUBLE_EQ(
      (msg<double, long, double, long, double>(o, "melanger:x:b:y:", 2, 1.5, 3, -0.25)), 2.25);
  Paire p = msg<Paire, long, long>(o, "echanger:b:", 7, 9);
  EXPECT_EQ(p.a, 9);
  EXPECT_EQ(p.b, 7);
  EXPECT_EQ((msg<BOOL, double>(o, "estPositif:", 0.5)), 1);
  EXPECT_EQ((msg<BOOL, double>(o, "estPositif:", -0.5)), 0);
  EXPECT_EQ((msg<id, id>(o, "moi:", nullptr)), o);

  const CMTime t{3, 4, 1, 2};
  const double attendu = (1 + 2 * 2 + 3 * 3 + 4 * 4 + 5 * 5 + 6 * 6) +
                         (0.5 + 2 * 1.5 + 3 * 2.5 + 4 * 3.5 + 5 * 4.5 + 6 * 5.5 + 7 * 6.5 +
                          8 * 7.5 + 9 * 8.5 + 10 * 9.5) +
                         0.75 + 2000.0 + 0.5;
  EXPECT_DOUBLE_EQ(
      (msg<double, long, long, long, long, double, double, double, double, double, double, double,
           double, double, CMTime, long, long, double>(o, "beaucoup", 1, 2, 3, 4, 0.5, 1.5, 2.5,
                                                       3.5, 4.5, 5.5, 6.5, 7.5, 8.5, t, 5, 6, 9.5)),
      attendu);

  // A CMTime result comes back in memory: through objc_msgSend_stret on Intel, as on Intel
  // Macs.
  CMTime double_t = msg_struct<CMTime, CMTime>(o, "doubler:", t);
  EXPECT_EQ(double_t.value, 6);
  EXPECT_EQ(double_t.timescale, 4);
  EXPECT_EQ(double_t.epoch, 2);

  auto variadique = reinterpret_cast<long (*)(id, SEL, int, ...)>(&objc_msgSend);
  EXPECT_EQ(variadique(o, sel_registerName("somme:"), 3, 1L, 2L, 3L, 0.5), 11);

  liberer(o);
  EXPECT_EQ(doublure_vivants(nullptr), avant);
}

TEST(ObjcSend, NilReceiverGivesZeroOfEveryKind) {
  classe_calcul();
  // The arguments load the result registers with non-zero values: they must come back cleared.
  EXPECT_EQ((msg<long, long, long>(static_cast<id>(nullptr), "ajouter:a:", 40, 2)), 0);
  EXPECT_EQ((msg<double, double>(static_cast<id>(nullptr), "estPositif:", 3.5)), 0.0);
  Paire p = msg<Paire, long, long>(static_cast<id>(nullptr), "echanger:b:", 7, 9);
  EXPECT_EQ(p.a, 0);
  EXPECT_EQ(p.b, 0);
  struct Reels {
    double x, y;
  };
  Reels r = msg<Reels, double, double>(static_cast<id>(nullptr), "melanger:x:b:y:", 1.5, 2.5);
  EXPECT_EQ(r.x, 0.0);
  EXPECT_EQ(r.y, 0.0);
  EXPECT_EQ((msg<id>(static_cast<id>(nullptr), "description")), nullptr);
}

TEST(ObjcSendDeathTest, UnknownSelectorAbortsNamingClassAndSelector) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  id o = nouveau("NSObject");
  EXPECT_DEATH(msg<void>(o, "pasDeTelleMethode:"),
               "-\\[NSObject pasDeTelleMethode:\\]: unrecognized selector sent to instance");
  EXPECT_DEATH(msg<void>(objc_getClass("NSString"), "pasDeTelleMethode"),
               "\\+\\[NSString pasDeTelleMethode\\]: unrecognized selector sent to class");
  // What class_getMethodImplementation gives for an unknown selector fails the same way.
  auto renvoi = reinterpret_cast<void (*)(id, SEL)>(
      class_getMethodImplementation(objc_getClass("NSObject"), sel_registerName("inconnu")));
  ASSERT_NE(renvoi, nullptr);
  EXPECT_DEATH(renvoi(o, sel_registerName("inconnu")), "\\[NSObject inconnu\\]: unrecognized");
  liberer(o);
}

TEST(ObjcSend, SuperSendStartsAboveTheClass) {
  static Class derivee = [] {
    Class k = objc_allocateClassPair(objc_getClass("NSObject"), "EssaiDescription", 0);
    auto description = +[](id self, SEL sel) -> id {
      objc_super s{self, objc_getClass("NSObject")};
      id base = reinterpret_cast<id (*)(objc_super*, SEL)>(&objc_msgSendSuper)(&s, sel);
      return msg<id, const char*>(objc_getClass("NSString"),
                                  "stringWithUTF8String:", ("derivee " + texte(base)).c_str());
    };
    class_addMethod(k, sel_registerName("description"), imp(description), "@16@0:8");
    objc_registerClassPair(k);
    return k;
  }();
  Bassin bassin;
  id o = msg<id>(derivee, "new");
  const std::string d = texte(msg<id>(o, "description"));
  EXPECT_EQ(d.rfind("derivee <EssaiDescription: 0x", 0), 0u) << d;
  liberer(o);
}

TEST(ObjcClasses, MetaclassesAnswerClassMessagesAndNSObjectMessages) {
  Class nsobject = objc_getClass("NSObject");
  ASSERT_NE(nsobject, nullptr);
  EXPECT_EQ(objc_lookUpClass("NSObject"), nsobject);
  EXPECT_EQ(objc_getClass("PasDeTelleClasse"), nullptr);
  Class meta = object_getClass(reinterpret_cast<id>(nsobject));
  ASSERT_NE(meta, nullptr);
  EXPECT_NE(meta, nsobject);
  EXPECT_STREQ(class_getName(meta), "NSObject");
  EXPECT_EQ(msg<Class>(nsobject, "class"), nsobject);
  // Class objects inherit NSObject's instance methods through the root metaclass.
  EXPECT_EQ(msg<id>(nsobject, "retain"), reinterpret_cast<id>(nsobject));
  msg<void>(nsobject, "release");
  Bassin bassin;
  EXPECT_EQ(texte(msg<id>(objc_getClass("NSError"), "description")), "NSError");

  id o = nouveau("NSObject");
  EXPECT_EQ(msg<Class>(o, "class"), nsobject);
  EXPECT_TRUE((msg<BOOL, Class>(o, "isKindOfClass:", nsobject)));
  EXPECT_FALSE((msg<BOOL, Class>(o, "isKindOfClass:", objc_getClass("NSError"))));
  EXPECT_TRUE((msg<BOOL, SEL>(o, "respondsToSelector:", sel_registerName("retain"))));
  EXPECT_FALSE((msg<BOOL, SEL>(o, "respondsToSelector:", sel_registerName("domain"))));
  liberer(o);
}

TEST(ObjcClasses, ReferenceCountDecidesWhenAnObjectGoes) {
  const long avant = doublure_vivants("NSObject");
  id o = nouveau("NSObject");
  EXPECT_EQ(doublure_vivants("NSObject"), avant + 1);
  EXPECT_EQ(msg<id>(o, "retain"), o);
  EXPECT_EQ(msg<NSUInteger>(o, "retainCount"), 2u);
  liberer(o);
  EXPECT_EQ(doublure_vivants("NSObject"), avant + 1);
  liberer(o);
  EXPECT_EQ(doublure_vivants("NSObject"), avant);
}

// The output class of a binding: NSObject's subclass with both stream protocols, a link ivar
// and the two callbacks.
void sur_paquet(id, SEL, id, CMSampleBufferRef, NSInteger) {}
void sur_arret(id, SEL, id, id) {}

TEST(ObjcClasses, RuntimeClassWithProtocolsIvarAndTheirEncodings) {
  Protocol* sortie = objc_getProtocol("SCStreamOutput");
  Protocol* delegue = objc_getProtocol("SCStreamDelegate");
  ASSERT_NE(sortie, nullptr);
  ASSERT_NE(delegue, nullptr);
  EXPECT_EQ(objc_getProtocol("SCPasDeTelProtocole"), nullptr);

  SEL sel_paquet = sel_registerName("stream:didOutputSampleBuffer:ofType:");
  SEL sel_arret = sel_registerName("stream:didStopWithError:");
  EXPECT_STREQ(sel_getName(sel_paquet), "stream:didOutputSampleBuffer:ofType:");
  // Both are optional instance methods: the required lookup finds nothing.
  auto d_paquet = protocol_getMethodDescription(sortie, sel_paquet, false, true);
  auto d_arret = protocol_getMethodDescription(delegue, sel_arret, false, true);
  ASSERT_NE(d_paquet.types, nullptr);
  ASSERT_NE(d_arret.types, nullptr);
  EXPECT_EQ(d_paquet.name, sel_paquet);
  EXPECT_STREQ(d_paquet.types, "v40@0:8@16^{opaqueCMSampleBuffer=}24q32");
  EXPECT_STREQ(d_arret.types, "v32@0:8@16@24");
  EXPECT_EQ(protocol_getMethodDescription(sortie, sel_paquet, true, true).name, nullptr);
  EXPECT_EQ(protocol_getMethodDescription(sortie, sel_paquet, false, false).name, nullptr);
  EXPECT_EQ(protocol_getMethodDescription(sortie, sel_arret, false, true).name, nullptr);

  Class k = objc_allocateClassPair(objc_getClass("NSObject"), "EssaiSortieAudio", 0);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(class_addProtocol(k, sortie));
  EXPECT_TRUE(class_addProtocol(k, delegue));
  EXPECT_FALSE(class_addProtocol(k, delegue));
  ASSERT_TRUE(class_addIvar(k, "recepteur", sizeof(void*), 3, "^v"));
  EXPECT_FALSE(class_addIvar(k, "recepteur", sizeof(void*), 3, "^v"));
  ASSERT_TRUE(class_addMethod(k, sel_paquet, imp(sur_paquet), d_paquet.types));
  ASSERT_TRUE(class_addMethod(k, sel_arret, imp(sur_arret), d_arret.types));
  EXPECT_FALSE(class_addMethod(k, sel_arret, imp(sur_arret), d_arret.types));
  EXPECT_EQ(objc_getClass("EssaiSortieAudio"), nullptr);  // not before registration
  objc_registerClassPair(k);
  EXPECT_EQ(objc_getClass("EssaiSortieAudio"), k);
  EXPECT_FALSE(class_addIvar(k, "tard", 8, 3, "q"));  // instances have their size now

  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(k, sel_paquet)),
               "v40@0:8@16^{opaqueCMSampleBuffer=}24q32");
  EXPECT_STREQ(method_getTypeEncoding(class_getInstanceMethod(k, sel_arret)), "v32@0:8@16@24");
  // Inherited methods are found too.
  EXPECT_NE(class_getInstanceMethod(k, sel_registerName("release")), nullptr);
  EXPECT_TRUE(class_conformsToProtocol(k, sortie));
  EXPECT_FALSE(class_conformsToProtocol(objc_getClass("NSObject"), sortie));

  Ivar lien = class_getInstanceVariable(k, "recepteur");
  ASSERT_NE(lien, nullptr);
  const ptrdiff_t decalage = ivar_getOffset(lien);
  EXPECT_GE(decalage, static_cast<ptrdiff_t>(sizeof(void*)));  // after the isa
  EXPECT_EQ(decalage % 8, 0);

  const long avant = doublure_vivants("EssaiSortieAudio");
  id o = nouveau("EssaiSortieAudio");
  EXPECT_EQ(doublure_vivants("EssaiSortieAudio"), avant + 1);
  void** case_lien = reinterpret_cast<void**>(reinterpret_cast<char*>(o) + decalage);
  EXPECT_EQ(*case_lien, nullptr);  // a new object's ivars are zero
  int cible = 0;
  *case_lien = &cible;  // the instance has room for it (AddressSanitizer checks)
  EXPECT_EQ(*reinterpret_cast<void**>(reinterpret_cast<char*>(o) + decalage), &cible);
  EXPECT_TRUE((msg<BOOL, Protocol*>(o, "conformsToProtocol:", delegue)));
  EXPECT_TRUE((msg<BOOL, SEL>(o, "respondsToSelector:", sel_paquet)));
  msg<void, id, CMSampleBufferRef, NSInteger>(o, "stream:didOutputSampleBuffer:ofType:", nullptr,
                                              nullptr, 1);
  liberer(o);
  EXPECT_EQ(doublure_vivants("EssaiSortieAudio"), avant);
}

TEST(ObjcClasses, TakenNameGivesNil) {
  Class nsobject = objc_getClass("NSObject");
  EXPECT_EQ(objc_allocateClassPair(nsobject, "NSObject", 0), nullptr);
  Class k = objc_allocateClassPair(nsobject, "EssaiNomPris", 0);
  ASSERT_NE(k, nullptr);
  // Taken from its allocation on, registered or not.
  EXPECT_EQ(objc_allocateClassPair(nsobject, "EssaiNomPris", 0), nullptr);
  objc_registerClassPair(k);
  EXPECT_EQ(objc_allocateClassPair(nsobject, "EssaiNomPris", 0), nullptr);
  EXPECT_EQ(objc_getClass("EssaiNomPris"), k);
}

TEST(ObjcClasses, RacingThreadsMakeEachClassOnce) {
  constexpr int FILS = 6;
  constexpr int NOMS = 40;
  Class nsobject = objc_getClass("NSObject");
  // Held at a gate until all of them are ready, so that their calls meet.
  quorvel_test::Porte porte;
  std::mutex m;
  std::vector<std::vector<Class>> gagnees(NOMS);
  std::vector<std::set<Class>> vues(NOMS);
  std::vector<std::thread> fils;
  for (int f = 0; f < FILS; ++f) {
    fils.emplace_back([&, f] {
      porte.attendre();
      for (int i = 0; i < NOMS; ++i) {
        const std::string nom = "EssaiCourse" + std::to_string(i);
        if (f % 2 == 0) {
          Class k = objc_allocateClassPair(nsobject, nom.c_str(), 0);
          if (k) {
            class_addMethod(k, sel_registerName("ajouter:a:"), imp(ajouter_longs), "q32@0:8q16q24");
            objc_registerClassPair(k);
            std::lock_guard<std::mutex> g(m);
            gagnees[i].push_back(k);
          }
        } else {
          // Lookups meanwhile see nothing or the registered class, never a half-made one.
          Class k = objc_getClass(nom.c_str());
          if (k) {
            id o = nouveau(nom.c_str());
            EXPECT_EQ((msg<long, long, long>(o, "ajouter:a:", 1, 1)), 2);
            liberer(o);
            std::lock_guard<std::mutex> g(m);
            vues[i].insert(k);
          }
        }
      }
    });
  }
  porte.ouvrir();
  for (auto& t : fils) t.join();
  for (int i = 0; i < NOMS; ++i) {
    ASSERT_EQ(gagnees[i].size(), 1u) << i;
    EXPECT_EQ(objc_getClass(("EssaiCourse" + std::to_string(i)).c_str()), gagnees[i][0]);
    for (Class k : vues[i]) EXPECT_EQ(k, gagnees[i][0]);
  }
}

TEST(ObjcFoundation, StringsArraysAndErrors) {
  const long avant = doublure_vivants(nullptr);
  {
    Bassin bassin;
    Class nsstring = objc_getClass("NSString");
    id s = msg<id, const char*>(nsstring, "stringWithUTF8String:", "écran n°1");
    EXPECT_EQ(texte(s), "écran n°1");
    EXPECT_EQ(msg<NSUInteger>(s, "length"), 9u);
    EXPECT_EQ((msg<id, const char*>(nsstring, "stringWithUTF8String:", nullptr)), nullptr);

    id a = msg<id>(objc_getClass("NSArray"), "array");
    EXPECT_EQ(msg<NSUInteger>(a, "count"), 0u);
    EXPECT_EQ(msg<id>(a, "firstObject"), nullptr);

    // An array keeps its elements: they outlive their maker's release.
    id elements[2] = {nouveau("NSObject"),
                      msg<id, const char*>(msg<id>(nsstring, "alloc"), "initWithUTF8String:", "b")};
    id b = msg<id, const id*, NSUInteger>(objc_getClass("NSArray"),
                                          "arrayWithObjects:count:", elements, 2);
    liberer(elements[0]);
    liberer(elements[1]);
    ASSERT_EQ(msg<NSUInteger>(b, "count"), 2u);
    EXPECT_EQ((msg<id, NSUInteger>(b, "objectAtIndex:", 0)), elements[0]);
    EXPECT_EQ(texte(msg<id, NSUInteger>(b, "objectAtIndex:", 1)), "b");

    id domaine = msg<id, const char*>(nsstring, "stringWithUTF8String:", "EssaiDomaine");
    id e = msg<id, id, NSInteger, id>(objc_getClass("NSError"),
                                      "errorWithDomain:code:userInfo:", domaine, -3801, nullptr);
    EXPECT_TRUE((msg<BOOL, Class>(e, "isKindOfClass:", objc_getClass("NSError"))));
    EXPECT_EQ(texte(msg<id>(e, "domain")), "EssaiDomaine");
    EXPECT_EQ(msg<NSInteger>(e, "code"), -3801);
    EXPECT_EQ(texte(msg<id>(e, "localizedDescription")),
              "The operation couldn\u2019t be completed. (EssaiDomaine error -3801.)");
    EXPECT_EQ(texte(msg<id>(e, "description")), "Error Domain=EssaiDomaine Code=-3801 \"(null)\"");
    EXPECT_GT(doublure_vivants("NSString"), 0);
  }
  // The pool released every autoreleased object, and the array its elements.
  EXPECT_EQ(doublure_vivants(nullptr), avant);
}

TEST(ObjcFoundation, PoolsNestAndAThreadWithoutPoolDrainsAtItsEnd) {
  const long avant = doublure_vivants("NSString");
  Class nsstring = objc_getClass("NSString");
  {
    Bassin exterieur;
    msg<id, const char*>(nsstring, "stringWithUTF8String:", "dehors");
    {
      Bassin interieur;
      msg<id, const char*>(nsstring, "stringWithUTF8String:", "dedans");
      EXPECT_EQ(doublure_vivants("NSString"), avant + 2);
    }
    EXPECT_EQ(doublure_vivants("NSString"), avant + 1);
  }
  EXPECT_EQ(doublure_vivants("NSString"), avant);

  // Popping a pool pops those pushed after it and still there.
  {
    void* exterieur = objc_autoreleasePoolPush();
    msg<id, const char*>(nsstring, "stringWithUTF8String:", "dehors");
    objc_autoreleasePoolPush();
    msg<id, const char*>(nsstring, "stringWithUTF8String:", "dedans");
    objc_autoreleasePoolPop(exterieur);
    EXPECT_EQ(doublure_vivants("NSString"), avant);
  }

  // Without a pool: counted as a fault, and still released when the thread ends.
  const long fautes = doublure_vivants(DOUBLURE_SANS_BASSIN);
  long pendant = 0;
  std::thread([&] {
    msg<id, const char*>(nsstring, "stringWithUTF8String:", "sans bassin");
    pendant = doublure_vivants("NSString");
  }).join();
  EXPECT_EQ(pendant, avant + 1);
  EXPECT_EQ(doublure_vivants("NSString"), avant);
  EXPECT_EQ(doublure_vivants(DOUBLURE_SANS_BASSIN), fautes + 1);
}

// A longer well-formed sequence: pools pushed again at a depth where one was popped, an
// outer pop that takes two inner pools, and the thread's stack still right afterwards.
TEST(ObjcFoundation, WellNestedPushesAndPopsReleaseEachPoolsObjects) {
  const long avant = doublure_vivants("NSString");
  Class nsstring = objc_getClass("NSString");
  const auto chaine = [nsstring] { msg<id, const char*>(nsstring, "stringWithUTF8String:", "x"); };
  void* a = objc_autoreleasePoolPush();
  chaine();
  void* b = objc_autoreleasePoolPush();
  chaine();
  objc_autoreleasePoolPop(b);
  EXPECT_EQ(doublure_vivants("NSString"), avant + 1);
  void* c = objc_autoreleasePoolPush();  // where b was
  EXPECT_NE(c, b);
  chaine();
  void* d = objc_autoreleasePoolPush();
  chaine();
  void* e = objc_autoreleasePoolPush();
  chaine();
  EXPECT_EQ(doublure_vivants("NSString"), avant + 4);
  objc_autoreleasePoolPop(d);  // and e with it
  EXPECT_EQ(doublure_vivants("NSString"), avant + 2);
  void* f = objc_autoreleasePoolPush();
  EXPECT_NE(f, d);
  EXPECT_NE(f, e);
  chaine();
  objc_autoreleasePoolPop(f);
  objc_autoreleasePoolPop(c);
  EXPECT_EQ(doublure_vivants("NSString"), avant + 1);
  objc_autoreleasePoolPop(a);
  EXPECT_EQ(doublure_vivants("NSString"), avant);
}

// Popping a token that is not a live pool of this thread ends the process with the runtime's
// message, naming the token.
struct CasRetrait {
  const char* nom;
  void (*retrait)();
  const char* jeton;  // as printed, a pattern
};

void* jeton_d_un_autre_fil() {
  void* jeton = nullptr;
  std::thread([&] { jeton = objc_autoreleasePoolPush(); }).join();
  return jeton;
}

const CasRetrait cas_retraits[] = {
    {"never pushed", [] { objc_autoreleasePoolPop(reinterpret_cast<void*>(0x5eed0)); }, "0x5eed0"},
    {"popped twice",
     [] {
       void* b = objc_autoreleasePoolPush();
       objc_autoreleasePoolPop(b);
       objc_autoreleasePoolPop(b);
     },
     "0x[0-9a-f]+"},
    {"inner pool after its outer pool",
     [] {
       void* exterieur = objc_autoreleasePoolPush();
       void* interieur = objc_autoreleasePoolPush();
       objc_autoreleasePoolPop(exterieur);
       objc_autoreleasePoolPop(interieur);
     },
     "0x[0-9a-f]+"},
    {"popped pool whose place another took",
     [] {
       void* premier = objc_autoreleasePoolPush();
       objc_autoreleasePoolPop(premier);
       void* second = objc_autoreleasePoolPush();
       objc_autoreleasePoolPop(premier);
       objc_autoreleasePoolPop(second);
     },
     "0x[0-9a-f]+"},
    {"another thread's pool",
     [] {
       void* ici = objc_autoreleasePoolPush();
       objc_autoreleasePoolPop(jeton_d_un_autre_fil());
       objc_autoreleasePoolPop(ici);
     },
     "0x[0-9a-f]+"},
};

TEST(ObjcFoundationDeathTest, BadPoolPopAbortsAsTheRuntimeDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const CasRetrait& c : cas_retraits) {
    SCOPED_TRACE(c.nom);
    EXPECT_DEATH(c.retrait(), std::string("objc\\[[0-9]+\\]: Invalid or prematurely-freed "
                                          "autorelease pool ") +
                                  c.jeton + "\\.");
  }
}

// NSError's getters hand out autoreleased strings: each outlives the error until the caller's
// pool is popped, so a binding that reads them without a pool of its own is caught.
TEST(ObjcFoundation, ErrorGettersGiveAutoreleasedStrings) {
  Class nserror = objc_getClass("NSError");
  for (const char* getter : {"domain", "localizedDescription", "description"}) {
    SCOPED_TRACE(getter);
    const long avant = doublure_vivants("NSString");
    {
      Bassin bassin;
      id domaine = msg<id, const char*>(objc_getClass("NSString"), "stringWithUTF8String:", "D");
      id e = msg<id, id, NSInteger, id>(msg<id>(nserror, "alloc"),
                                        "initWithDomain:code:userInfo:", domaine, 7, nullptr);
      id lu = msg<id>(e, getter);
      liberer(e);
      {
        Bassin apres;  // a pool pushed later does not hold it
      }
      EXPECT_FALSE(texte(lu).empty());  // ASan: still there
    }
    EXPECT_EQ(doublure_vivants("NSString"), avant);
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ObjcFoundationDeathTest, DeallocFreesTheMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto lire_apres_liberation = [] {
    id s = msg<id, const char*>(msg<id>(objc_getClass("NSString"), "alloc"),
                                "initWithUTF8String:", "éphémère");
    liberer(s);
    msg<NSUInteger>(s, "length");
  };
  EXPECT_DEATH(lire_apres_liberation(), "heap-use-after-free");
}
#endif

}  // namespace
