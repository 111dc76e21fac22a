// libdispatch, screen-capture access and the product version of the stand-in, through their C
// symbols.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../doublure_macos/interne/systeme.hpp"
#include "doublure/controle.h"
#include "doublure/controle_systeme.h"
#include "tests/porte.hpp"

extern "C" {
struct dispatch_queue_s;
struct dispatch_queue_attr_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_queue_attr_t = dispatch_queue_attr_s*;
using dispatch_function_t = void (*)(void*);
extern dispatch_queue_s _dispatch_main_q;
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_retain(void* object);
void dispatch_release(void* object);
const char* dispatch_queue_get_label(dispatch_queue_t queue);
struct objc_object;
struct objc_class;
objc_class* objc_getClass(const char* name);
objc_object* class_createInstance(objc_class* cls, std::size_t extra);
objc_object* objc_autorelease(objc_object* obj);
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* context);
bool CGPreflightScreenCaptureAccess(void);
bool CGRequestScreenCaptureAccess(void);
int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                 std::size_t newlen);
struct cf_run_loop;
cf_run_loop* CFRunLoopGetMain(void);
cf_run_loop* CFRunLoopGetCurrent(void);
void CFRunLoopRun(void);
void CFRunLoopStop(cf_run_loop* loop);
}

namespace {

constexpr auto attente = std::chrono::seconds(10);

class SystemStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    doublure_systeme_reinitialiser();
    ASSERT_EQ(doublure_file_principale_en_attente(), 0);
    files_avant_ = doublure_vivants("dispatch_queue");
  }
  void TearDown() override {
    EXPECT_EQ(doublure_files_attendre_fin(10.0), 1);
    EXPECT_EQ(doublure_vivants("dispatch_queue"), files_avant_);
    doublure_systeme_reinitialiser();
  }
  long files_avant_ = 0;
};

// One work item's record of where and in which order it ran.
struct Journal {
  std::vector<int> ordre;
  std::vector<long> fils;
  std::vector<std::string> etiquettes;
  std::atomic<int> en_cours{0};
  bool chevauchement = false;
  std::promise<void> fini;
  int dernier = -1;
};

struct Travail {
  Journal* journal;
  int indice;
};

void noter(void* contexte) {
  auto* t = static_cast<Travail*>(contexte);
  Journal& j = *t->journal;
  if (j.en_cours.fetch_add(1) != 0) j.chevauchement = true;
  j.ordre.push_back(t->indice);
  j.fils.push_back(doublure_fil_courant());
  j.etiquettes.push_back(dispatch_queue_get_label(nullptr));
  j.en_cours.fetch_sub(1);
  if (t->indice == j.dernier) j.fini.set_value();
}

std::vector<Travail> travaux(Journal& j, int n) {
  std::vector<Travail> t;
  for (int i = 0; i < n; ++i) t.push_back({&j, i});
  j.dernier = n - 1;
  return t;
}

