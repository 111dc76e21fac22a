#pragma once
// The sound of "other applications": what a started stream delivers, frame after frame.

#include <memory>
#include <string>

#include "sck/etat.hpp"

namespace doublure::sck {

class Source {
 public:
  virtual ~Source() = default;
  // Fills `n` interleaved frames of `canaux` channels at `taux` Hz, following on from the
  // previous call.
  virtual void remplir(float* trames, long n, int canaux, double taux) = 0;
};

std::unique_ptr<Source> creer_source(const RecetteSon& recette);

// Reads a WAV file; null with `erreur` set when it cannot.
std::shared_ptr<const Wav> lire_wav(const char* chemin, std::string& erreur);

}  // namespace doublure::sck
