// Reference counts, autorelease pools and weak references.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "doublure/controle.h"
#include "interne/compteurs.hpp"
#include "objc/faible.hpp"

namespace doublure::objc {
namespace {

constexpr const char* GENRE_SANS_BASSIN = DOUBLURE_SANS_BASSIN;

struct TableFaible {
  std::mutex verrou;
  std::unordered_map<id, std::vector<Faible*>> refs;
};

TableFaible& table_faible() {
  static auto* t = new TableFaible();
  return *t;
}

// A pool still pushed: its token, and the depth of the thread's list of objects when it was.
struct Bassin {
  std::uintptr_t jeton;
  std::size_t profondeur;
};

// Objects autoreleased on this thread, and the pools still pushed, innermost last.
// An object autoreleased while no pool is pushed is counted as a fault of the caller; it is
// still released when the thread ends, so that the stand-in itself leaks nothing.
struct Pile {
  std::vector<id> objets;
  std::vector<Bassin> bassins;
  bool plainte = false;  // the complaint is written once per thread
  void vider_jusqua(std::size_t taille) {
    while (objets.size() > taille) {  // a dealloc may autorelease more
      id o = objets.back();
      objets.pop_back();
      relacher(o);
    }
  }
  ~Pile() { vider_jusqua(0); }
};

// Initial-exec: in the static TLS block even when the library is dlopen'ed, where the thread
// sanitizer follows its destructor (in dynamic TLS it reports false races with glibc's
// freeing of the block).
thread_local Pile pile __attribute__((tls_model("initial-exec")));

// Tokens are never reused, in any thread: a token popped once, or another thread's, is never
// taken for a live pool of this one. Spaced as addresses in the runtime's pool pages are.
std::atomic<std::uintptr_t> jeton_suivant{0x10000};

// As the runtime does for a pop that names no live pool of the thread: the process ends.
[[noreturn]] void mauvais_retrait(void* jeton) {
  std::fprintf(stderr, "objc[%d]: Invalid or prematurely-freed autorelease pool %p.\n",
               static_cast<int>(::getpid()), jeton);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void vider_fil() {
  pile.bassins.clear();
  pile.vider_jusqua(0);
}

id retenir_base(id objet) {
  if (objet && !est_classe(objet)) {
    static_cast<Entete*>(objet)->compte.fetch_add(1, std::memory_order_relaxed);
  }
  return objet;
}

void relacher_base(id objet) {
  if (!objet || est_classe(objet)) return;
  if (static_cast<Entete*>(objet)->compte.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    envoyer<void>(objet, "dealloc");
  }
}

id retenir(id objet) {
  return objet ? envoyer<id>(objet, "retain") : nullptr;
}

void relacher(id objet) {
  if (objet) envoyer<void>(objet, "release");
}

id autoliberer(id objet) {
  return objet ? envoyer<id>(objet, "autorelease") : nullptr;
}

void Faible::stocker(id objet) {
  auto& t = table_faible();
  std::lock_guard<std::mutex> g(t.verrou);
  if (objet_) {
    auto it = t.refs.find(objet_);
    if (it != t.refs.end()) {
      std::erase(it->second, this);
      if (it->second.empty()) t.refs.erase(it);
    }
  }
  objet_ = objet;
  if (objet) t.refs[objet].push_back(this);
}

Ref Faible::charger() const {
  auto& t = table_faible();
  std::lock_guard<std::mutex> g(t.verrou);
  if (!objet_) return Ref();
  if (est_classe(objet_)) return Ref(objet_);
  // Counts only an object that is not already on its way out.
  auto& compte = static_cast<Entete*>(objet_)->compte;
  long n = compte.load(std::memory_order_relaxed);
  while (n > 0) {
    if (compte.compare_exchange_weak(n, n + 1, std::memory_order_acquire)) return Ref(objet_);
  }
  return Ref();
}

void effacer_faibles(id objet) {
  auto& t = table_faible();
  std::lock_guard<std::mutex> g(t.verrou);
  auto it = t.refs.find(objet);
  if (it == t.refs.end()) return;
  for (Faible* f : it->second) f->objet_ = nullptr;
  t.refs.erase(it);
}

}  // namespace doublure::objc

using namespace doublure::objc;

extern "C" {

// Popping a pool pops the pools pushed after it too, as on the platform; their tokens are then
// as dead as its own. A token that is not a live pool of this thread (never pushed, popped
// already, pushed inside a pool popped since, another thread's) is fatal, as it is on macOS.
void* objc_autoreleasePoolPush(void) {
  const std::uintptr_t jeton = jeton_suivant.fetch_add(16, std::memory_order_relaxed);
  pile.bassins.push_back({jeton, pile.objets.size()});
  return reinterpret_cast<void*>(jeton);
}

void objc_autoreleasePoolPop(void* context) {
  const auto jeton = reinterpret_cast<std::uintptr_t>(context);
  const auto it = std::find_if(pile.bassins.rbegin(), pile.bassins.rend(),
                               [jeton](const Bassin& b) { return b.jeton == jeton; });
  if (it == pile.bassins.rend()) mauvais_retrait(context);
  const std::size_t profondeur = it->profondeur;
  pile.bassins.erase(std::prev(it.base()), pile.bassins.end());
  pile.vider_jusqua(std::min(profondeur, pile.objets.size()));
}

id objc_retain(id obj) {
  return retenir(obj);
}

void objc_release(id obj) {
  relacher(obj);
}

id objc_autorelease(id obj) {
  return autoliberer(obj);
}

}  // extern "C"

namespace doublure::objc {

// NSObject's autorelease: the object joins the innermost pool of this thread.
id autoliberer_base(id objet) {
  if (!objet || est_classe(objet)) return objet;
  if (pile.bassins.empty()) {
    doublure::naissance(GENRE_SANS_BASSIN);
    if (!pile.plainte) {
      pile.plainte = true;
      std::fprintf(stderr, "objc: %s %p autoreleased with no pool in place\n",
                   objet->isa->nom.c_str(), static_cast<void*>(objet));
    }
  }
  pile.objets.push_back(objet);
  return objet;
}

}  // namespace doublure::objc
