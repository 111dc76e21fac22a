#include "horloge.hpp"

#include <time.h>

#include <atomic>
#include <chrono>

namespace capture_mac::horloge {
namespace {

double stable() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::atomic<Source> source_courante{&stable};

}  // namespace

double maintenant() {
  return source_courante.load(std::memory_order_acquire)();
}

double grossier() {
  const Source source = source_courante.load(std::memory_order_acquire);
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
  // The steady clock is CLOCK_MONOTONIC here: its coarse reading shares its origin, at a
  // fraction of the cost.
  timespec t{};
  if (source == &stable && clock_gettime(CLOCK_MONOTONIC_COARSE, &t) == 0) {
    const std::chrono::nanoseconds ns =
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    return std::chrono::duration<double>(ns).count();
  }
#endif
  return source();
}

Source remplacer(Source source) {
  return source_courante.exchange(source ? source : &stable, std::memory_order_acq_rel);
}

}  // namespace capture_mac::horloge
