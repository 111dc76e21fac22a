#pragma once
// A gate that opens once and stays open: the threads that wait on it go on together, so that
// their calls meet, or a piece of work is held until the test lets it go.

#include <condition_variable>
#include <mutex>

namespace quorvel_test {

class Porte {
 public:
  Porte() = default;
  Porte(const Porte&) = delete;
  Porte& operator=(const Porte&) = delete;

  // Told under the lock: a waiter that sees the gate open may end the gate's life at once.
  void ouvrir() {
    std::lock_guard<std::mutex> g(verrou_);
    ouverte_ = true;
    condition_.notify_all();
  }
  void attendre() {
    std::unique_lock<std::mutex> l(verrou_);
    condition_.wait(l, [&] { return ouverte_; });
  }

 private:
  std::mutex verrou_;
  std::condition_variable condition_;
  bool ouverte_ = false;
};

}  // namespace quorvel_test
