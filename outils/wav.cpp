#include "outils/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace outils {
namespace {

constexpr std::uint64_t OCTETS_PAR_ECHANTILLON = 2;
constexpr std::size_t TAILLE_ENTETE = 44;
// The RIFF sizes are 32-bit: the data may not take more than this.
constexpr std::uint64_t DONNEES_MAX = 0xFFFF'FFFFull - (TAILLE_ENTETE - 8);
// Samples are handed to the system in pieces of this size, whatever the duration.
constexpr std::size_t TAILLE_ATTENTE = 64 * 1024;

// WAV is little-endian whatever the machine.
void poser(unsigned char* o, std::uint32_t valeur, int taille) {
  for (int i = 0; i < taille; ++i) o[i] = static_cast<unsigned char>((valeur >> (8 * i)) & 0xff);
}

std::array<unsigned char, TAILLE_ENTETE> entete(std::uint32_t taux, std::uint32_t donnees) {
  std::array<unsigned char, TAILLE_ENTETE> o{};
  std::memcpy(&o[0], "RIFF", 4);
  poser(&o[4], 36 + donnees, 4);
  std::memcpy(&o[8], "WAVEfmt ", 8);
  poser(&o[16], 16, 4);  // size of the format chunk
  poser(&o[20], 1, 2);   // integer PCM
  poser(&o[22], 1, 2);   // one channel
  poser(&o[24], taux, 4);
  poser(&o[28], static_cast<std::uint32_t>(taux * OCTETS_PAR_ECHANTILLON), 4);  // bytes a second
  poser(&o[32], OCTETS_PAR_ECHANTILLON, 2);                                     // bytes a frame
  poser(&o[34], 8 * OCTETS_PAR_ECHANTILLON, 2);                                 // bits a sample
  std::memcpy(&o[36], "data", 4);
  poser(&o[40], donnees, 4);
  return o;
}

std::string dossier_de(const std::string& chemin) {
  const auto barre = chemin.rfind('/');
  if (barre == std::string::npos) return ".";
  return barre == 0 ? "/" : chemin.substr(0, barre);
}

// Mode of a new file as the shell would create it: 0666 less the umask.
mode_t mode_nouveau() {
  const mode_t masque = ::umask(0);
  ::umask(masque);
  return 0666 & ~masque;
}

}  // namespace

FichierWav::FichierWav(const std::string& chemin, std::uint32_t taux, std::uint64_t prevus)
    : cible_(chemin), taux_(taux), prevus_(prevus) {
  if (chemin.empty()) throw ErreurFichier("impossible d'écrire le fichier WAV : son nom est vide");
  if (prevus > DONNEES_MAX / OCTETS_PAR_ECHANTILLON) {
    throw ErreurFichier("impossible d'écrire " + chemin + " : " + std::to_string(prevus) +
                        " échantillons ne tiennent pas dans un fichier WAV");
  }
  try {
    ouvrir();
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    if (!temporaire_.empty()) ::unlink(temporaire_.c_str());
    throw;
  }
}

