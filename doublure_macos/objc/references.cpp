// Reference counts, autorelease pools and weak references.

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "objc/faible.hpp"

namespace doublure::objc {
namespace {

struct TableFaible {
  std::mutex verrou;
  std::unordered_map<id, std::vector<Faible*>> refs;
};

TableFaible& table_faible() {
  static auto* t = new TableFaible();
  return *t;
}

// Objects autoreleased on this thread. A thread without a pool of its own still has one,
// drained when it ends, as on the platform.
struct Pile {
  std::vector<id> objets;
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

}  // namespace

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

id retenir(id objet) { return objet ? envoyer<id>(objet, "retain") : nullptr; }

void relacher(id objet) {
  if (objet) envoyer<void>(objet, "release");
}

id autoliberer(id objet) { return objet ? envoyer<id>(objet, "autorelease") : nullptr; }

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

// A pool's token is one more than the depth of the thread's stack when it was pushed.
void* objc_autoreleasePoolPush(void) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(pile.objets.size() + 1));
}

void objc_autoreleasePoolPop(void* context) {
  const auto jeton = reinterpret_cast<std::uintptr_t>(context);
  if (jeton == 0) return;
  pile.vider_jusqua(std::min<std::size_t>(jeton - 1, pile.objets.size()));
}

id objc_retain(id obj) { return retenir(obj); }

void objc_release(id obj) { relacher(obj); }

id objc_autorelease(id obj) { return autoliberer(obj); }

}  // extern "C"

namespace doublure::objc {

// NSObject's autorelease: the object joins the innermost pool of this thread.
id autoliberer_base(id objet) {
  if (objet && !est_classe(objet)) pile.objets.push_back(objet);
  return objet;
}

}  // namespace doublure::objc
