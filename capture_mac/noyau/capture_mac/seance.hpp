#pragma once
// What a capture session of any platform reaches of the recorder (the packets, with their
// format, and a stop that came on its own), and what the recorder holds of a session.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "format_son.hpp"

namespace capture_mac {

// How the platform classes a stop that it reports: the recorder's retry and alert policy reads
// nothing else of it.
enum class CauseArret {
  refus,        // capture is not allowed: the permission was refused or withdrawn
  utilisateur,  // the user stopped capture, from the system's own controls
  autre,        // anything else: the system's own stop, a lost connection...
};

// The bytes of one packet, valid only during the call that hands them over: in memory, or
// copied out by the platform on request, as a block buffer of CoreMedia is. Reception then
// copies them once, straight to where it decodes them.
class OctetsPaquet {
 public:
  // Copies the packet's `taille` bytes from `source` to `destination`; fails with
  // ErreurExecution, saying why, when the platform cannot.
  using Copie = void (*)(const void* source, std::size_t taille, void* destination);

  // Bytes in memory; implicit, so that a platform with its bytes in memory hands a span.
  template <std::size_t N>
  OctetsPaquet(std::span<const std::byte, N> memoire) noexcept
      : memoire_(memoire), taille_(memoire.size()) {}
  // Bytes that `copie` copies out of `source`.
  OctetsPaquet(std::size_t taille, Copie copie, const void* source) noexcept
      : taille_(taille), copie_(copie), source_(source) {}

  std::size_t taille() const noexcept { return taille_; }
  // Whether the bytes lie in memory, and where.
  bool en_memoire() const noexcept { return copie_ == nullptr; }
  std::span<const std::byte> memoire() const noexcept { return memoire_; }
  // All the bytes to `destination`, which has room for them.
  void copier(void* destination) const {
    if (copie_) {
      copie_(source_, taille_, destination);
    } else if (taille_ > 0) {
      std::memcpy(destination, memoire_.data(), taille_);
    }
  }

 private:
  std::span<const std::byte> memoire_;
  std::size_t taille_ = 0;
  Copie copie_ = nullptr;
  const void* source_ = nullptr;
};

// What a listener in record lacks: seconds of sound at the recorder's rate, for its next
// block, which `bloc` tells apart from the one before.
struct AttenteLecteur {
  double secondes = 0.0;
  std::uint64_t bloc = 0;
};

// Called on the session's own thread or queue, one call at a time per session. Neither call
// waits, and neither stops or destroys a session.
class Recepteur {
 public:
  virtual ~Recepteur() = default;
  // One packet: `trames` frames of `format`, little-endian bytes valid only during the call.
  virtual void recevoir(const OctetsPaquet& octets, std::int64_t trames,
                        const FormatSon& format) noexcept = 0;
  // A packet that the platform could not read, called where its failure was caught: it counts
  // as a packet that reception could not handle.
  virtual void paquet_illisible() noexcept = 0;
  // The session stopped on its own after it was live: how the platform classes it, the
  // platform's own code (absent when it has none; for diagnostics) and its text for the line.
  virtual void arret(CauseArret cause, std::optional<std::int64_t> code,
                     const std::string& texte) noexcept = 0;
  // What the listener lacks, for a platform that times its own wakes by it; nothing by default.
  // Any thread.
  virtual AttenteLecteur attente_lecteur() const noexcept { return {}; }
};

// The system's sleep ("will sleep") and wake ("has powered on"), as a platform's power watcher
// hears of them, each with the monotonic clock read then: every recorder of the process takes
// the sleep's stop for what it is, restarts its stream after the wake and keeps the sleep out
// of what it times. Any one thread, in the order of the events.
void signaler_sommeil(double maintenant) noexcept;
void signaler_reveil(double maintenant) noexcept;

// One capture stream of one platform, held by the recorder from the start attempt that made it
// until the next one, or the recorder's end. Made, stopped and destroyed on the listener's
// thread only.
class Seance {
 public:
  // Implementations stop the stream in their destructor.
  virtual ~Seance() = default;
  // Stops the stream if it runs: idempotent, never fails, waits a bounded time. The session
  // stays held, stopped.
  virtual void arreter() noexcept = 0;
  // When the stream last delivered anything (sound or heartbeat), on the horloge; 0.0 before
  // its first delivery; absent when the platform cannot tell, which keeps the stall watchdog
  // out of it.
  virtual std::optional<double> derniere_livraison() const noexcept { return std::nullopt; }
};

}  // namespace capture_mac
