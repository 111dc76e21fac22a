#pragma once
// CoreMedia's objects in the stand-in: block buffers, format descriptions and sample buffers,
// reference counted as CoreFoundation objects. Creation and reading go through the exported
// C functions; the packet helpers build them directly, so that neither counts as a call.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "interne/systeme.hpp"

namespace doublure::cm {

struct ObjetCF;

// What kind an object is, and how it goes at its last release.
struct Genre {
  const char* nom;
  void (*detruire)(ObjetCF*);
};

extern const Genre genre_bloc;
extern const Genre genre_format;
extern const Genre genre_paquet;

// Common head of our CoreFoundation objects. `genre` comes first, where an Objective-C object
// keeps its class, so that CFRetain and CFRelease can tell our objects from the runtime's.
struct ObjetCF {
  const Genre* genre;
  std::atomic<long> references{1};
  explicit ObjetCF(const Genre* g);
  ObjetCF(const ObjetCF&) = delete;
  ObjetCF& operator=(const ObjetCF&) = delete;
};

// The object behind `ref` when it is one of ours of kind `g`, null otherwise.
ObjetCF* objet_de(const void* ref, const Genre& g);
bool est_a_nous(const void* ref);
void retenir(ObjetCF* o);
void relacher(ObjetCF* o);

struct SourceBloc {  // a block source given by the caller, copied
  std::uint32_t version;
  void* (*allouer)(void* refcon, std::size_t taille);
  void (*liberer)(void* refcon, void* bloc, std::size_t taille);
  void* refcon;
};

struct Bloc : ObjetCF {
  enum class Liberation { aucune, c, source };
  std::byte* memoire = nullptr;  // null until the memory is assured
  std::size_t longueur_bloc = 0;
  std::size_t decalage = 0;
  std::size_t longueur = 0;  // bytes of data, from `decalage`
  Liberation liberation = Liberation::c;
  SourceBloc source{};
  bool avec_source = false;
  Bloc();
  ~Bloc();
  std::byte* donnees() const { return memoire + decalage; }
  // Allocates the block if it is not yet there; a CoreMedia status.
  OSStatus assurer();
};

constexpr std::uint32_t media_son = 0x736F756E;    // 'soun'
constexpr std::uint32_t media_video = 0x76696465;  // 'vide'

struct Format : ObjetCF {
  std::uint32_t media = media_son;
  AudioStreamBasicDescription description{};
  std::vector<std::byte> disposition;  // channel layout, kept as given
  std::vector<std::byte> cookie;
  Format();
  ~Format();
};

struct Paquet : ObjetCF {
  Bloc* bloc = nullptr;      // retained, or null (a screen frame)
  Format* format = nullptr;  // retained, or null
  CMItemCount echantillons = 0;
  CMTime presentation{};
  Paquet();
  ~Paquet();
};

inline CMBlockBufferRef ref(Bloc* b) {
  return reinterpret_cast<CMBlockBufferRef>(b);
}
inline CMFormatDescriptionRef ref(Format* f) {
  return reinterpret_cast<CMFormatDescriptionRef>(f);
}
inline CMSampleBufferRef ref(Paquet* p) {
  return reinterpret_cast<CMSampleBufferRef>(p);
}
inline Bloc* bloc_de(const void* r) {
  return static_cast<Bloc*>(objet_de(r, genre_bloc));
}
inline Format* format_de(const void* r) {
  return static_cast<Format*>(objet_de(r, genre_format));
}
inline Paquet* paquet_de(const void* r) {
  return static_cast<Paquet*>(objet_de(r, genre_paquet));
}

}  // namespace doublure::cm
