#pragma once
// The macOS session: one ScreenCaptureKit stream with its output object and delivery queue,
// held by the recorder from the start attempt that committed it.

#include <memory>
#include <optional>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {

class SeanceMacos final : public Seance {
 public:
  // Takes the stream; the output object's link is already set to the attempt's receiver.
  SeanceMacos(Objet flux, std::shared_ptr<void> sortie, std::shared_ptr<void> file);
  SeanceMacos(const SeanceMacos&) = delete;
  SeanceMacos& operator=(const SeanceMacos&) = delete;
  ~SeanceMacos() override;
  // The stream is taken, the link cleared, then the stop awaited at most `delais.arret`;
  // never fails, writes nothing. Output object and queue stay held.
  void arreter() noexcept override;
  // The start answered with an error: the stream is let go and the link cleared, with no stop
  // requested.
  void abandonner() noexcept;
  // Of the output object: each start makes its own, so what it tells is this stream's alone.
  std::optional<double> derniere_livraison() const noexcept override;

  // The handles; `flux` is absent once stopped or abandoned.
  const std::shared_ptr<void>& flux() const noexcept { return flux_; }
  const std::shared_ptr<void>& sortie() const noexcept { return sortie_; }
  const std::shared_ptr<void>& file() const noexcept { return file_; }

 private:
  std::shared_ptr<void> sortie_;
  std::shared_ptr<void> file_;
  // Keeps the output object and the queue until the stream itself is gone.
  std::shared_ptr<void> flux_;
};

// What the session held by `n` holds; absent when `n` holds no macOS session. Listener's
// thread, or after the commit of the session looked at.
std::shared_ptr<void> flux_de(const Noyau& n);
std::shared_ptr<void> sortie_de(const Noyau& n);
std::shared_ptr<void> file_de(const Noyau& n);

}  // namespace capture_mac::macos
