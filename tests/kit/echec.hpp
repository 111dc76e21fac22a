#pragma once
// A failure of the component as the tests compare it.

#include <string>

#include "capture_mac/erreurs.hpp"

namespace capture_mac::essai {

// The error of `action`, as "Genre: message", or "" when it does not fail.
template <class F>
std::string echec(F action) {
  try {
    action();
  } catch (const Erreur& e) {
    return std::string(e.genre()) + ": " + e.what();
  }
  return "";
}

}  // namespace capture_mac::essai
