/*
 * Owns one capture stream and ends it in one of two ways: with a stop request and a bounded wait,
 * or by simply letting it go. Both empty the stream handle and clear the output object's link,
 * while the output object and queue stay held for later reads.
 */
#include "capture_mac/macos/seance.hpp"

#include <utility>

#include "capture_mac/macos/attentes.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/sortie.hpp"

namespace capture_mac::macos {

// The deleter copies members already initialised, since `flux_` is declared last. Anyone still
// holding the stream handle thus keeps output object and queue alive too.
SeanceMacos::SeanceMacos(Objet flux, std::shared_ptr<void> sortie, std::shared_ptr<void> file)
    : sortie_(std::move(sortie)), file_(std::move(file)) {
  // The platform may hold its delegate and outputs weakly: they go after the stream.
  flux_ = std::shared_ptr<void>(flux.lacher(), [sortie = sortie_, file = file_](void* p) {
    Objet::relacher(static_cast<id>(p));
  });
}

SeanceMacos::~SeanceMacos() {
  arreter();
}

void SeanceMacos::arreter() noexcept {
  // Emptying the member first makes a repeated call, such as the destructor's, return without a
  // second stop request.
  std::shared_ptr<void> pris = std::exchange(flux_, nullptr);
  // Cleared before the wait, so callbacks arriving during the stop find no receiver.
  if (sortie_) delier(static_cast<id>(sortie_.get()));
  if (!pris) return;
  // A stream exists, so the frameworks are loaded.
  const Cadre& c = *cadre_charge();
  Bassin bassin;
  try {
    (void)_attendre_fin(
        [&](void* gestionnaire) {
          envoyer<void(void*)>(c, pris.get(), c.sel.stopCapture, gestionnaire);
        },
        delais.arret.load());
  } catch (...) {
    // Stopping swallows every failure: the stream is let go either way.
  }
  pris.reset();
}

void SeanceMacos::abandonner() noexcept {
  const std::shared_ptr<void> ecarte = std::exchange(flux_, nullptr);
  if (sortie_) delier(static_cast<id>(sortie_.get()));
}

std::optional<double> SeanceMacos::derniere_livraison() const noexcept {
  if (!sortie_) return 0.0;
  return macos::derniere_livraison(static_cast<id>(sortie_.get()));
}

namespace {

// Null both for no session and for a session of another type.
const SeanceMacos* seance_de(const Noyau& n) {
  return dynamic_cast<const SeanceMacos*>(n.seance());
}

}  // namespace

std::shared_ptr<void> flux_de(const Noyau& n) {
  const SeanceMacos* s = seance_de(n);
  return s ? s->flux() : nullptr;
}

std::shared_ptr<void> sortie_de(const Noyau& n) {
  const SeanceMacos* s = seance_de(n);
  return s ? s->sortie() : nullptr;
}

std::shared_ptr<void> file_de(const Noyau& n) {
  const SeanceMacos* s = seance_de(n);
  return s ? s->file() : nullptr;
}

}  // namespace capture_mac::macos
