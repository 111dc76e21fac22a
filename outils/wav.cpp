#include "outils/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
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

// Whether the system would follow the link `lien` found in `dossier`: in a folder that is sticky
// and writable by all, only the link's owner, or anyone when the folder's owner owns the link
// (Linux's fs.protected_symlinks). Applied whatever that setting says, and on every system: the
// system never sees the links that the tool follows itself, so its own rule cannot apply.
bool suivable(const struct stat& lien, const struct stat& dossier) {
  const bool partage = (dossier.st_mode & S_ISVTX) != 0 && (dossier.st_mode & S_IWOTH) != 0;
  return !partage || lien.st_uid == ::geteuid() || lien.st_uid == dossier.st_uid;
}

// Whether the links in `dossier` designate open files rather than names (Linux's /proc, where
// /dev/stdout and /dev/fd lead; /dev/fd elsewhere): only the system can open what they
// designate, and no folder of theirs is one to write in.
bool dossier_de_descripteurs(const std::string& dossier) {
#ifdef __linux__
  struct statfs systeme {};
  if (::statfs(dossier.c_str(), &systeme) == 0 && systeme.f_type == PROC_SUPER_MAGIC) return true;
#endif
  return dossier == "/dev/fd";
}

// Mode of a new file as the shell would create it: 0666 less the umask.
mode_t mode_nouveau() {
  const mode_t masque = ::umask(0);
  ::umask(masque);
  return 0666 & ~masque;
}

}  // namespace

FichierWav::FichierWav(const std::string& chemin, std::uint32_t taux, std::uint64_t prevus,
                       const std::function<bool()>& abandon)
    : cible_(chemin), taux_(taux), prevus_(prevus) {
  if (chemin.empty()) throw ErreurFichier("impossible d'écrire le fichier WAV : son nom est vide");
  if (prevus > DONNEES_MAX / OCTETS_PAR_ECHANTILLON) {
    throw ErreurFichier("impossible d'écrire " + chemin + " : " + std::to_string(prevus) +
                        " échantillons ne tiennent pas dans un fichier WAV");
  }
  try {
    ouvrir(abandon);
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    if (a_effacer_) ::unlink(temporaire_.c_str());
    throw;
  }
}

void FichierWav::ouvrir(const std::function<bool()>& abandon) {
  // Through a link, it is the file it names that is replaced, not the link, even when that
  // file does not exist yet. The tool follows the last links itself, to rename in the folder
  // of the file they name, so it applies the system's rule for them itself. A loop of links is
  // left to stat below, which reports it.
  const std::string demande = cible_;
  struct stat etat {};
  bool ouvert_ailleurs = false;
  for (int sauts = 0; sauts < 40; ++sauts) {
    if (::lstat(cible_.c_str(), &etat) != 0 || !S_ISLNK(etat.st_mode)) break;
    const std::string dossier = dossier_de(cible_);
    struct stat parent {};
    if (::stat(dossier.c_str(), &parent) != 0) echec("impossible d'écrire", errno);
    if (!suivable(etat, parent)) {
      echec("lien d'un autre utilisateur dans le dossier partagé " + dossier +
            " (sticky, ouvert à tous), que le système refuse de suivre");
    }
    if (dossier_de_descripteurs(dossier)) {
      ouvert_ailleurs = true;
      break;
    }
    std::string lien(PATH_MAX, '\0');
    const ssize_t n = ::readlink(cible_.c_str(), lien.data(), lien.size());
    if (n < 0) echec("impossible d'écrire", errno);
    lien.resize(static_cast<std::size_t>(n));
    cible_ = lien.front() == '/' ? lien : dossier + "/" + lien;
  }
  if (ouvert_ailleurs) {
    cible_ = demande;
    if (::stat(cible_.c_str(), &etat) != 0) echec("impossible d'écrire", errno);
    if (S_ISDIR(etat.st_mode)) echec("impossible d'écrire", EISDIR);
    ouvrir_direct(abandon, etat.st_mode);
    return;
  }
  if (cible_.back() == '/') echec("impossible d'écrire", EISDIR);
  mode_t mode = 0;
  if (::stat(cible_.c_str(), &etat) == 0) {
    if (S_ISDIR(etat.st_mode)) echec("impossible d'écrire", EISDIR);
    if (!S_ISREG(etat.st_mode)) {
      // Opened by the name the user gave, through the system's own following of links.
      cible_ = demande;
      ouvrir_direct(abandon, etat.st_mode);
      return;
    }
    mode = etat.st_mode & 07777;
  } else if (errno == ENOENT) {
    mode = mode_nouveau();
  } else {
    echec("impossible d'écrire", errno);
  }

  // Beside the target, so that the rename stays within one file system.
  const auto barre = cible_.rfind('/');
  const std::string nom = barre == std::string::npos ? cible_ : cible_.substr(barre + 1);
  const std::string dossier = dossier_de(cible_);
  std::string modele = dossier + "/." + nom + ".XXXXXX";
  fd_ = ::mkstemp(modele.data());
  if (fd_ < 0) {
    const int erreur = errno;
    struct stat parent {};
    if (::stat(dossier.c_str(), &parent) != 0) echec("impossible d'écrire", errno);
    if (!S_ISDIR(parent.st_mode)) echec("impossible d'écrire", ENOTDIR);
    // Linux's /proc answers "no such file" for any name it does not make itself.
    echec("impossible de créer un fichier dans " + dossier +
          (erreur == ENOENT ? ", qui n'accepte pas de nouveau fichier"
                            : " : " + std::string(std::strerror(erreur))));
  }
  temporaire_ = modele;
  a_effacer_ = true;
  if (::fchmod(fd_, mode) != 0) echec("impossible d'écrire", errno);
  ecrire_entete();
}

