#include "coremedia/objets.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "coremedia/appels.hpp"
#include "coremedia/statuts.hpp"
#include "interne/compteurs.hpp"

namespace doublure::cm {
namespace {

template <class T>
void detruire(ObjetCF* o) {
  delete static_cast<T*>(o);
}

[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "doublure : %s\n", message);
  std::abort();
}

std::atomic<CFTypeRef (*)(CFTypeRef)> retenir_objc{nullptr};
std::atomic<void (*)(CFTypeRef)> relacher_objc{nullptr};
std::atomic<long (*)(CFTypeRef)> compter_objc{nullptr};

}  // namespace

const Genre genre_bloc{"CMBlockBuffer", &detruire<Bloc>};
const Genre genre_format{"CMFormatDescription", &detruire<Format>};
const Genre genre_paquet{"CMSampleBuffer", &detruire<Paquet>};

ObjetCF::ObjetCF(const Genre* g) : genre(g) {}

bool est_a_nous(const void* ref) {
  if (!ref) return false;
  const Genre* g = static_cast<const ObjetCF*>(ref)->genre;
  return g == &genre_bloc || g == &genre_format || g == &genre_paquet;
}

ObjetCF* objet_de(const void* ref, const Genre& g) {
  if (!ref) return nullptr;
  auto* o = static_cast<ObjetCF*>(const_cast<void*>(ref));
  return o->genre == &g ? o : nullptr;
}

void retenir(ObjetCF* o) {
  o->references.fetch_add(1, std::memory_order_relaxed);
}

void relacher(ObjetCF* o) {
  if (o->references.fetch_sub(1, std::memory_order_acq_rel) == 1) o->genre->detruire(o);
}

// The live counter follows the most derived object: born once fully built, dead once gone.
Bloc::Bloc() : ObjetCF(&genre_bloc) {
  naissance(genre_bloc.nom);
}

Bloc::~Bloc() {
  if (memoire) {
    if (liberation == Liberation::c)
      std::free(memoire);
    else if (liberation == Liberation::source && source.liberer)
      source.liberer(source.refcon, memoire, longueur_bloc);
  }
  deces(genre_bloc.nom);
}

OSStatus Bloc::assurer() {
  if (memoire) return kCMBlockBufferNoErr;
  void* m = nullptr;
  if (avec_source) {
    m = source.allouer(source.refcon, longueur_bloc);
    liberation = Liberation::source;
  } else if (liberation == Liberation::c) {
    m = std::malloc(longueur_bloc);
  }
  if (!m) return kCMBlockBufferBlockAllocationFailedErr;
  memoire = static_cast<std::byte*>(m);
  return kCMBlockBufferNoErr;
}

Format::Format() : ObjetCF(&genre_format) {
  naissance(genre_format.nom);
}

Format::~Format() {
  deces(genre_format.nom);
}

Paquet::Paquet() : ObjetCF(&genre_paquet) {
  naissance(genre_paquet.nom);
}

Paquet::~Paquet() {
  if (bloc) relacher(bloc);
  if (format) relacher(format);
  deces(genre_paquet.nom);
}

}  // namespace doublure::cm

namespace doublure {

void brancher_cf_objc(CFTypeRef (*retenir)(CFTypeRef), void (*relacher)(CFTypeRef),
                      long (*compter)(CFTypeRef)) {
  cm::retenir_objc.store(retenir);
  cm::relacher_objc.store(relacher);
  cm::compter_objc.store(compter);
}

void liberer_cf(CFTypeRef objet) {
  if (!objet) return;
  if (cm::est_a_nous(objet)) {
    cm::relacher(static_cast<cm::ObjetCF*>(const_cast<void*>(objet)));
  } else if (auto f = cm::relacher_objc.load()) {
    f(objet);
  } else {
    cm::fatal("CFRelease sur un objet inconnu");
  }
}

}  // namespace doublure

using namespace doublure;
using namespace doublure::cm;

extern "C" {

CFTypeRef CFRetain(CFTypeRef objet) {
  appel(Fonction::CFRetain);
  if (!objet) fatal("CFRetain sur un objet nul");
  if (est_a_nous(objet)) {
    retenir(static_cast<ObjetCF*>(const_cast<void*>(objet)));
    return objet;
  }
  if (auto f = retenir_objc.load()) return f(objet);
  fatal("CFRetain sur un objet inconnu");
}

void CFRelease(CFTypeRef objet) {
  appel(Fonction::CFRelease);
  if (!objet) fatal("CFRelease sur un objet nul");
  doublure::liberer_cf(objet);
}

long CFGetRetainCount(CFTypeRef objet) {
  appel(Fonction::CFGetRetainCount);
  if (!objet) fatal("CFGetRetainCount sur un objet nul");
  if (est_a_nous(objet)) return static_cast<const ObjetCF*>(objet)->references.load();
  if (auto f = compter_objc.load()) return f(objet);
  fatal("CFGetRetainCount sur un objet inconnu");
}

}  // extern "C"
