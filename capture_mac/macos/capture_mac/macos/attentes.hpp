#pragma once
// The bounded waits on the platform's completion handlers, and their limits. A handler that
// answers after its wait gave up finds its state alive and does no harm. Any thread; each call
// blocks its own thread for at most its limit.

#include <atomic>
#include <functional>

#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {

// The limits of the platform waits, in seconds. Process-wide so that tests can shorten them.
struct Delais {
  std::atomic<double> contenu{10.0};    // list of displays
  std::atomic<double> demarrage{10.0};  // start of a stream
  std::atomic<double> arret{3.0};       // stop of a stream
};
extern Delais delais;

// Asks ScreenCaptureKit for the shareable content (desktop windows included, on-screen windows
// only) and waits at most `delai` seconds; either result may be absent. Fails with
// DelaiDepasse "macOS ne donne pas la liste des écrans" when no answer comes in time.
struct Contenu {
  Objet contenu;
  Objet erreur;
};
Contenu _attendre_contenu(double delai = 10.0);

// Calls `lancer` with a completion handler of type void (^)(NSError*), as the block pointer to
// hand to the platform, and waits at most `delai` seconds for it; gives the error it received,
// absent on success. Fails with DelaiDepasse "macOS ne répond pas" when it does not come.
Objet _attendre_fin(const std::function<void(void* gestionnaire)>& lancer, double delai = 10.0);

}  // namespace capture_mac::macos