void FichierWav::ouvrir_direct(const std::function<bool()>& abandon, unsigned type) {
  const int drapeaux = O_WRONLY | O_CLOEXEC | O_NOCTTY | (S_ISREG(type) ? O_TRUNC : 0);
  if (S_ISFIFO(type) && abandon) {
    // Opening a FIFO waits for its reader, in a call that a signal would only restart: it is
    // tried without waiting until it has one, so that the caller may give up meanwhile.
    for (;;) {
      fd_ = ::open(cible_.c_str(), drapeaux | O_NONBLOCK);
      if (fd_ >= 0 || (errno != ENXIO && errno != EINTR)) break;
      if (abandon()) throw AttenteAbandonnee{};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd_ >= 0) {
      const int etat = ::fcntl(fd_, F_GETFL);
      if (etat < 0 || ::fcntl(fd_, F_SETFL, etat & ~O_NONBLOCK) != 0) {
        echec("impossible d'écrire", errno);
      }
    }
  } else {
    do {
      fd_ = ::open(cible_.c_str(), drapeaux);
    } while (fd_ < 0 && errno == EINTR);
  }
  if (fd_ < 0) echec("impossible d'écrire", errno);
  ecrire_entete();
}

void FichierWav::ecrire_entete() {
  const auto e = entete(taux_, static_cast<std::uint32_t>(prevus_ * OCTETS_PAR_ECHANTILLON));
  attente_.reserve(TAILLE_ATTENTE + TAILLE_ENTETE);
  attente_.assign(e.begin(), e.end());
  vider();
}

FichierWav::~FichierWav() {
  if (fd_ >= 0) ::close(fd_);
  if (a_effacer_) ::unlink(temporaire_.c_str());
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
    return;
  }
  if (::fsync(fd_) != 0) echec("impossible d'écrire", errno);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) echec("impossible d'écrire", errno);
  if (::rename(temporaire_.c_str(), cible_.c_str()) != 0) {
    // The recording is complete: nothing of it is lost, and the user is told where it is.
    const int erreur = errno;
    a_effacer_ = false;
    throw ErreurFichier("impossible de remplacer " + cible_ + " : " + std::strerror(erreur) +
                        " ; l'enregistrement complet reste dans " + temporaire_);
  }
  a_effacer_ = false;
  // The rename itself reaches the disk with its folder; a folder that cannot be synced changes
  // nothing to the file, now complete and in place.
  const int dossier = ::open(dossier_de(cible_).c_str(), O_RDONLY | O_CLOEXEC);
  if (dossier >= 0) {
    ::fsync(dossier);
    ::close(dossier);
  }
}

void FichierWav::abandonner() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (a_effacer_) ::unlink(temporaire_.c_str());
  a_effacer_ = false;
}

void FichierWav::echec(const char* quoi, int erreur) {
  lever(std::string(quoi) + " " + cible_ + " : " + std::strerror(erreur));
}

void FichierWav::echec(const std::string& raison) {
  lever("impossible d'écrire " + cible_ + " : " + raison);
}

void FichierWav::lever(std::string texte) {
  // A failed recording leaves nothing behind; what cannot be removed is named, so that the
  // user knows where the sound went.
  if (a_effacer_) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (::unlink(temporaire_.c_str()) != 0 && errno != ENOENT) {
      texte += " ; ce qui a été enregistré reste dans " + temporaire_;
    }
    a_effacer_ = false;
  }
  throw ErreurFichier(texte);
}

void ecrire_wav(const std::string& chemin, std::span<const float> echantillons,
                std::uint32_t taux) {
  FichierWav fichier(chemin, taux, echantillons.size());
  fichier.ajouter(echantillons);
  fichier.terminer();
}

}  // namespace outils
