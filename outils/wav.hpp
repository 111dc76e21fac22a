#pragma once
// Writes mono samples to a WAV file, as 16-bit PCM, as they come.
//
// A regular file (or a name not yet taken) is written to a temporary file in the same folder
// and renamed over the target only once complete and flushed to disk: a failure at any point
// removes the temporary file and leaves what was there before untouched. Any other target (a
// pipe, a character device such as /dev/null) cannot be renamed over: it is opened and written
// directly, header first, so that a target that refuses to be written fails before anything is
// recorded. Errors are ErreurFichier, a French sentence with the system's reason. One thread.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace outils {

class ErreurFichier : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FichierWav {
 public:
  // Prepares `chemin` and writes a header that announces `prevus` samples at `taux` Hz. Fails
  // with ErreurFichier when the target cannot be written, or when `prevus` samples would not
  // fit in a WAV file.
  FichierWav(const std::string& chemin, std::uint32_t taux, std::uint64_t prevus);
  // Without terminer(): the temporary file is removed, the target stays as it was.
  ~FichierWav();
  FichierWav(const FichierWav&) = delete;
  FichierWav& operator=(const FichierWav&) = delete;

  // Samples outside -1.0 to 1.0 are clipped.
  void ajouter(std::span<const float> echantillons);
  // Writes what is left, sets the header to the samples written, flushes to disk and puts the
  // file in place. A direct target that cannot seek keeps the announced sizes.
  void terminer();

  std::uint64_t ecrits() const { return ecrits_; }
  // The temporary file being written, or null when the target is written directly. Valid as
  // long as this object.
  const char* temporaire() const { return temporaire_.empty() ? nullptr : temporaire_.c_str(); }

 private:
  void ouvrir();
  void vider();
  [[noreturn]] void echec(const char* quoi, int erreur) const;

  std::string cible_;       // the file the user named (a link resolved)
  std::string temporaire_;  // empty when writing the target directly
  int fd_ = -1;
  std::uint32_t taux_;
  std::uint64_t prevus_;
  std::uint64_t ecrits_ = 0;
  std::vector<unsigned char> attente_;
  bool termine_ = false;
};

// Writes all of `echantillons` at once through FichierWav.
void ecrire_wav(const std::string& chemin, std::span<const float> echantillons, std::uint32_t taux);

}  // namespace outils
