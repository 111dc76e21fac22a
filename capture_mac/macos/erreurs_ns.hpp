#pragma once
// A platform error (an NSError, or any object handed where one is expected) read as a code and
// a text. Any thread; the text's reading fails only if the frameworks cannot be loaded.

#include <cstdint>
#include <optional>
#include <string>

#include "capture_mac/macos/types.hpp"

namespace capture_mac::macos {

// The error's code, or absent when there is no error or it is no NSError.
std::optional<std::int64_t> _code(id erreur) noexcept;
// "{domain} {code} : {localizedDescription}", else the object's own description.
std::string _texte(id erreur);
inline constexpr const char* TEXTE_SANS_ERREUR = "(aucune erreur)";

}  // namespace capture_mac::macos
