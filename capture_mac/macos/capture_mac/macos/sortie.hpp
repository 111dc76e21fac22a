#pragma once
// The output object: an instance of QuorvelSortieAudio, a class of our own registered with the
// Objective-C runtime, that is a stream's audio and screen output and its delegate. Its link
// `recepteur` holds the receiver of the start attempt that made it, which its callbacks reach.
//
// The link lives inside the object: the ivar `recepteur` is a small cell (a lock of one word, a
// pointer to a heap-held shared_ptr<Prise>, the time of the last delivery, and what the reading
// of the stream's packets keeps). Its storage goes
// with the object, so a callback that comes late, on an object that the platform still holds,
// always reads a valid cell; it finds it empty, since whoever lets our reference go clears the
// link first (the handle made by `nouvelle_sortie`). The shared_ptr is held apart, allocated when
// the link is set and freed by whoever clears it, so a cell of zero bytes is an absent link of
// an object that has delivered nothing, and an object freed with its link cleared leaves nothing
// behind.

#include <memory>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/coremedia.hpp"
#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {

inline constexpr const char* NOM_CLASSE_SORTIE = "QuorvelSortieAudio";
// Type encodings used when a protocol does not give its own.
inline constexpr const char* ENCODAGE_SORTIE = "v40@0:8@16^{opaqueCMSampleBuffer=}24q32";
inline constexpr const char* ENCODAGE_ARRET = "v32@0:8@16@24";

// Process-wide cache of our classes: "sortie" is the output class once made.
struct CacheClasses {
  std::atomic<Class> sortie{nullptr};
};
extern CacheClasses _classes;

// The output class, made and registered once per process, also when first uses race. Loads
// the frameworks if needed; fails only if they cannot be loaded or the runtime refuses it.
Class _classe_sortie();

// A new output object, link absent, owned by the handle. The handle's last release clears
// the link and then releases the object.
std::shared_ptr<void> nouvelle_sortie();

// The link of an output object: set, cleared, read. Any thread; never waits for long.
void lier(id sortie, std::shared_ptr<Prise> prise);
// Links to a fresh receiver of `noyau`.
void lier(id sortie, std::shared_ptr<Noyau> noyau);
void delier(id sortie) noexcept;
// The recorder that the linked receiver reaches, or null.
std::shared_ptr<Noyau> noyau_lie(id sortie) noexcept;

// The CoreMedia table that the object's packets are read through: the loaded frameworks' one,
// set when the object is made; tests put their own. Any thread.
void lire_avec(id sortie, const ModulesCoreMedia* coremedia) noexcept;

// When the object's stream last handed it anything (sound or screen frame), on the horloge;
// 0.0 when nothing yet. Any thread.
double derniere_livraison(id sortie) noexcept;

}  // namespace capture_mac::macos
