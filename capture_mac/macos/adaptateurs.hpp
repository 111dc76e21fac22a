#pragma once
// The small adapters on which the capture stream is built and which the self-checks reuse:
// the stream configuration, the delivery queue, a platform error read as a code and a text,
// and the bounded waits on completion handlers. None of them starts a stream, asks for the
// permission or writes a recorder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture_mac/macos/objc.hpp"

namespace capture_mac::macos {

// The limits of the platform waits, in seconds. Process-wide so that tests can shorten them.
struct Delais {
  std::atomic<double> contenu{10.0};    // list of displays
  std::atomic<double> demarrage{10.0};  // start of a stream
  std::atomic<double> arret{3.0};       // stop of a stream
};
extern Delais delais;

// The label of every delivery queue: the application's identifier, then ".audio".
inline constexpr const char* ETIQUETTE_FILE = "com.quorvel.copilote.audio";

// A new SCStreamConfiguration for mono audio at `taux` Hz (truncated toward zero) without this
// process's own sound, and video of 2 x 2 pixels at most once a second, without the cursor.
// Loads the frameworks if needed; fails only if they cannot be loaded, or for a rate that is
// not a finite positive number of hertz.
Objet _configuration(double taux);

// A new serial delivery queue, or absent (empty) when none can be made. Never fails. The
// handle releases the queue when its last copy goes.
std::shared_ptr<void> _file_dispatch() noexcept;

// The error's code, or absent when there is no error or it is no NSError.
std::optional<std::int64_t> _code(id erreur) noexcept;
// "{domain} {code} : {localizedDescription}", else the object's own description.
std::string _texte(id erreur);
inline constexpr const char* TEXTE_SANS_ERREUR = "(aucune erreur)";

// Asks ScreenCaptureKit for the shareable content (desktop windows included, on-screen windows
// only) and waits at most `delai` seconds; either result may be absent. Fails with
// DelaiDepasse "macOS ne donne pas la liste des écrans" when no answer comes in time.
struct Contenu {
  Objet contenu;
  Objet erreur;
};
Contenu _attendre_contenu(double delai = 10.0);

// Calls `lancer` with a completion handler of type void (^)(NSError*), as the block pointer to
// hand to the platform, and waits at most `delai` seconds for it; gives the error it received,
// absent on success. Fails with DelaiDepasse "macOS ne répond pas" when it does not come.
Objet _attendre_fin(const std::function<void(void* gestionnaire)>& lancer, double delai = 10.0);

}  // namespace capture_mac::macos
