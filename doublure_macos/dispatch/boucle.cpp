// CoreFoundation's run loops, as far as a program uses the main thread's to serve the main
// queue. Only the main thread's loop has a source, the main queue; any other thread's has none,
// and running it returns at once, as on the platform.

#include <unistd.h>

#include <atomic>

#include "doublure/controle_systeme.h"
#include "interne/systeme.hpp"

extern "C" {
struct cf_run_loop {
  const bool principale;
  std::atomic<bool> arretee{false};  // a stop asked and not yet seen by a run
};
}

namespace {

cf_run_loop& boucle_principale() {
  static auto* b = new cf_run_loop{true};  // lives for the process, as the platform's does
  return *b;
}

// Initial-exec, as the queues' current one: kept out of dynamic TLS when dlopen'ed.
thread_local cf_run_loop boucle_du_fil __attribute__((tls_model("initial-exec"))){false};

bool sur_le_fil_principal() {
  return doublure_fil_courant() == static_cast<long>(::getpid());
}

}  // namespace

extern "C" {

cf_run_loop* CFRunLoopGetMain(void) {
  return &boucle_principale();
}

cf_run_loop* CFRunLoopGetCurrent(void) {
  return sur_le_fil_principal() ? &boucle_principale() : &boucle_du_fil;
}

// Runs the calling thread's loop until it is stopped; a stop asked while it did not run ends
// the next run at once.
void CFRunLoopRun(void) {
  cf_run_loop* b = CFRunLoopGetCurrent();
  if (b->arretee.exchange(false) || !b->principale) return;
  doublure::servir_file_principale(b->arretee);
  b->arretee.store(false);
}

void CFRunLoopStop(cf_run_loop* boucle) {
  if (!boucle) return;
  boucle->arretee.store(true);
  if (boucle->principale) doublure::reveiller_file_principale();
}

}  // extern "C"
