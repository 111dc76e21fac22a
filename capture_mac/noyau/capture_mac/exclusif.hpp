#pragma once
// Checks that calls which the threading rules give to one thread at a time (the listener's
// calls into a recorder, the blocks made from a reserve with a single borrower) never overlap.
// Active in builds with assertions (no NDEBUG), where a second thread entering while another
// is inside ends the process with a line naming the call; compiled out otherwise. The thread
// inside may enter again: a start attempt runs within record.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace capture_mac {

class Exclusif {
 public:
  // `actif`: whether the rule holds for this object at all (a reserve says so when made).
#ifdef NDEBUG
  explicit Exclusif(bool = true) noexcept {}
#else
  explicit Exclusif(bool actif = true) noexcept : actif_(actif) {}
#endif
  Exclusif(const Exclusif&) = delete;
  Exclusif& operator=(const Exclusif&) = delete;

  class Entree {
   public:
#ifdef NDEBUG
    Entree(Exclusif&, const char*) noexcept {}
#else
    Entree(Exclusif& e, const char* appel) noexcept : e_(e) {
      e_.entrer(appel);
    }
    ~Entree() {
      e_.sortir();
    }
#endif
    Entree(const Entree&) = delete;
    Entree& operator=(const Entree&) = delete;

#ifndef NDEBUG
   private:
    Exclusif& e_;
#endif
  };

#ifndef NDEBUG
 private:
  void entrer(const char* appel) noexcept {
    if (!actif_) return;
    const std::thread::id moi = std::this_thread::get_id();
    std::thread::id libre;
    if (!dedans_.compare_exchange_strong(libre, moi) && libre != moi) {
      std::fprintf(stderr, "capture_mac : %s appelé depuis un fil pendant qu'un autre y est\n",
                   appel);
      std::abort();
    }
    ++profondeur_;  // only the thread inside touches it
  }
  void sortir() noexcept {
    if (actif_ && --profondeur_ == 0) dedans_.store(std::thread::id());
  }

  const bool actif_;
  std::atomic<std::thread::id> dedans_{};
  int profondeur_ = 0;
#endif
};

}  // namespace capture_mac
