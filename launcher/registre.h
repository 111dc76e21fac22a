#ifndef QUORVEL_REGISTRE_H
#define QUORVEL_REGISTRE_H
/*
 * The process's component registry, as components see it.
 *
 * Every component of the process is found here by name. A name that has an entry gets that
 * entry, and nothing is searched or loaded for it; any other name is loaded from one file,
 * lib<name>.dylib on Apple systems and lib<name>.so elsewhere, in the components' folder:
 *   - beside the launcher's executable, or beside liblanceur (.dylib, .so) when another program
 *     loaded the launcher's unit, symbolic links resolved: a link to the launcher finds the
 *     components beside the launcher's real file;
 *   - on Apple systems, when that file lies in an application bundle's X.app/Contents/MacOS/,
 *     in X.app/Contents/Frameworks/ instead, and only there.
 * After loading the library, the registry runs the component's start-up, which the component
 * defines with QUORVEL_DEMARRAGE under its own name and which gives its entry its operations:
 *
 *     QUORVEL_DEMARRAGE(copilote, entree) {
 *       quorvel_definir(entree, "main", &principal);
 *     }
 *
 * A library that defines no start-up is loaded and entered with no operations (a library that
 * knows nothing of the registry). Its static constructors run inside the system's loader, which
 * no exception may cross: a component does its start-up work in QUORVEL_DEMARRAGE, never in a
 * static constructor.
 *
 * An entry may also have no library: quorvel_enregistrer makes such an entry, with no
 * operations until someone defines some. The launcher enters one under "av" that way.
 *
 * The functions live in the launcher (its executable exports them, and liblanceur makes
 * itself visible to the libraries it loads): a component leaves them undefined (on Apple
 * systems, linked with -U for each of the functions declared QUORVEL_API here, which
 * launcher/CMakeLists.txt reads from this header, and for nothing else) and the loader binds
 * them when it loads the component. Components are loaded local to themselves, so two
 * components may carry the same symbols without clashing.
 *
 * Entries are never freed: a pointer to one, and the texts it gives, stay valid for the life
 * of the process. Every function may be called from any thread. A request for a name whose
 * library another thread is loading waits until that load ends; the loading thread itself
 * (the component's start-up) gets the entry at once, before its operations are all there.
 *
 * Failures are C++ exceptions, as the registry is written for C++ components built with the
 * same toolchain: a library that cannot be loaded raises std::runtime_error, and nothing of it
 * stays (a later request tries again). Its text is one line naming the library's path, which
 * says to put the library there when there is none, or why the file there is refused before
 * the loader maps it (not a whole library of the process's kind: a truncated copy, say);
 * otherwise it is the loader's text.
 *
 * An exception out of a component's start-up reaches whoever asked for the component,
 * unchanged. A component whose start-up failed stays loaded, since what its start-up did
 * (operations, threads, callbacks) may point into it, and its start-up never runs again, as it
 * may have done part of its work: every later request for that name, and every request that
 * was waiting for it, raises the same exception again, and quorvel_trouver and
 * quorvel_enregistrer give NULL for it.
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUORVEL_API __attribute__((visibility("default")))

typedef struct QuorvelComposant QuorvelComposant;

/* An operation of a component: takes no arguments; what it returns is the component's affair. */
typedef int (*QuorvelOperation)(void);

/* A component's start-up, given the component's entry. */
typedef void (*QuorvelDemarrage)(QuorvelComposant* composant);

/* Defines the start-up of the component `nom` (its name as requested, spelled as an identifier),
 * as a function taking the entry under the name `composant`; the body follows the macro. The
 * registry finds it as quorvel_demarrage_<nom> in the component's library. Used at namespace
 * scope, outside any unnamed namespace. */
#ifdef __cplusplus
#define QUORVEL_LIEN_C extern "C"
#else
#define QUORVEL_LIEN_C
#endif
#define QUORVEL_DEMARRAGE(nom, composant) \
  QUORVEL_LIEN_C QUORVEL_API void quorvel_demarrage_##nom(QuorvelComposant* composant)

/* The component named `nom`: its entry when there is one, else lib<nom>.dylib or lib<nom>.so
 * loaded now from the components' folder, entered under `nom` and started. Raises
 * std::runtime_error when the library cannot be loaded (see above), whatever the
 * component's start-up raised (now or when it failed earlier), and std::invalid_argument for an
 * empty name or one holding '/'. */
QUORVEL_API QuorvelComposant* quorvel_composant(const char* nom);

/* The entry named `nom`, or NULL when there is none or its start-up failed; never loads
 * anything. */
QUORVEL_API QuorvelComposant* quorvel_trouver(const char* nom);

/* Makes an entry named `nom` with no library and no operations, and enters it only if the
 * registry has no entry of that name; otherwise the new entry is dropped and the existing one
 * stays. Returns the entry that the registry holds under `nom` afterwards, or NULL when that is a
 * component whose start-up failed. */
QUORVEL_API QuorvelComposant* quorvel_enregistrer(const char* nom);

/* Gives `composant` the operation `nom`, replacing any of that name. Raises
 * std::invalid_argument for an empty name. */
QUORVEL_API void quorvel_definir(QuorvelComposant* composant, const char* nom,
                                 QuorvelOperation operation);

/* The operation `nom` of `composant`, or NULL when it has none of that name. */
QUORVEL_API QuorvelOperation quorvel_operation(const QuorvelComposant* composant, const char* nom);

/* Calls the operation `nom` of `composant` and returns its result; raises std::runtime_error
 * when the component has no such operation. */
QUORVEL_API int quorvel_appeler(const QuorvelComposant* composant, const char* nom);

/* The name under which `composant` is entered. */
QUORVEL_API const char* quorvel_nom(const QuorvelComposant* composant);

/* How many operations `composant` offers. */
QUORVEL_API size_t quorvel_nombre_operations(const QuorvelComposant* composant);

/* The path of the library behind `composant`, or NULL for an entry that has none. */
QUORVEL_API const char* quorvel_bibliotheque(const QuorvelComposant* composant);

#ifdef __cplusplus
}
#endif

#endif
