// A recording program's main thread, given to the run loop. The permission request is posted
// to the main queue, which only the main thread's run loop serves (as in the assistant, whose
// main thread runs the application's event loop); a program whose main thread waits on its
// own recording would never show the prompt.

#include <exception>
#include <functional>
#include <thread>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/flux.hpp"

namespace capture_mac::macos {
namespace {

struct Programme {
  const Boucle& boucle;
  const std::function<int()>& travail;
  int statut = 0;             // written by the work's thread, read after joining it
  std::exception_ptr erreur;  // the same
  bool fini = false;          // main thread only
};

// The work's last act, run from the main queue, so inside the run loop: ends the run. Main-queue
// work posted before it (the request) has run by then.
void terminer(void* contexte) noexcept {
  auto* p = static_cast<Programme*>(contexte);
  p->fini = true;
  p->boucle.CFRunLoopStop(p->boucle.CFRunLoopGetMain());
}

}  // namespace

int PlateformeMacos::executer(const std::function<int()>& travail) {
  const Boucle* b = nullptr;
  try {
    b = &charger_boucle();
  } catch (const ErreurExecution&) {
    // Nothing then serves the main queue: the capture meets the same missing library when it
    // loads, and goes silent with its alert, as the recorder does whatever the platform lacks.
    return travail();
  }
  if (b->CFRunLoopGetCurrent() != b->CFRunLoopGetMain()) return travail();

  Programme p{*b, travail, 0, nullptr, false};
  std::thread fil([&p] {
    try {
      p.statut = p.travail();
    } catch (...) {
      p.erreur = std::current_exception();
    }
    p.boucle.dispatch_async_f(p.boucle.dispatch_main_q, &p, &terminer);
  });
  // A run may end for another reason (someone else stopped the loop): only ours ends the wait.
  while (!p.fini) b->CFRunLoopRun();
  fil.join();
  if (p.erreur) std::rethrow_exception(p.erreur);
  return p.statut;
}

}  // namespace capture_mac::macos
