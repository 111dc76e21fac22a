#pragma once
// The stand-in's own threads: every completion handler and stop notification runs on a thread
// of its own, after its scripted delay, later on demand, or never. A reset drops what waits
// and waits for every such thread to end.

#include <functional>

namespace doublure::sck {

inline constexpr double JAMAIS = -1.0;  // never run; dropped at the next reset
inline constexpr double RETENU = -2.0;  // run when relacher() is called

// Runs `travail` on a new thread after `delai` seconds (or as above), inside an autorelease
// pool. What `travail` holds is destroyed on that thread too, or at the reset that drops it
// (a reset drops work still waiting for its delay, not work whose time has come).
void planifier(double delai, std::function<void()> travail);

// Starts a counted thread of the stand-in that runs `corps` inside an autorelease pool.
// These threads play the platform's: on macOS, completion handlers, stop notifications and a
// stream's production run on the frameworks' own queues, whose worker threads drain a pool
// around what they run; so a pool is in place there, as here. (Work on a queue that the
// client made is another matter: see dispatch_queue_create.)
void lancer_fil(std::function<void()> corps);

// Starts every held work item now, each on its own thread; how many were held.
long relacher();

// Waits at most `secondes` until every thread of the stand-in (but the caller's) has ended.
bool attendre_fils(double secondes);

// Drops every waiting and held work item without running it, and waits until every thread of
// the stand-in has ended (but the caller's own, if it is one). `arreter` runs first, with the
// waiting items already cancelled, to end the threads that loop.
void annuler_tout(const std::function<void()>& arreter);

}  // namespace doublure::sck
