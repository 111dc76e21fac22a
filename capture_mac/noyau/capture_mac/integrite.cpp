/*
 * Examines a library file by reading it, without loading it, and reports it absent, defective with
 * a reason in French, or neither. On a Mac the examination ends once the file opens. Elsewhere it
 * must be a regular ELF file of the process's class and byte order, whose program headers,
 * segments and sections all end within the file. The checks go from the header outwards, and each
 * table's bounds are tested before it is read, so a truncated file is refused with the place where
 * it was cut.
 */
#include "capture_mac/integrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#ifndef __APPLE__
#include <elf.h>
#include <sys/stat.h>

#include <cstdint>
#include <type_traits>
#include <vector>

// The ELF header of the module that holds this code, which the linker defines (hidden, one for
// each module): its machine is the process's. Weak, so that a link that maps no header still
// builds, and leaves that check to the loader.
extern "C" const std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr> __ehdr_start
    __attribute__((weak, visibility("hidden")));
#endif

namespace capture_mac {
namespace {

// Closes the file that it holds.
class Descripteur {
 public:
  explicit Descripteur(int fd) noexcept : fd_(fd) {}
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had since been given the same number.
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  ~Descripteur() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

ExamenBibliotheque refus(std::string raison) {
  return {EtatBibliotheque::defectueuse, std::move(raison)};
}

ExamenBibliotheque refus_systeme(int erreur) {
  return refus(std::strerror(erreur));
}

#ifndef __APPLE__

constexpr bool BITS_64 = sizeof(void*) == 8;
using EnTete = std::remove_const_t<decltype(__ehdr_start)>;
using EnTeteProgramme = std::conditional_t<BITS_64, Elf64_Phdr, Elf32_Phdr>;
using EnTeteSection = std::conditional_t<BITS_64, Elf64_Shdr, Elf32_Shdr>;
constexpr unsigned char CLASSE = BITS_64 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char ORDRE =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Reads `longueur` bytes at `position`; false with errno set on a failure, or with errno 0
// when the file ends first.
bool lire(int fd, void* destination, std::size_t longueur, std::uint64_t position) {
  auto* octets = static_cast<unsigned char*>(destination);
  while (longueur > 0) {
    const ssize_t lu = ::pread(fd, octets, longueur, static_cast<off_t>(position));
    // A signal interrupted the call before any byte was read, so the same request is made again. A
    // short read is no failure either: the loop goes on from where it stopped.
    if (lu < 0 && errno == EINTR) continue;
    if (lu <= 0) {
      // pread leaves errno untouched at the end of the file; clearing it lets refus_lecture tell a
      // file that shrank after fstat from a system error.
      if (lu == 0) errno = 0;
      return false;
    }
    octets += lu;
    longueur -= static_cast<std::size_t>(lu);
    position += static_cast<std::uint64_t>(lu);
  }
  return true;
}

ExamenBibliotheque refus_lecture(int erreur) {
  return erreur ? refus_systeme(erreur) : refus("fichier raccourci pendant sa lecture");
}

// Whether `nombre` entries of `largeur` bytes from `debut` lie within `taille` bytes; their
// end in `fin` (saturated on an overflow).
bool dedans(std::uint64_t debut, std::uint64_t nombre, std::uint64_t largeur, std::uint64_t taille,
            std::uint64_t& fin) {
  // Dividing keeps the test itself from overflowing, where nombre * largeur could wrap to a small
  // value and pass. For example, 13 entries of 56 bytes from 64 end at 792, which a 700-byte file
  // fails. A largeur of 0 skips the division, and the range then ends at debut, which must still
  // lie within the file.
  if (largeur != 0 && nombre > (UINT64_MAX - debut) / largeur) {
    fin = UINT64_MAX;
    return false;
  }
  fin = debut + nombre * largeur;
  return fin <= taille;
}

ExamenBibliotheque au_dela(const std::string& quoi, std::uint64_t fin, std::uint64_t taille) {
  return refus(quoi + " finit " +
               (fin == UINT64_MAX ? std::string("au-delà de tout fichier")
                                  : "à l'octet " + std::to_string(fin)) +
               ", au-delà de la fin du fichier (" + std::to_string(taille) +
               " octets) : fichier tronqué ou abîmé");
}

ExamenBibliotheque examiner_elf(int fd, std::uint64_t taille) {
  if (taille == 0) return refus("fichier vide");
  EnTete entete{};
  // A file shorter than the header is read as far as it goes, so that the signature is judged
  // first: a 20-byte text is refused as not ELF, while 20 bytes of a real library are refused as
  // truncated.
  const std::size_t lus = taille < sizeof entete ? static_cast<std::size_t>(taille) : sizeof entete;
  if (!lire(fd, &entete, lus, 0)) return refus_lecture(errno);
  if (lus < SELFMAG || std::memcmp(entete.e_ident, ELFMAG, SELFMAG) != 0) {
    return refus("ce n'est pas une bibliothèque ELF (signature absente)");
  }
  if (lus < sizeof entete) {
    return au_dela("l'en-tête ELF", sizeof entete, taille);
  }
  // Class and byte order are single bytes at the same place in every ELF file. They are checked
  // before any wider field, since the header's layout and the value of its numbers depend on them.
  if (entete.e_ident[EI_CLASS] != CLASSE) {
    return refus(std::string("bibliothèque ELF ") +
                 (entete.e_ident[EI_CLASS] == ELFCLASS32   ? "32 bits"
                  : entete.e_ident[EI_CLASS] == ELFCLASS64 ? "64 bits"
                                                           : "de classe inconnue") +
                 ", le processus est " + (BITS_64 ? "64" : "32") + " bits");
  }
  if (entete.e_ident[EI_DATA] != ORDRE) {
    return refus("bibliothèque ELF dont l'ordre des octets n'est pas celui du processus");
  }
  if (entete.e_ident[EI_VERSION] != EV_CURRENT || entete.e_version != EV_CURRENT) {
    return refus("version ELF inconnue");
  }
  // The weak symbol's address is null when the linker defined no header; the comparison is then
  // skipped instead of reading through null.
  if (&__ehdr_start != nullptr && entete.e_machine != __ehdr_start.e_machine) {
    return refus("bibliothèque pour une autre machine (ELF e_machine " +
                 std::to_string(entete.e_machine) + ", le processus est " +
                 std::to_string(__ehdr_start.e_machine) + ")");
  }

  // The table is read straight into an array of EnTeteProgramme, so entries of another size would
  // be misaligned from the second one on.
  if (entete.e_phnum == 0 || entete.e_phentsize != sizeof(EnTeteProgramme)) {
    return refus("table des en-têtes de programme invalide (" + std::to_string(entete.e_phnum) +
                 " de " + std::to_string(entete.e_phentsize) + " octets)");
  }
  std::uint64_t fin = 0;
  if (!dedans(entete.e_phoff, entete.e_phnum, sizeof(EnTeteProgramme), taille, fin)) {
    return au_dela("la table des en-têtes de programme", fin, taille);
  }
  std::vector<EnTeteProgramme> segments(entete.e_phnum);
  if (!lire(fd, segments.data(), segments.size() * sizeof(EnTeteProgramme), entete.e_phoff)) {
    return refus_lecture(errno);
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const EnTeteProgramme& s = segments[i];
    // Counts the bytes held in the file, p_filesz, and not the size in memory, which may rightly
    // be larger where the loader fills the rest with zeros.
    if (!dedans(s.p_offset, 1, s.p_filesz, taille, fin)) {
      return au_dela(std::string(s.p_type == PT_LOAD ? "le segment chargé" : "le segment") +
                         " n° " + std::to_string(i),
                     fin, taille);
    }
  }

  // The loader reads no section, but a file whose sections run past its end was cut short all
  // the same: its tail is the section header table.
  if (entete.e_shoff == 0) return {};
  if (entete.e_shentsize != sizeof(EnTeteSection)) {
    return refus("table des sections invalide (entrées de " + std::to_string(entete.e_shentsize) +
                 " octets)");
  }
  std::uint64_t nombre = entete.e_shnum;
  if (nombre == 0) {
    // More sections than the header's field holds: the count is the first entry's size.
    EnTeteSection premiere{};
    if (!dedans(entete.e_shoff, 1, sizeof premiere, taille, fin)) {
      return au_dela("la table des sections", fin, taille);
    }
    if (!lire(fd, &premiere, sizeof premiere, entete.e_shoff)) return refus_lecture(errno);
    nombre = premiere.sh_size;
  }
  // The count may come from a section entry's size field, which a damaged file can make huge.
  // Bounding the table by the file's size first also bounds the allocation below.
  if (!dedans(entete.e_shoff, nombre, sizeof(EnTeteSection), taille, fin)) {
    return au_dela("la table des sections", fin, taille);
  }
  std::vector<EnTeteSection> sections(static_cast<std::size_t>(nombre));
  if (!lire(fd, sections.data(), sections.size() * sizeof(EnTeteSection), entete.e_shoff)) {
    return refus_lecture(errno);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const EnTeteSection& s = sections[i];
    // Such a section, .bss for instance, takes no room in the file: its size may point past the
    // end of a perfectly whole library.
    if (s.sh_type == SHT_NOBITS) continue;
    if (!dedans(s.sh_offset, 1, s.sh_size, taille, fin)) {
      return au_dela("la section n° " + std::to_string(i), fin, taille);
    }
  }
  return {};
}

#endif

}  // namespace

ExamenBibliotheque examiner_bibliotheque(const std::string& chemin) {
  int fd = -1;
  do {
    fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int erreur = errno;
    // Only a missing path counts as absent. Any other failure to open, such as a denied
    // permission, is reported as defective with the system's own message.
    if (erreur == ENOENT) return {EtatBibliotheque::absente, {}};
    return refus_systeme(erreur);
  }
  const Descripteur garde(fd);
#ifdef __APPLE__
  return {};
#else
  struct stat etat {};
  if (::fstat(fd, &etat) != 0) return refus_systeme(errno);
  // A directory also opens read-only, and only a regular file's st_size can serve as the limit for
  // the bounds checks.
  if (!S_ISREG(etat.st_mode)) return refus("ce n'est pas un fichier ordinaire");
  return examiner_elf(fd, static_cast<std::uint64_t>(etat.st_size));
#endif
}

}  // namespace capture_mac
