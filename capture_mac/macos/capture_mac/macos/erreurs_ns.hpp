#pragma once
// A platform error (an NSError, or any object handed where one is expected) read as a code and
// a text. Any thread; the text's reading fails only if the frameworks cannot be loaded.

#include <cstdint>
#include <optional>
#include <string>

#include "capture_mac/macos/types.hpp"
#include "capture_mac/seance.hpp"

namespace capture_mac::macos {

// The error's code, or absent when there is no error or it is no NSError.
std::optional<std::int64_t> _code(id erreur) noexcept;
// "{domain} {code} : {localizedDescription}", else the object's own description.
std::string _texte(id erreur);
inline constexpr const char* TEXTE_SANS_ERREUR = "(aucune erreur)";

// ScreenCaptureKit's codes that the capture treats apart: capture not authorised, and capture
// stopped by the user from the system's menu.
inline constexpr std::int64_t REFUS = -3801;
inline constexpr std::int64_t ARRET_UTILISATEUR = -3817;
// How the recorder takes a stream's stop with `code`.
constexpr CauseArret cause_arret(std::optional<std::int64_t> code) noexcept {
  if (code == REFUS) return CauseArret::refus;
  if (code == ARRET_UTILISATEUR) return CauseArret::utilisateur;
  return CauseArret::autre;
}

}  // namespace capture_mac::macos
