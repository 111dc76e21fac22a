// libdispatch's serial queues, each on a thread of its own, and the main queue, whose work runs
// only where the program drains it (the main thread's event loop on the platform).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "doublure/controle_systeme.h"
#include "interne/compteurs.hpp"
#include "interne/systeme.hpp"
#include "systeme/etat.hpp"

extern "C" {
struct dispatch_queue_s {
  const void* marque;  // tells a queue of ours, serial or main, from anything else
};
struct dispatch_queue_attr_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_queue_attr_t = dispatch_queue_attr_s*;
using dispatch_function_t = void (*)(void*);
struct objc_object;
struct objc_class;
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* jeton);
objc_class* objc_getClass(const char* nom);
objc_object* class_createInstance(objc_class* classe, std::size_t octets);
objc_object* objc_autorelease(objc_object* objet);
}

namespace doublure::objc {
void vider_fil();  // objc/references.cpp
}

namespace {

constexpr const char* genre_file = "dispatch_queue";
const char marque_serie = 's';
const char marque_principale = 'p';

struct Travail {
  void* contexte;
  dispatch_function_t fonction;
};

struct File : dispatch_queue_s {
  std::atomic<long> references{1};
  std::string nom;
  std::mutex verrou;
  std::condition_variable reveil;
  std::deque<Travail> travaux;  // behind verrou
  bool abandonnee = false;      // behind verrou: last reference gone
  bool du_systeme = false;      // behind verrou: counted no more (file_du_systeme)
  // Set at creation. A queue that the platform makes for itself (creer_file) drains a pool
  // per work item, as the system's own may. One made by dispatch_queue_create drains none: its
  // autorelease frequency is inherited from its target, a root queue, which sets up no pool
  // per item; whatever the client's work autoreleases needs the client's own pool.
  bool bassin_par_travail = false;
};

struct Principale {
  std::mutex verrou;
  std::condition_variable reveil;  // work posted, or the main run loop asked to stop
  std::deque<Travail> travaux;
};

Principale& principale() {
  static auto* p = new Principale;  // outlives static destructors and late posts
  return *p;
}

// Threads of serial queues that have not ended yet.
struct Fils {
  std::mutex verrou;
  std::condition_variable fin;
  long actifs = 0;
};

Fils& fils() {
  static auto* f = new Fils;
  return *f;
}

std::atomic<bool> refuser{false};
// Initial-exec: kept out of dynamic TLS when the library is dlopen'ed (see the autorelease
// pools' stack).
thread_local const dispatch_queue_s* courante __attribute__((tls_model("initial-exec"))) = nullptr;
// Whether this thread runs a work item of a queue made by dispatch_queue_create.
thread_local bool sur_file_du_client __attribute__((tls_model("initial-exec"))) = false;

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "doublure : %s\n", message);
  std::abort();
}

// The main queue is known by its mark rather than its address: a program that names
// _dispatch_main_q directly gets a copy of it of its own, beside the one dlsym finds.
bool est_principale(const void* objet) {
  return objet && static_cast<const dispatch_queue_s*>(objet)->marque == &marque_principale;
}

File* file_serie(void* objet) {
  auto* q = static_cast<dispatch_queue_s*>(objet);
  return q && q->marque == &marque_serie ? static_cast<File*>(q) : nullptr;
}

// A queue's thread: runs the work in order, and once the queue has been released and its
// work is done, frees it and ends.
void boucle(File* f) {
  courante = f;
  bool compte = true;
  for (;;) {
    Travail t;
    {
      std::unique_lock<std::mutex> l(f->verrou);
      f->reveil.wait(l, [f] { return !f->travaux.empty() || f->abandonnee; });
      compte = !f->du_systeme;
      if (f->travaux.empty()) break;
      t = f->travaux.front();
      f->travaux.pop_front();
    }
    if (f->bassin_par_travail) {
      void* bassin = objc_autoreleasePoolPush();
      t.fonction(t.contexte);
      objc_autoreleasePoolPop(bassin);
    } else {
      sur_file_du_client = true;
      t.fonction(t.contexte);
      sur_file_du_client = false;
    }
  }
  courante = nullptr;
  delete f;
  // What the work autoreleased with no pool goes now rather than after the thread counts as
  // ended, so that a test that waited for the queue's end sees it gone.
  doublure::objc::vider_fil();
  if (!compte) return;
  doublure::deces(genre_file);
  std::lock_guard<std::mutex> g(fils().verrou);
  --fils().actifs;
  fils().fin.notify_all();
}

}  // namespace

