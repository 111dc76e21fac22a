#pragma once
// The session's event loop: libpulse's main loop on a thread of its own, run under a lock that
// other threads take to call the library, as libpulse's threaded loop does, with one rule of
// its own for waking. The server sends what its output renders as soon as it renders it, at
// the pace of the output's most demanding player (every 12 ms or less in a call): while the
// session awaits nothing, the thread looks at the server at most once per spacing and takes
// what came meanwhile at once, instead of waking for every piece.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_mac/pulse/bibliotheque.hpp"
#include "capture_mac/seance.hpp"

namespace capture_mac::pulse {

class Boucle {
 public:
  // Throws ErreurExecution when the library cannot make a loop.
  explicit Boucle(const Pulse& pa);
  // Stops the thread if it runs.
  ~Boucle();
  Boucle(const Boucle&) = delete;
  Boucle& operator=(const Boucle&) = delete;

  pa_mainloop_api* api() const noexcept;
  // Throws ErreurExecution when no thread can be started.
  void demarrer();
  // Joins the loop's thread: no callback runs once this returns. Never from that thread;
  // idempotent.
  void arreter() noexcept;

  // The loop's lock, which its thread holds except while it waits: callbacks run under it.
  void verrouiller() noexcept;
  void deverrouiller() noexcept;
  // Under the lock, on another thread than the loop's: waits for signaler().
  void attendre() noexcept;
  // Under the lock: wakes every attendre().
  void signaler() noexcept;
  bool dans_fil() const noexcept;

  // Under the lock: the thread looks at the server at most once per `secondes` (0: at every
  // wake), unless the server's own pace is already slower. `attente(u)`, run on the loop's
  // thread under the lock, says what the session awaits: an answer (seconds below 0), which
  // the loop then hears at once; or sound that its listener lacks, for which the loop sleeps
  // until the listener's block should be whole (at most MAXIMUM_SOMMEIL), once per block.
  void espacer(double secondes, AttenteLecteur (*attente)(void*), void* u) noexcept;
  // The longest sleep for a listener's block: far within what the server holds for the stream.
  static constexpr double MAXIMUM_SOMMEIL = 0.1;

 private:
  using Stable = std::chrono::steady_clock;
  static int sonder(pollfd* descripteurs, unsigned long nombre, int delai_ms, void* u) noexcept;
  void tourner() noexcept;
  // Under the lock, on the loop's thread, with nothing to read: sleeps until the spacing since
  // the last wake is over, or the loop's own time-out `delai_ms` (updated), or another thread
  // needs the loop.
  void patienter(int& delai_ms) noexcept;

  const Pulse& pa_;
  pa_mainloop* boucle_ = nullptr;
  std::mutex verrou_;
  std::unique_lock<std::mutex>* verrou_du_fil_ = nullptr;
  std::condition_variable signal_;  // attendre() and signaler()
  std::condition_variable reveil_;  // cuts the spacing's wait short
  std::thread fil_;
  std::atomic<std::thread::id> id_fil_{};
  // Behind verrou_.
  bool presse_ = false;  // another thread called the library: the loop must run now
  int en_attente_ = 0;   // threads in attendre(): their answer must not wait
  bool quitter_ = false;
  Stable::duration espacement_{};
  AttenteLecteur (*attente_)(void*) = nullptr;
  void* session_ = nullptr;
  Stable::time_point debut_{};  // when the thread last woke from a wait
  bool lent_ = false;           // its last wait for the server was most of a spacing: none added
  // The listener's block that the thread last slept for: still short after that sleep, it is
  // completed by the server's next piece, which the thread then waits for.
  std::optional<std::uint64_t> bloc_attendu_;
};

}  // namespace capture_mac::pulse
