#pragma once
// A test program linked with the target allocations_test (allocations_test.cpp) allocates
// through replaced global allocation functions: a test can make memory run out on its own
// thread, or count what its thread allocates.

namespace capture_mac::essai {

// Allocations this thread may still make before every later one fails; negative: no limit.
extern thread_local long allocations_restantes;
// Allocations this thread has made, counted whatever the limit.
extern thread_local unsigned long allocations_faites;

// For its lifetime, this thread's allocations fail once `permises` more have been made.
class MemoireLimitee {
 public:
  explicit MemoireLimitee(long permises) { allocations_restantes = permises; }
  ~MemoireLimitee() { allocations_restantes = -1; }
  MemoireLimitee(const MemoireLimitee&) = delete;
  MemoireLimitee& operator=(const MemoireLimitee&) = delete;
};

}  // namespace capture_mac::essai
