/*
 * Captures call stacks as raw return addresses and turns them, along with exception names and
 * messages, into text for diagnostics. Taking a stack only stores addresses; symbol lookup and
 * demangling wait until the stack is written. The functions for the current exception rethrow it
 * to learn its type, so they must run inside a catch block: with no exception being handled, the
 * bare throw ends the process.
 */
#include "erreurs.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <typeinfo>

namespace capture_mac {
namespace {

std::string demeler(const char* nom) {
  int statut = 0;
  // The demangler allocates its result with malloc, hence the free deleter. A name that it
  // rejects, such as a plain C symbol, comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> clair(
      abi::__cxa_demangle(nom, nullptr, nullptr, &statut), &std::free);
  return statut == 0 && clair ? std::string(clair.get()) : std::string(nom);
}

}  // namespace

Pile Pile::ici(int a_sauter) {
  Pile p;
  void* cadres[64];
  int n = ::backtrace(cadres, 64);
  // With a_sauter at 1, entries 0 and 1 are dropped; a stack no deeper than that gives an empty
  // list.
  int debut = 1 + a_sauter;  // this function itself is never of interest
  for (int i = debut; i < n; ++i) p.adresses_.push_back(cadres[i]);
  return p;
}

void Pile::ecrire(std::ostream& sortie) const {
  for (std::size_t i = 0; i < adresses_.size(); ++i) {
    void* adresse = adresses_[i];
    sortie << "  #" << i << ' ' << adresse;
    Dl_info info{};
    if (::dladdr(adresse, &info) != 0) {
      if (info.dli_sname) {
        sortie << ' ' << demeler(info.dli_sname);
      } else if (info.dli_fbase) {
        // With no symbol known, the offset from the module's load base still locates the code,
        // whatever address the module was loaded at.
        sortie << " +0x" << std::hex
               << (reinterpret_cast<std::uintptr_t>(adresse) -
                   reinterpret_cast<std::uintptr_t>(info.dli_fbase))
               << std::dec;
      }
      if (info.dli_fname) sortie << " (" << info.dli_fname << ')';
    }
    sortie << '\n';
  }
}

Erreur::Erreur(const std::string& message) : std::runtime_error(message), pile_(Pile::ici(1)) {}

std::string nom_genre(const std::exception& e) {
  if (auto* notre = dynamic_cast<const Erreur*>(&e)) return notre->genre();
  return demeler(typeid(e).name());
}

std::string decrire(const std::exception& e) {
  return nom_genre(e) + "(\"" + e.what() + "\")";
}

std::string decrire_courante() {
  try {
    throw;
  } catch (const std::exception& e) {
    return decrire(e);
  } catch (...) {
    return "exception inconnue";
  }
}

void ecrire_trace_courante(std::ostream& sortie) {
  std::ostringstream texte;
  try {
    throw;
  } catch (const Erreur& e) {
    texte << "Trace (la plus récente en premier) :\n";
    e.pile().ecrire(texte);
    texte << decrire(e) << '\n';
  } catch (const std::exception& e) {
    texte << "Trace où l'erreur a été attrapée (la plus récente en premier) :\n";
    Pile::ici(1).ecrire(texte);
    texte << decrire(e) << '\n';
  } catch (...) {
    texte << "Trace où l'erreur a été attrapée (la plus récente en premier) :\n";
    Pile::ici(1).ecrire(texte);
    texte << "exception inconnue\n";
  }
  // One write, so that lines from other threads do not cut into the trace.
  sortie << texte.str() << std::flush;
}

}  // namespace capture_mac
