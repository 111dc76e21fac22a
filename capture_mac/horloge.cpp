#include "horloge.hpp"

#include <atomic>
#include <chrono>

namespace capture_mac::horloge {
namespace {

double stable() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<Source> source_courante{&stable};

}  // namespace

double maintenant() { return source_courante.load(std::memory_order_acquire)(); }

Source remplacer(Source source) {
  return source_courante.exchange(source ? source : &stable, std::memory_order_acq_rel);
}

}  // namespace capture_mac::horloge
