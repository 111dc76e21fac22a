#include "sck/taches.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "objc/runtime.hpp"

namespace doublure::sck {
namespace {

struct Registre {
  std::mutex verrou;
  std::condition_variable cv;
  long actifs = 0;               // stand-in threads not yet ended
  unsigned long generation = 0;  // a reset cancels every delay begun before it
  std::vector<std::function<void()>> retenus;
  std::vector<std::function<void()>> jamais;
};

Registre& registre() {
  static auto* r = new Registre();
  return *r;
}

// Initial-exec, as the library's other thread-locals: static TLS even when dlopen'ed.
thread_local bool fil_a_nous __attribute__((tls_model("initial-exec"))) = false;

void lancer(double delai, unsigned long generation, std::function<void()> travail) {
  lancer_fil([delai, generation, travail = std::move(travail)]() mutable {
    if (delai > 0) {
      auto& r = registre();
      const auto echeance = std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(delai));
      std::unique_lock<std::mutex> l(r.verrou);
      r.cv.wait_until(l, echeance, [&] { return r.generation != generation; });
      if (r.generation != generation) return;
    }
    // Work whose time has come runs, even across a reset.
    travail();
  });
}

}  // namespace

void lancer_fil(std::function<void()> corps) {
  auto& r = registre();
  {
    std::lock_guard<std::mutex> g(r.verrou);
    ++r.actifs;
  }
  std::thread([corps = std::move(corps)]() mutable {
    fil_a_nous = true;
    void* bassin = objc_autoreleasePoolPush();
    corps();
    corps = nullptr;  // what it held goes inside the pool, before the thread counts as ended
    objc_autoreleasePoolPop(bassin);
    auto& r = registre();
    std::lock_guard<std::mutex> g(r.verrou);
    --r.actifs;
    r.cv.notify_all();
  }).detach();
}

void planifier(double delai, std::function<void()> travail) {
  auto& r = registre();
  unsigned long generation;
  {
    std::lock_guard<std::mutex> g(r.verrou);
    if (delai == JAMAIS) {
      r.jamais.push_back(std::move(travail));
      return;
    }
    if (delai == RETENU) {
      r.retenus.push_back(std::move(travail));
      return;
    }
    generation = r.generation;
  }
  lancer(delai, generation, std::move(travail));
}

long relacher() {
  auto& r = registre();
  std::vector<std::function<void()>> a_lancer;
  unsigned long generation;
  {
    std::lock_guard<std::mutex> g(r.verrou);
    a_lancer.swap(r.retenus);
    generation = r.generation;
  }
  for (auto& t : a_lancer) lancer(0, generation, std::move(t));
  return static_cast<long>(a_lancer.size());
}

bool attendre_fils(double secondes) {
  auto& r = registre();
  std::unique_lock<std::mutex> l(r.verrou);
  const long moi = fil_a_nous ? 1 : 0;
  return r.cv.wait_for(l, std::chrono::duration<double>(secondes), [&] { return r.actifs <= moi; });
}

void annuler_tout(const std::function<void()>& arreter) {
  auto& r = registre();
  std::vector<std::function<void()>> a_jeter;
  {
    std::lock_guard<std::mutex> g(r.verrou);
    ++r.generation;
    a_jeter.swap(r.retenus);
    for (auto& t : r.jamais) a_jeter.push_back(std::move(t));
    r.jamais.clear();
    r.cv.notify_all();
  }
  {
    void* bassin = objc_autoreleasePoolPush();
    a_jeter.clear();
    objc_autoreleasePoolPop(bassin);
  }
  arreter();
  std::unique_lock<std::mutex> l(r.verrou);
  const long moi = fil_a_nous ? 1 : 0;
  r.cv.wait(l, [&] { return r.actifs <= moi; });
}

}  // namespace doublure::sck
