#pragma once
// The test program replaces the global allocation functions (test_tampon.cpp): a test can make
// memory run out on its own thread, or count what its thread allocates.

namespace capture_mac::essai {

// Allocations this thread may still make before every later one fails; negative: no limit.
extern thread_local long allocations_restantes;
// Allocations this thread has made, counted whatever the limit.
extern thread_local unsigned long allocations_faites;

}  // namespace capture_mac::essai
