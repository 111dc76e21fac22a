#pragma once
// Whether a library file is whole, checked before it is handed to the dynamic loader. Linux's
// loader maps every segment that the file's headers declare, past the end of a truncated file
// too, and the process then dies of SIGBUS inside it, with no message; a file checked here
// first is refused with a reason instead. On Apple systems the loader refuses such a file
// itself, and only the file's absence is told apart.
//
// The file is checked by its path, then loaded by the same path: loading the descriptor that
// was checked would make the loader know the library by the descriptor's name, for the
// library's own $ORIGIN, for dladdr (by which capture finds the stand-in beside itself) and for
// a later load under that name. The check is for a file left incomplete or damaged (an
// interrupted copy, a full disk), not against whoever may write the folder, who could put any
// code there.
//
// Shared by the launcher's registry and the component's loader (capture_mac/bibliotheque.hpp).

#include <string>

namespace capture_mac {

enum class EtatBibliotheque {
  entiere,     // nothing found wrong: the loader may map it
  absente,     // no file at that path
  defectueuse  // there, but it cannot be loaded whole
};

struct ExamenBibliotheque {
  EtatBibliotheque etat = EtatBibliotheque::entiere;
  // Why a damaged file is refused, in French, for messages; empty otherwise.
  std::string raison;
};

// Reads the file at `chemin` (a path, not a name that the loader searches for): on ELF systems,
// its identification against the process's class, byte order and machine, and that its
// program headers, every segment, its section headers and every section with bytes in the file
// lie within the file's size.
ExamenBibliotheque examiner_bibliotheque(const std::string& chemin);

}  // namespace capture_mac
