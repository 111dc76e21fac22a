#pragma once
// The Mac's sleep and wake, followed through IOKit's power notifications, so that the recorder
// takes the stop that a sleep causes for what it is and starts a fresh stream after a wake.
// Registered once per process, on the first start attempt. IOKit is opened apart from the other
// frameworks: without it, or when the system refuses the registration, capture goes on as
// before and one standard-error line says so. The messages come on a serial queue of ours; a
// sleep is acknowledged at once, never delayed.

namespace capture_mac::macos {

// Registers on the first call that finds the frameworks loadable; every later call returns at
// once. Never fails. Called on the listener's thread before a start attempt.
void suivre_energie() noexcept;

// Test-only: where IOKit is looked for (nullptr: its default place; the text must outlive its
// use, a literal); letting the registration go (deregistered, its port and queue released) so
// that the next call registers again; whether a registration is held now.
namespace essais {
void deplacer_iokit(const char* chemin);
void oublier_energie();
bool energie_suivie();
}  // namespace essais

}  // namespace capture_mac::macos