namespace doublure {

namespace {

File* nouvelle_file(const char* nom, bool bassin_par_travail) {
  auto* f = new File;
  f->marque = &marque_serie;
  f->nom = nom ? nom : "";
  f->bassin_par_travail = bassin_par_travail;
  {
    std::lock_guard<std::mutex> g(fils().verrou);
    ++fils().actifs;
  }
  doublure::naissance(genre_file);
  try {
    std::thread(boucle, f).detach();
  } catch (...) {
    delete f;
    doublure::deces(genre_file);
    std::lock_guard<std::mutex> g(fils().verrou);
    --fils().actifs;
    fils().fin.notify_all();
    return nullptr;
  }
  return f;
}

}  // namespace

dispatch_queue_s* creer_file(const char* nom) {
  return nouvelle_file(nom, true);
}

void autoliberer_sur_file_du_client() {
  if (!sur_file_du_client) return;
  static objc_class* const nsobject = objc_getClass("NSObject");
  objc_autorelease(class_createInstance(nsobject, 0));
}

void file_du_systeme(dispatch_queue_s* objet) {
  File* f = file_serie(objet);
  if (!f) fatal("file_du_systeme sur une file inconnue");
  {
    std::lock_guard<std::mutex> g(f->verrou);
    if (std::exchange(f->du_systeme, true)) return;
  }
  doublure::deces(genre_file);
  std::lock_guard<std::mutex> g(fils().verrou);
  --fils().actifs;
  fils().fin.notify_all();
}

}  // namespace doublure

namespace doublure {

void servir_file_principale(const std::atomic<bool>& arret) {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(principale().verrou);
      principale().reveil.wait(l, [&] { return !principale().travaux.empty() || arret.load(); });
      if (arret.load()) return;
    }
    doublure_file_principale_vider();
  }
}

void reveiller_file_principale() {
  std::lock_guard<std::mutex> g(principale().verrou);
  principale().reveil.notify_all();
}

}  // namespace doublure

namespace doublure::systeme {
void reinitialiser_files() {
  refuser.store(false);
}
}  // namespace doublure::systeme

extern "C" {

dispatch_queue_s _dispatch_main_q = {&marque_principale};

// Every attribute gives a serial queue: a concurrent queue that runs one item at a time is
// still one. Nor is an autorelease frequency read from it: the work never gets a pool of the
// platform's, which is stricter than a queue that asked for one, never kinder.
dispatch_queue_t dispatch_queue_create(const char* nom, dispatch_queue_attr_t) {
  if (refuser.load()) return nullptr;
  return doublure::nouvelle_file(nom, false);
}

void dispatch_async_f(dispatch_queue_t file, void* contexte, dispatch_function_t fonction) {
  if (!fonction) fatal("dispatch_async_f sans fonction");
  if (est_principale(file)) {
    std::lock_guard<std::mutex> g(principale().verrou);
    principale().travaux.push_back({contexte, fonction});
    principale().reveil.notify_all();
    return;
  }
  File* f = file_serie(file);
  if (!f) fatal("dispatch_async_f sur une file inconnue");
  std::lock_guard<std::mutex> g(f->verrou);
  f->travaux.push_back({contexte, fonction});
  f->reveil.notify_one();  // under the lock: the thread may free the queue once it is released
}

void dispatch_retain(void* objet) {
  if (est_principale(objet)) return;  // the main queue lives for ever
  File* f = file_serie(objet);
  if (!f) fatal("dispatch_retain sur un objet inconnu");
  f->references.fetch_add(1, std::memory_order_relaxed);
}

void dispatch_release(void* objet) {
  if (est_principale(objet)) return;
  File* f = file_serie(objet);
  if (!f) fatal("dispatch_release sur un objet inconnu");
  if (f->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard<std::mutex> g(f->verrou);
  f->abandonnee = true;
  f->reveil.notify_one();
}

// Null asks for the label of the queue that runs the caller; "" when none does.
const char* dispatch_queue_get_label(dispatch_queue_t file) {
  const dispatch_queue_s* q = file ? file : courante;
  if (!q) return "";
  if (est_principale(q)) return "com.apple.main-thread";
  if (q->marque != &marque_serie) return "";
  return static_cast<const File*>(q)->nom.c_str();
}

void doublure_dispatch_refuser_files(int oui) {
  refuser.store(oui != 0);
}

long doublure_file_principale_vider(void) {
  std::deque<Travail> a_faire;
  {
    std::lock_guard<std::mutex> g(principale().verrou);
    a_faire.swap(principale().travaux);
  }
  const dispatch_queue_s* avant = courante;
  courante = &_dispatch_main_q;
  for (const Travail& t : a_faire) {
    // As each turn of the main thread's event loop: a pool of its own.
    void* bassin = objc_autoreleasePoolPush();
    t.fonction(t.contexte);
    objc_autoreleasePoolPop(bassin);
  }
  courante = avant;
  return static_cast<long>(a_faire.size());
}

long doublure_file_principale_en_attente(void) {
  std::lock_guard<std::mutex> g(principale().verrou);
  return static_cast<long>(principale().travaux.size());
}

int doublure_files_attendre_fin(double secondes) {
  if (!(secondes > 0)) secondes = 0;
  if (secondes > 1e6) secondes = 1e6;
  std::unique_lock<std::mutex> l(fils().verrou);
  return fils().fin.wait_for(l, std::chrono::duration<double>(secondes),
                             [] { return fils().actifs == 0; })
             ? 1
             : 0;
}

}  // extern "C"
