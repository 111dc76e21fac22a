#pragma once
// The monotonic clock, in seconds with fractions. The recorder and the stop notification read
// it through here only, so that tests can drive 30 s and 60 s policies in microseconds.
// Real waits (sleeps, the queue's time limit) stay on the steady clock.
//
// The steady clock is not the same clock everywhere: on a Mac (libc++ reads it from
// CLOCK_MONOTONIC_RAW there) it keeps counting while the system sleeps; on Linux
// (CLOCK_MONOTONIC) it stops during a suspend. What measures a duration that may span a
// sleep takes the sleeps out (EtatCapture::eveille) or starts from the wake.

namespace capture_mac::horloge {

using Source = double (*)();

// Seconds on the monotonic clock (the steady clock unless a test replaced it).
double maintenant();
// The same clock read at its last tick, a few milliseconds behind at most, for stamps taken too
// often for a full read. A replaced clock is read as it is.
double grossier();
// Replaces the clock; nullptr puts the steady clock back. Returns the previous source.
Source remplacer(Source source);

}  // namespace capture_mac::horloge
