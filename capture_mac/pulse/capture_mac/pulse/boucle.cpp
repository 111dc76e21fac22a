#include "capture_mac/pulse/boucle.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>

#include "capture_mac/annotations.hpp"
#include "capture_mac/erreurs.hpp"

namespace capture_mac::pulse {

namespace {

// A poll that waited at least this share of the spacing shows a server sending no faster than
// the spacing by itself: waiting a spacing after it would only add a second wake per piece.
constexpr double PART_LENTE = 0.6;
constexpr auto RAFALE = std::chrono::milliseconds(2);
// How much longer than the sound that a listener lacks the thread sleeps for its block: the
// server sends that sound with the piece that follows it, which comes up to a piece's length
// later (about 12 ms beside a call's player), and one wake then finds the block whole.
constexpr double MARGE = 0.015;

}  // namespace

Boucle::Boucle(const Pulse& pa) : pa_(pa), boucle_(pa.pa_mainloop_new()) {
  if (!boucle_) throw ErreurExecution("PulseAudio : boucle d'événements impossible");
  pa_.pa_mainloop_set_poll_func(boucle_, &Boucle::sonder, this);
}

Boucle::~Boucle() {
  arreter();
  pa_.pa_mainloop_free(boucle_);
}

pa_mainloop_api* Boucle::api() const noexcept {
  return pa_.pa_mainloop_get_api(boucle_);
}

void Boucle::demarrer() {
  try {
    fil_ = std::thread([this] { tourner(); });
  } catch (...) {
    throw ErreurExecution("PulseAudio : fil de la boucle impossible");
  }
}

void Boucle::arreter() noexcept {
  if (!fil_.joinable()) return;
  {
    std::lock_guard<std::mutex> garde(verrou_);
    quitter_ = true;
    // Wakes a poll under way through the loop's own pipe.
    pa_.pa_mainloop_quit(boucle_, 0);
  }
  reveil_.notify_all();
  fil_.join();
}

void Boucle::tourner() noexcept {
  // Signals go to the program's own threads, as with libpulse's threaded loop, whose thread
  // blocks them all: a program that waits for them on a thread of its own must get them.
  sigset_t tous;
  sigfillset(&tous);
  pthread_sigmask(SIG_BLOCK, &tous, nullptr);
  id_fil_.store(std::this_thread::get_id());
  std::unique_lock<std::mutex> verrou(verrou_);
  verrou_du_fil_ = &verrou;
  debut_ = Stable::now();
  while (!quitter_) {
    if (pa_.pa_mainloop_iterate(boucle_, 1, nullptr) < 0) break;
  }
  verrou_du_fil_ = nullptr;
}

CAPTURE_HORS_ANALYSE void Boucle::verrouiller() noexcept {
  verrou_.lock();
}

CAPTURE_HORS_ANALYSE void Boucle::deverrouiller() noexcept {
  const bool autre = !dans_fil();
  // Whatever another thread asked of the library is sent by the loop, which must not wait.
  if (autre) presse_ = true;
  verrou_.unlock();
  if (autre) reveil_.notify_all();
}

CAPTURE_HORS_ANALYSE void Boucle::attendre() noexcept {
  // The answer awaited is heard as soon as it comes.
  ++en_attente_;
  reveil_.notify_all();
  std::unique_lock<std::mutex> verrou(verrou_, std::adopt_lock);
  signal_.wait(verrou);
  verrou.release();
  --en_attente_;
}

void Boucle::signaler() noexcept {
  signal_.notify_all();
}

bool Boucle::dans_fil() const noexcept {
  return id_fil_.load() == std::this_thread::get_id();
}

void Boucle::espacer(double secondes, AttenteLecteur (*attente)(void*), void* u) noexcept {
  espacement_ = std::chrono::duration_cast<Stable::duration>(
      std::chrono::duration<double>(std::max(secondes, 0.0)));
  attente_ = attente;
  session_ = u;
}

void Boucle::patienter(int& delai_ms) noexcept {
  // The server is slow enough by itself, or someone awaits the loop.
  if (espacement_ == Stable::duration::zero() || lent_ || en_attente_ > 0) return;
  const AttenteLecteur attente = attente_ ? attente_(session_) : AttenteLecteur{};
  if (attente.secondes < 0.0) return;
  const Stable::time_point maintenant = Stable::now();
  Stable::time_point fin = debut_ + espacement_;
  if (attente.secondes > 0.0) {
    // Slept for this block already and still short: the server's next piece completes it.
    if (bloc_attendu_ == attente.bloc) return;
    bloc_attendu_ = attente.bloc;
    fin = maintenant + std::chrono::duration_cast<Stable::duration>(std::chrono::duration<double>(
                           std::min(attente.secondes + MARGE, MAXIMUM_SOMMEIL)));
  }
  if (fin <= maintenant) return;
  const Stable::time_point echeance = maintenant + std::chrono::milliseconds(delai_ms);
  if (delai_ms > 0) fin = std::min(fin, echeance);
  reveil_.wait_until(*verrou_du_fil_, fin,
                     [this] { return presse_ || en_attente_ > 0 || quitter_; });
  debut_ = Stable::now();
  if (delai_ms > 0) {
    const auto reste = std::chrono::ceil<std::chrono::milliseconds>(echeance - debut_).count();
    delai_ms = static_cast<int>(std::max<decltype(reste)>(reste, 0));
  }
}

int Boucle::sonder(pollfd* descripteurs, unsigned long nombre, int delai_ms, void* u) noexcept {
  auto* b = static_cast<Boucle*>(u);
  const auto n = static_cast<nfds_t>(nombre);
  // Another thread's calls, made before this look, are served by the round that it begins.
  const bool presse = std::exchange(b->presse_, false);
  // What is there already is taken at once: a piece of sound comes in several reads.
  const int pret = ::poll(descripteurs, n, 0);
  if (pret != 0 || delai_ms == 0) return pret;
  // Nothing left: the thread would sleep until the server sends again.
  if (!presse) b->patienter(delai_ms);
  b->verrou_du_fil_->unlock();
  const Stable::time_point avant = Stable::now();
  const int resultat = ::poll(descripteurs, n, delai_ms);
  const Stable::time_point apres = Stable::now();
  b->verrou_du_fil_->lock();
  const auto attente = apres - avant;
  // A burst's pieces follow each other within a few hundred microseconds: a wait that short
  // says nothing of the server's pace.
  if (attente >= RAFALE) {
    b->lent_ = std::chrono::duration<double>(attente) >=
               PART_LENTE * std::chrono::duration<double>(b->espacement_);
  }
  b->debut_ = apres;
  return resultat;
}

}  // namespace capture_mac::pulse
