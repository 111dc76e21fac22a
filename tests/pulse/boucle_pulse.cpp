// The session's event loop and its wake rule, on a socket pair instead of a server: what is
// there is read at once, whatever the spacing; what comes while the loop sleeps out its
// spacing is taken in one go at the next look; the loop's own timers, another thread's calls,
// a session awaiting an answer and the stop all cut the spacing short.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "capture_mac/pulse/bibliotheque.hpp"
#include "capture_mac/pulse/boucle.hpp"

namespace {

using capture_mac::pulse::Boucle;
using Horloge = std::chrono::steady_clock;

// Long enough that a test waiting for it could never pass.
constexpr double UNE_HEURE = 3600.0;
// What a test gives the loop to do what it must at once: far beyond a loaded machine's delays,
// far below the spacing.
constexpr auto LARGEMENT = std::chrono::seconds(10);
// How long the loop is given to fall asleep, or to show that it stays so.
constexpr auto UN_MOMENT = std::chrono::milliseconds(200);

// True once `condition` holds, false when `limite` passes first. Polls without the loop's
// lock, which would itself cut the spacing short.
bool finit_par(const std::function<bool()>& condition, Horloge::duration limite = LARGEMENT) {
  const auto fin = Horloge::now() + limite;
  while (!condition()) {
    if (Horloge::now() > fin) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class BouclePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, paire_), 0);
    boucle_.verrouiller();
    boucle_.espacer(UNE_HEURE, &BouclePulse::attente, this);
    evenement_ = boucle_.api()->io_new(boucle_.api(), paire_[0], PA_IO_EVENT_INPUT,
                                       &BouclePulse::sur_lisible, this);
    boucle_.deverrouiller();
    ASSERT_NE(evenement_, nullptr);
    boucle_.demarrer();
  }
  void TearDown() override {
    boucle_.arreter();
    boucle_.api()->io_free(evenement_);
    ::close(paire_[0]);
    ::close(paire_[1]);
  }

  void ecrire(std::size_t octets) {
    const std::string texte(octets, 'x');
    ASSERT_EQ(::write(paire_[1], texte.data(), texte.size()), static_cast<ssize_t>(octets));
  }
  // Another thread calls into the library, as the listener's does to stop a session.
  void appeler_de_l_exterieur() {
    boucle_.verrouiller();
    boucle_.deverrouiller();
  }

  // One byte per wake of the descriptor: a message read in several pieces.
  static void sur_lisible(pa_mainloop_api* api, pa_io_event*, int fd, pa_io_event_flags_t,
                          void* u) {
    auto* t = static_cast<BouclePulse*>(u);
    sigset_t bloques;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &bloques);
    t->signaux_bloques_.store(sigismember(&bloques, SIGINT) == 1 &&
                              sigismember(&bloques, SIGTERM) == 1);
    char c = 0;
    if (::read(fd, &c, 1) != 1) return;
    if (t->lus_.fetch_add(1) == 0 && t->minuterie_) {
      timeval quand{};
      ::gettimeofday(&quand, nullptr);
      quand.tv_usec += 50'000;
      api->time_new(api, &quand, &BouclePulse::sur_minuterie, u);
    }
  }
  static void sur_minuterie(pa_mainloop_api* api, pa_time_event* e, const timeval*, void* u) {
    static_cast<BouclePulse*>(u)->sonnee_.store(true);
    api->time_free(e);
  }
  static capture_mac::AttenteLecteur attente(void* u) {
    auto* t = static_cast<BouclePulse*>(u);
    if (t->attend_reponse_.load()) return {-1.0, 0};
    return {t->manque_.load(), t->bloc_.load()};
  }

  // The loop asleep in its spacing, after one byte read.
  void endormir() {
    ecrire(1);
    ASSERT_TRUE(finit_par([&] { return lus_.load() == 1; }));
    std::this_thread::sleep_for(UN_MOMENT);
  }

  Boucle boucle_{capture_mac::pulse::charger()};
  int paire_[2] = {-1, -1};
  pa_io_event* evenement_ = nullptr;
  std::atomic<int> lus_{0};
  std::atomic<bool> sonnee_{false};
  std::atomic<bool> attend_reponse_{false};
  std::atomic<double> manque_{0.0};  // what a listener lacks, in seconds, for block bloc_
  std::atomic<std::uint64_t> bloc_{0};
  std::atomic<bool> signaux_bloques_{false};  // on the loop's thread, at the last read
  bool minuterie_ = false;                    // the first read sets a 50 ms timer
};

// A message that takes many reads is read through: the spacing waits only once nothing is
// left (a server that sends each piece of sound in two reads got half its rate through). The
// loop's thread takes no signal: the program's threads do.
TEST_F(BouclePulse, AMessageInManyReadsIsReadThrough) {
  ecrire(64);
  EXPECT_TRUE(finit_par([&] { return lus_.load() == 64; })) << lus_.load() << " octets lus";
  EXPECT_TRUE(signaux_bloques_.load());
}

// While the loop sleeps out its spacing, what comes waits, and is taken whole at the next
// look, which another thread's call brings forward.
TEST_F(BouclePulse, WhatComesDuringTheSpacingIsTakenAtOnceAtTheNextLook) {
  endormir();
  ecrire(10);
  std::this_thread::sleep_for(UN_MOMENT);
  EXPECT_EQ(lus_.load(), 1) << "la boucle s'est réveillée pendant son espacement";
  appeler_de_l_exterieur();
  EXPECT_TRUE(finit_par([&] { return lus_.load() == 11; })) << lus_.load() << " octets lus";
}

// The loop's own timers fire on time during the spacing: the session's time-outs and looks.
TEST_F(BouclePulse, TimersFireDuringTheSpacing) {
  minuterie_ = true;
  endormir();
  EXPECT_TRUE(finit_par([&] { return sonnee_.load(); }));
}

// A session awaiting the server's answer hears each piece as it comes.
TEST_F(BouclePulse, ASessionAwaitingAnAnswerIsNotSpaced) {
  attend_reponse_.store(true);
  for (int i = 1; i <= 3; ++i) {
    ecrire(1);
    ASSERT_TRUE(finit_par([&] { return lus_.load() == i; })) << lus_.load() << " octets lus";
    std::this_thread::sleep_for(UN_MOMENT);
  }
}

// A listener that lacks sound makes the loop sleep once for its block, at most the bound,
// instead of the spacing; still short after that, the block's last piece is awaited as it
// comes, not slept for again.
TEST_F(BouclePulse, AWaitingListenersBlockIsSleptForOnce) {
  manque_.store(UNE_HEURE);
  bloc_.store(1);
  ecrire(1);
  ASSERT_TRUE(finit_par([&] { return lus_.load() == 1; }));
  // Past the bound: the loop now waits on the server for the piece that completes the block.
  std::this_thread::sleep_for(UN_MOMENT);
  ecrire(1);
  EXPECT_TRUE(finit_par([&] { return lus_.load() == 2; })) << lus_.load() << " octets lus";
  std::this_thread::sleep_for(UN_MOMENT);
  ecrire(1);
  EXPECT_TRUE(finit_par([&] { return lus_.load() == 3; })) << lus_.load() << " octets lus";
}

// Stopping does not wait for the spacing: a session's destruction is not held an hour.
TEST_F(BouclePulse, StopsAtOnceWhileSpaced) {
  endormir();
  const auto avant = Horloge::now();
  boucle_.arreter();
  EXPECT_LT(Horloge::now() - avant, LARGEMENT);
}

}  // namespace
