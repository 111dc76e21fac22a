#pragma once
// Writes mono samples to a WAV file, as 16-bit PCM, as they come.
//
// A regular file (or a name not yet taken) is written to a temporary file in the same folder
// and renamed over the target only once complete and flushed to disk: a failure while writing
// removes the temporary file and leaves what was there before untouched; a complete recording
// that cannot be put in place stays in the temporary file, which the error names. Any other
// target (a pipe, a FIFO, a character device such as /dev/null, or an open file named through
// /dev/fd, /dev/stdout or /proc/.../fd) cannot be renamed over: it is opened as the system opens
// it and written directly, header first, so that a target that refuses to be written fails
// before anything is recorded. A link is followed only where the system would follow it: not
// another user's link in a shared folder (sticky and writable by all) that neither the follower
// nor the folder's owner owns. Errors are ErreurFichier, a French sentence with the system's
// reason. One thread.

#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace outils {

class ErreurFichier : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait for the reader of a FIFO given up because the caller asked for it.
struct AttenteAbandonnee {};

class FichierWav {
 public:
  // Prepares `chemin` and writes a header that announces `prevus` samples at `taux` Hz. Fails
  // with ErreurFichier when the target cannot be written, or when `prevus` samples would not
  // fit in a WAV file. A FIFO is opened once it has a reader; while waiting for one, `abandon`
  // (when given) is asked every few milliseconds, and true gives up with AttenteAbandonnee.
  FichierWav(const std::string& chemin, std::uint32_t taux, std::uint64_t prevus,
             const std::function<bool()>& abandon = {});
  // Without terminer(): the temporary file is removed, the target stays as it was.
  ~FichierWav();
  FichierWav(const FichierWav&) = delete;
  FichierWav& operator=(const FichierWav&) = delete;

  // Samples outside -1.0 to 1.0 are clipped.
  void ajouter(std::span<const float> echantillons);
  // Writes what is left, sets the header to the samples written, flushes to disk and puts the
  // file in place. A direct target that cannot seek keeps the announced sizes. When only the
  // renaming fails, the complete recording stays in the temporary file, which the error names.
  void terminer();
  // Gives up without writing anything more: the temporary file is removed, the target stays as
  // it was. A direct target is closed with what it already received.
  void abandonner();

  std::uint64_t ecrits() const { return ecrits_; }
  // The temporary file being written, or null when the target is written directly. Valid as
  // long as this object.
  const char* temporaire() const { return temporaire_.empty() ? nullptr : temporaire_.c_str(); }
  // The descriptor written to, or -1 once closed.
  int descripteur() const { return fd_; }

 private:
  void ouvrir(const std::function<bool()>& abandon);
  // Opens the target as it is, of file type `type` (st_mode's).
  void ouvrir_direct(const std::function<bool()>& abandon, unsigned type);
  void ecrire_entete();
  void vider();
  // Fails with `quoi`, the target and the system's reason for `erreur`, or with `raison`.
  [[noreturn]] void echec(const char* quoi, int erreur);
  [[noreturn]] void echec(const std::string& raison);
  // Fails with `texte`, once the temporary file is removed (or named, when it cannot be).
  [[noreturn]] void lever(std::string texte);

  std::string cible_;       // the file the user named (a link resolved, when replaced)
  std::string temporaire_;  // empty when writing the target directly
  int fd_ = -1;
  std::uint32_t taux_;
  std::uint64_t prevus_;
  std::uint64_t ecrits_ = 0;
  std::vector<unsigned char> attente_;
  bool a_effacer_ = false;  // the temporary file exists and is still to be removed on failure
};

// Writes all of `echantillons` at once through FichierWav.
void ecrire_wav(const std::string& chemin, std::span<const float> echantillons, std::uint32_t taux);

}  // namespace outils