TEST_F(SystemStandIn, ASerialQueueRunsInOrderOnAThreadOfItsOwn) {
  Journal a, b;
  auto ta = travaux(a, 500), tb = travaux(b, 500);
  auto fa = a.fini.get_future(), fb = b.fini.get_future();
  dispatch_queue_t qa = dispatch_queue_create("org.exemple.audio", nullptr);
  dispatch_queue_t qb = dispatch_queue_create("org.exemple.ecran", nullptr);
  ASSERT_NE(qa, nullptr);
  ASSERT_NE(qb, nullptr);
  EXPECT_EQ(doublure_vivants("dispatch_queue"), files_avant_ + 2);
  EXPECT_STREQ(dispatch_queue_get_label(qa), "org.exemple.audio");
  for (int i = 0; i < 500; ++i) {
    dispatch_async_f(qa, &ta[i], noter);
    dispatch_async_f(qb, &tb[i], noter);
  }
  ASSERT_EQ(fa.wait_for(attente), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(attente), std::future_status::ready);
  dispatch_release(qa);
  dispatch_release(qb);
  EXPECT_EQ(doublure_files_attendre_fin(10.0), 1);

  for (const Journal* j : {&a, &b}) {
    EXPECT_FALSE(j->chevauchement);
    ASSERT_EQ(j->ordre.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(j->ordre[i], i);
    for (long f : j->fils) EXPECT_EQ(f, j->fils.front());
    EXPECT_NE(j->fils.front(), doublure_fil_courant());
  }
  EXPECT_NE(a.fils.front(), b.fils.front());
  EXPECT_EQ(a.etiquettes.back(), "org.exemple.audio");
  EXPECT_EQ(b.etiquettes.back(), "org.exemple.ecran");
}

TEST_F(SystemStandIn, AReleasedQueueFinishesItsWorkThenItsThread) {
  quorvel_test::Porte porte;
  Journal j;
  auto t = travaux(j, 100);
  dispatch_queue_t q = dispatch_queue_create("org.exemple.audio", nullptr);
  ASSERT_NE(q, nullptr);
  dispatch_async_f(q, &porte, [](void* c) { static_cast<quorvel_test::Porte*>(c)->attendre(); });
  for (auto& x : t) dispatch_async_f(q, &x, noter);
  dispatch_retain(q);
  dispatch_release(q);
  dispatch_release(q);  // the last reference, with all the work still to do

  EXPECT_EQ(doublure_files_attendre_fin(0.0), 0);
  EXPECT_EQ(doublure_vivants("dispatch_queue"), files_avant_ + 1);
  EXPECT_TRUE(j.ordre.empty());
  porte.ouvrir();
  ASSERT_EQ(doublure_files_attendre_fin(10.0), 1);
  EXPECT_EQ(doublure_vivants("dispatch_queue"), files_avant_);
  ASSERT_EQ(j.ordre.size(), 100u);
  EXPECT_EQ(j.ordre.back(), 99);
}

TEST_F(SystemStandIn, QueueCreationRefused) {
  doublure_dispatch_refuser_files(1);
  EXPECT_EQ(dispatch_queue_create("org.exemple.audio", nullptr), nullptr);
  EXPECT_EQ(doublure_vivants("dispatch_queue"), files_avant_);
  // The queues that the platform makes for itself are not refused.
  dispatch_queue_t propre = doublure::creer_file("org.exemple.interne");
  ASSERT_NE(propre, nullptr);
  EXPECT_STREQ(dispatch_queue_get_label(propre), "org.exemple.interne");
  dispatch_release(propre);
  doublure_dispatch_refuser_files(0);
  dispatch_queue_t q = dispatch_queue_create("org.exemple.audio", nullptr);
  ASSERT_NE(q, nullptr);
  dispatch_release(q);
}

// Which queues put a pool around each work item: not one made by dispatch_queue_create (its
// work needs a pool of its own, or what it autoreleases is a fault, kept until the queue's
// thread ends), but the platform's own and each turn of the main thread's loop. The platform's
// calls autorelease on a client's queue only.
enum class GenreFile { client, plateforme, principale };

struct CasBassin {
  const char* nom;
  GenreFile genre;
  bool bassin_a_soi;       // the work pushes its own pool
  bool par_la_plateforme;  // the object is autoreleased by a call of the platform's
  long fautes;
};

struct TravailAutoliberant {
  bool bassin_a_soi;
  bool par_la_plateforme;
  std::promise<void> fini;
};

void autoliberer(void* c) {
  auto* t = static_cast<TravailAutoliberant*>(c);
  void* bassin = t->bassin_a_soi ? objc_autoreleasePoolPush() : nullptr;
  if (t->par_la_plateforme) {
    doublure::autoliberer_sur_file_du_client();
  } else {
    objc_autorelease(class_createInstance(objc_getClass("NSObject"), 0));
  }
  if (bassin) objc_autoreleasePoolPop(bassin);
  t->fini.set_value();
}

TEST_F(SystemStandIn, APoolAroundTheWorkAsTheQueueSays) {
  const CasBassin cas[] = {
      {"file du client, sans bassin", GenreFile::client, false, false, 1},
      {"file du client, son propre bassin", GenreFile::client, true, false, 0},
      {"file du client, appel de la plateforme sans bassin", GenreFile::client, false, true, 1},
      {"file du client, appel de la plateforme dans son bassin", GenreFile::client, true, true, 0},
      {"file de la plateforme", GenreFile::plateforme, false, false, 0},
      {"file de la plateforme, appel de la plateforme", GenreFile::plateforme, false, true, 0},
      {"tour de la file principale", GenreFile::principale, false, false, 0},
      {"tour de la file principale, appel de la plateforme", GenreFile::principale, false, true, 0},
  };
  for (const CasBassin& c : cas) {
    SCOPED_TRACE(c.nom);
    const long fautes = doublure_vivants(DOUBLURE_SANS_BASSIN);
    const long objets = doublure_vivants("NSObject");
    TravailAutoliberant t{c.bassin_a_soi, c.par_la_plateforme, {}};
    auto fini = t.fini.get_future();
    if (c.genre == GenreFile::principale) {
      dispatch_async_f(&_dispatch_main_q, &t, autoliberer);
      EXPECT_EQ(doublure_file_principale_vider(), 1);
    } else {
      dispatch_queue_t q = c.genre == GenreFile::client
                               ? dispatch_queue_create("org.exemple.audio", nullptr)
                               : doublure::creer_file("org.exemple.interne");
      ASSERT_NE(q, nullptr);
      dispatch_async_f(q, &t, autoliberer);
      dispatch_release(q);
    }
    ASSERT_EQ(fini.wait_for(attente), std::future_status::ready);
    ASSERT_EQ(doublure_files_attendre_fin(10.0), 1);
    EXPECT_EQ(doublure_vivants(DOUBLURE_SANS_BASSIN), fautes + c.fautes);
    // Even a fault leaks nothing once the queue's thread has ended.
    EXPECT_EQ(doublure_vivants("NSObject"), objets);
  }
}

TEST_F(SystemStandIn, TheMainQueueDrainsOnlyWhenAsked) {
  Journal j;
  auto t = travaux(j, 3);
  std::thread ailleurs([&] {
    for (auto& x : t) dispatch_async_f(&_dispatch_main_q, &x, noter);
  });
  ailleurs.join();
  EXPECT_EQ(doublure_file_principale_en_attente(), 3);
  EXPECT_TRUE(j.ordre.empty());

  EXPECT_EQ(doublure_file_principale_vider(), 3);
  EXPECT_EQ(j.ordre, (std::vector<int>{0, 1, 2}));
  for (long f : j.fils) EXPECT_EQ(f, doublure_fil_courant());
  EXPECT_EQ(j.etiquettes.front(), "com.apple.main-thread");
  EXPECT_EQ(doublure_file_principale_vider(), 0);

  // Work posted by work waits for the next turn.
  struct Relance {
    int fois = 0;
  } relance;
  dispatch_async_f(&_dispatch_main_q, &relance, [](void* c) {
    ++static_cast<Relance*>(c)->fois;
    dispatch_async_f(&_dispatch_main_q, c, [](void* c2) { ++static_cast<Relance*>(c2)->fois; });
  });
  EXPECT_EQ(doublure_file_principale_vider(), 1);
  EXPECT_EQ(relance.fois, 1);
  EXPECT_EQ(doublure_file_principale_vider(), 1);
  EXPECT_EQ(relance.fois, 2);
  // The main queue is never freed, whatever its references.
  dispatch_retain(&_dispatch_main_q);
  dispatch_release(&_dispatch_main_q);
  dispatch_release(&_dispatch_main_q);
  EXPECT_STREQ(dispatch_queue_get_label(&_dispatch_main_q), "com.apple.main-thread");
}

// The state letter of thread `fil` of this process ('S': asleep), from /proc.
char etat_du_fil(long fil) {
  std::ifstream f("/proc/self/task/" + std::to_string(fil) + "/stat");
  std::string ligne;
  std::getline(f, ligne);
  const auto fin_du_nom = ligne.rfind(')');
  return fin_du_nom == std::string::npos || fin_du_nom + 2 >= ligne.size() ? '?'
                                                                           : ligne[fin_du_nom + 2];
}

// One turn of the main queue's work: where it ran, and in which order (`faits` counts the turns
// that have run, and is the one field read while the loop runs).
struct Tours {
  std::atomic<int> faits{0};
  std::vector<long> fils = std::vector<long>(3, 0);
  std::vector<std::string> etiquettes = std::vector<std::string>(3);
  bool dans_l_ordre = true;
};
struct Tour {
  Tours* tours;
  int indice;
};
void tourner(void* contexte) {
  auto* t = static_cast<Tour*>(contexte);
  t->tours->fils[t->indice] = doublure_fil_courant();
  t->tours->etiquettes[t->indice] = dispatch_queue_get_label(nullptr);
  if (t->tours->faits.load() != t->indice) t->tours->dans_l_ordre = false;
  t->tours->faits.fetch_add(1);
}

// The main thread's run loop serves the main queue as work comes, asleep in between, until
// stopped; another thread's loop has nothing to serve.
TEST_F(SystemStandIn, TheMainThreadsLoopServesTheMainQueue) {
  const long principal = doublure_fil_courant();
  ASSERT_EQ(principal, static_cast<long>(::getpid())) << "GoogleTest runs tests on the main thread";
  ASSERT_EQ(CFRunLoopGetCurrent(), CFRunLoopGetMain());

  Tours tours;
  Tour t[3] = {{&tours, 0}, {&tours, 1}, {&tours, 2}};
  std::vector<char> etats;
  std::thread ailleurs([&] {
    EXPECT_NE(CFRunLoopGetCurrent(), CFRunLoopGetMain());
    CFRunLoopRun();  // no source here: returns at once
    dispatch_async_f(&_dispatch_main_q, &t[0], tourner);
    // Each later item is posted once the loop sleeps again, so it must wake for it.
    for (int i = 1; i <= 3; ++i) {
      const auto fin = std::chrono::steady_clock::now() + attente;
      while ((tours.faits.load() < i || etat_du_fil(principal) != 'S') &&
             std::chrono::steady_clock::now() < fin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      etats.push_back(etat_du_fil(principal));
      if (i < 3) dispatch_async_f(&_dispatch_main_q, &t[i], tourner);
    }
    dispatch_async_f(&_dispatch_main_q, nullptr, [](void*) { CFRunLoopStop(CFRunLoopGetMain()); });
  });
  CFRunLoopRun();
  ailleurs.join();
  EXPECT_EQ(tours.faits.load(), 3);
  EXPECT_TRUE(tours.dans_l_ordre);
  for (long f : tours.fils) EXPECT_EQ(f, principal);
  EXPECT_EQ(tours.etiquettes[0], "com.apple.main-thread");
  EXPECT_EQ(etats, (std::vector<char>{'S', 'S', 'S'})) << "the loop spins instead of sleeping";
  EXPECT_EQ(doublure_file_principale_en_attente(), 0);

  // A stop asked before the run ends the next run at once, and only that one.
  CFRunLoopStop(CFRunLoopGetMain());
  CFRunLoopRun();
  int fait = 0;
  dispatch_async_f(&_dispatch_main_q, &fait, [](void* c) {
    *static_cast<int*>(c) = 1;
    CFRunLoopStop(CFRunLoopGetCurrent());
  });
  CFRunLoopRun();
  EXPECT_EQ(fait, 1);
}

TEST_F(SystemStandIn, CapturePermission) {
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
  EXPECT_TRUE(doublure::autorisation_donnee());
  EXPECT_EQ(doublure_autorisation_verifications(), 1);  // the stand-in's own look is not one

  doublure_autorisation_donner(0);
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  EXPECT_FALSE(doublure::autorisation_donnee());
  EXPECT_FALSE(CGRequestScreenCaptureAccess());
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());  // asking alone grants nothing
  EXPECT_EQ(doublure_autorisation_demandes(), 1);
  EXPECT_EQ(doublure_autorisation_verifications(), 3);
  EXPECT_EQ(doublure_autorisation_dernier_fil(), doublure_fil_courant());

  EXPECT_EQ(doublure_autorisation_suivante(), 0);

  // Allowed at the prompt: for the next launch, as macOS does, not for this process.
  doublure_autorisation_sur_demande(1);
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  EXPECT_FALSE(CGRequestScreenCaptureAccess());
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  EXPECT_FALSE(doublure::autorisation_donnee());
  EXPECT_EQ(doublure_autorisation_suivante(), 1);
  EXPECT_EQ(doublure_autorisation_demandes(), 2);

  // The tests' kindness: granted at once.
  doublure_autorisation_donner(0);
  doublure_autorisation_sur_demande(0);
  doublure_autorisation_sur_le_champ(1);
  EXPECT_EQ(doublure_autorisation_suivante(), 0);
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  EXPECT_TRUE(CGRequestScreenCaptureAccess());
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
  EXPECT_EQ(doublure_autorisation_suivante(), 1);
  EXPECT_EQ(doublure_autorisation_demandes(), 3);
}

TEST_F(SystemStandIn, RequestPostedOnTheMainQueue) {
  doublure_autorisation_donner(0);
  long poste_par = 0;
  std::thread ecoute([&] {
    poste_par = doublure_fil_courant();
    dispatch_async_f(&_dispatch_main_q, nullptr, [](void*) { CGRequestScreenCaptureAccess(); });
  });
  ecoute.join();
  EXPECT_EQ(doublure_autorisation_demandes(), 0);
  EXPECT_EQ(doublure_autorisation_dernier_fil(), 0);
  EXPECT_EQ(doublure_file_principale_vider(), 1);
  EXPECT_EQ(doublure_autorisation_demandes(), 1);
  EXPECT_EQ(doublure_autorisation_dernier_fil(), doublure_fil_courant());
  EXPECT_NE(doublure_autorisation_dernier_fil(), poste_par);

  // Made directly where it could not be posted.
  long direct = 0;
  std::thread([&] {
    direct = doublure_fil_courant();
    CGRequestScreenCaptureAccess();
  }).join();
  EXPECT_EQ(doublure_autorisation_dernier_fil(), direct);
  EXPECT_NE(direct, doublure_fil_courant());
}

TEST_F(SystemStandIn, VersionThroughTheSysctlProtocol) {
  struct Cas {
    const char* version;  // null: no answer
    long place;           // -1: size query without a buffer
    int retour;
    int erreur;
    std::size_t taille;  // *oldlenp afterwards
    std::string lu;      // bytes in the buffer, NUL included when copied
  };
  const Cas cas[] = {
      {"14.5", -1, 0, 0, 5, ""},
      {"14.5", 5, 0, 0, 5, std::string("14.5", 5)},
      {"14.5", 64, 0, 0, 5, std::string("14.5", 5)},
      {"14.5", 3, -1, ENOMEM, 3, "14."},
      {"13.6.1", 64, 0, 0, 7, std::string("13.6.1", 7)},
      {"", -1, 0, 0, 1, ""},
      {"", 8, 0, 0, 1, std::string("", 1)},
      {nullptr, -1, -1, ENOENT, 99, ""},
      {nullptr, 64, -1, ENOENT, 64, ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(::testing::Message()
                 << (c.version ? c.version : "(pas de réponse)") << ", place " << c.place);
    doublure_version_macos(c.version);
    char tampon[64];
    std::memset(tampon, '#', sizeof tampon);
    std::size_t taille = c.place < 0 ? 99 : static_cast<std::size_t>(c.place);
    errno = 0;
    const int r =
        sysctlbyname("kern.osproductversion", c.place < 0 ? nullptr : tampon, &taille, nullptr, 0);
    EXPECT_EQ(r, c.retour);
    if (c.retour != 0) {
      EXPECT_EQ(errno, c.erreur);
    }
    EXPECT_EQ(taille, c.taille);
    EXPECT_EQ(std::string(tampon, c.lu.size()), c.lu);
    if (c.place >= 0) {
      EXPECT_EQ(tampon[c.lu.size()], '#');  // nothing written beyond
    }
  }

  doublure_systeme_reinitialiser();
  char tampon[16];
  std::size_t taille = sizeof tampon;
  ASSERT_EQ(sysctlbyname("kern.osproductversion", tampon, &taille, nullptr, 0), 0);
  EXPECT_STREQ(tampon, "14.5");
  errno = 0;
  EXPECT_EQ(sysctlbyname("kern.osrelease", tampon, &taille, nullptr, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  char neuf[] = "99.0";
  EXPECT_EQ(sysctlbyname("kern.osproductversion", nullptr, nullptr, neuf, sizeof neuf), -1);
  EXPECT_EQ(errno, EPERM);
}

TEST_F(SystemStandIn, ResetRestoresTheDefaults) {
  doublure_autorisation_donner(0);
  doublure_autorisation_sur_demande(1);
  doublure_autorisation_sur_le_champ(1);
  doublure_dispatch_refuser_files(1);
  doublure_version_macos(nullptr);
  CGPreflightScreenCaptureAccess();
  CGRequestScreenCaptureAccess();
  doublure_systeme_reinitialiser();
  EXPECT_EQ(doublure_autorisation_verifications(), 0);
  EXPECT_EQ(doublure_autorisation_demandes(), 0);
  EXPECT_EQ(doublure_autorisation_dernier_fil(), 0);
  doublure_autorisation_donner(0);
  EXPECT_FALSE(CGRequestScreenCaptureAccess());  // no longer granted on request
  EXPECT_FALSE(CGPreflightScreenCaptureAccess());
  EXPECT_EQ(doublure_autorisation_suivante(), 0);
  doublure_systeme_reinitialiser();
  EXPECT_TRUE(CGPreflightScreenCaptureAccess());
  dispatch_queue_t q = dispatch_queue_create("org.exemple.audio", nullptr);
  ASSERT_NE(q, nullptr);
  dispatch_release(q);
  std::size_t taille = 0;
  EXPECT_EQ(sysctlbyname("kern.osproductversion", nullptr, &taille, nullptr, 0), 0);
  EXPECT_EQ(taille, 5u);
}

TEST_F(SystemStandIn, SymbolsExportedUnderTheirNames) {
  void* h = dlopen("libdoublure_macos.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  for (const char* nom :
       {"dispatch_queue_create", "dispatch_async_f", "dispatch_retain", "dispatch_release",
        "CGPreflightScreenCaptureAccess", "CGRequestScreenCaptureAccess", "sysctlbyname",
        "CFRetain", "CFRelease", "kCFAllocatorNull"})
    EXPECT_NE(dlsym(h, nom), nullptr) << nom;

  // The binding's way: the main queue's address from the library, then a posted call. This
  // program names _dispatch_main_q too, and so holds a copy of its own: both are the main queue.
  auto* poster = reinterpret_cast<void (*)(dispatch_queue_t, void*, dispatch_function_t)>(
      dlsym(h, "dispatch_async_f"));
  auto* principale = static_cast<dispatch_queue_t>(dlsym(h, "_dispatch_main_q"));
  ASSERT_NE(principale, nullptr);
  int fait = 0;
  poster(principale, &fait, [](void* c) { *static_cast<int*>(c) += 1; });
  poster(&_dispatch_main_q, &fait, [](void* c) { *static_cast<int*>(c) += 10; });
  EXPECT_EQ(fait, 0);
  EXPECT_EQ(doublure_file_principale_vider(), 2);
  EXPECT_EQ(fait, 11);
  dlclose(h);
}

}  // namespace