void FichierWav::ouvrir() {
  // Through a link, it is the file it names that is replaced, not the link, even when that
  // file does not exist yet. A loop of links is left to stat below, which reports it.
  struct stat etat {};
  for (int sauts = 0; sauts < 40; ++sauts) {
    if (::lstat(cible_.c_str(), &etat) != 0 || !S_ISLNK(etat.st_mode)) break;
    std::string lien(PATH_MAX, '\0');
    const ssize_t n = ::readlink(cible_.c_str(), lien.data(), lien.size());
    if (n < 0) echec("impossible d'écrire", errno);
    lien.resize(static_cast<std::size_t>(n));
    cible_ = lien.front() == '/' ? lien : dossier_de(cible_) + "/" + lien;
  }
  if (cible_.back() == '/') echec("impossible d'écrire", EISDIR);
  bool remplacable = true;
  mode_t mode = 0;
  if (::stat(cible_.c_str(), &etat) == 0) {
    if (S_ISDIR(etat.st_mode)) echec("impossible d'écrire", EISDIR);
    remplacable = S_ISREG(etat.st_mode);
    mode = etat.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = mode_nouveau();
  } else {
    echec("impossible d'écrire", errno);
  }

  if (remplacable) {
    // Beside the target, so that the rename stays within one file system.
    const auto barre = cible_.rfind('/');
    const std::string nom = barre == std::string::npos ? cible_ : cible_.substr(barre + 1);
    std::string modele = dossier_de(cible_) + "/." + nom + ".XXXXXX";
    fd_ = ::mkstemp(modele.data());
    if (fd_ < 0) echec("impossible d'écrire", errno);
    temporaire_ = modele;
    if (::fchmod(fd_, mode) != 0) echec("impossible d'écrire", errno);
  } else {
    do {
      fd_ = ::open(cible_.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) echec("impossible d'écrire", errno);
  }
  const auto e = entete(taux_, static_cast<std::uint32_t>(prevus_ * OCTETS_PAR_ECHANTILLON));
  attente_.reserve(TAILLE_ATTENTE + TAILLE_ENTETE);
  attente_.assign(e.begin(), e.end());
  vider();
}

FichierWav::~FichierWav() {
  if (fd_ >= 0) ::close(fd_);
  if (!termine_ && !temporaire_.empty()) ::unlink(temporaire_.c_str());
}

void FichierWav::ajouter(std::span<const float> echantillons) {
  if (ecrits_ + echantillons.size() > DONNEES_MAX / OCTETS_PAR_ECHANTILLON) {
    throw ErreurFichier("impossible d'écrire " + cible_ +
                        " : la durée dépasse ce qu'un fichier WAV peut contenir");
  }
  for (float x : echantillons) {
    const double borne = std::clamp(static_cast<double>(x), -1.0, 1.0);
    const auto valeur = static_cast<std::int16_t>(std::lround(borne * 32767.0));
    const auto v = static_cast<std::uint16_t>(valeur);
    attente_.push_back(static_cast<unsigned char>(v & 0xff));
    attente_.push_back(static_cast<unsigned char>(v >> 8));
    if (attente_.size() >= TAILLE_ATTENTE) vider();
  }
  ecrits_ += echantillons.size();
  // Each piece reaches the file as it comes: an interruption loses nothing already handed over.
  vider();
}

void FichierWav::vider() {
  std::size_t fait = 0;
  while (fait < attente_.size()) {
    const ssize_t n = ::write(fd_, attente_.data() + fait, attente_.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) echec("impossible d'écrire", errno);
    fait += static_cast<std::size_t>(n);
  }
  attente_.clear();
}

void FichierWav::terminer() {
  vider();
  if (ecrits_ != prevus_) {
    const auto donnees = static_cast<std::uint32_t>(ecrits_ * OCTETS_PAR_ECHANTILLON);
    const auto e = entete(taux_, donnees);
    // RIFF size at 4, data size at 40.
    const bool pose = ::pwrite(fd_, &e[4], 4, 4) == 4 && ::pwrite(fd_, &e[40], 4, 40) == 4;
    // A pipe keeps the sizes it was announced: what is written there cannot be taken back.
    if (!pose && !(temporaire_.empty() && errno == ESPIPE)) echec("impossible d'écrire", errno);
  }
  if (temporaire_.empty()) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) echec("impossible d'écrire", errno);
    termine_ = true;
    return;
  }
  if (::fsync(fd_) != 0) echec("impossible d'écrire", errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) echec("impossible d'écrire", errno);
  if (::rename(temporaire_.c_str(), cible_.c_str()) != 0) echec("impossible de remplacer", errno);
  termine_ = true;
  // The rename itself reaches the disk with its folder; a folder that cannot be synced changes
  // nothing to the file, now complete and in place.
  const int dossier = ::open(dossier_de(cible_).c_str(), O_RDONLY | O_CLOEXEC);
  if (dossier >= 0) {
    ::fsync(dossier);
    ::close(dossier);
  }
}

void FichierWav::echec(const char* quoi, int erreur) const {
  throw ErreurFichier(std::string(quoi) + " " + cible_ + " : " + std::strerror(erreur));
}

void ecrire_wav(const std::string& chemin, std::span<const float> echantillons,
                std::uint32_t taux) {
  FichierWav fichier(chemin, taux, echantillons.size());
  fichier.ajouter(echantillons);
  fichier.terminer();
}

}  // namespace outils
