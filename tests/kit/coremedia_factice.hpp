#pragma once
// In-memory CoreMedia for the tests, fuzzers and benchmarks of packet reading: a packet is a
// plain struct, and the binding's functions read it through the opaque references, which are
// casts of its address.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/format_son.hpp"
#include "capture_mac/macos/coremedia.hpp"
#include "capture_mac/macos/lecture.hpp"
#include "tests/kit/octets.hpp"

namespace capture_mac::essai {

using macos::FLOTTANT;
using macos::ModulesCoreMedia;
using macos::VOIES_SEPAREES;

struct PaquetFactice {
  CMItemCount trames = 0;
  std::vector<std::byte> octets;
  bool avec_bloc = true;
  bool avec_description_format = true;
  std::optional<AudioStreamBasicDescription> description;  // absent: no stream description
  OSStatus statut_copie = 0;
  bool copie_lance_un_entier = false;  // the copy throws something that is no std::exception

  // What the binding saw.
  int copies = 0;
  std::size_t decalage_copie = 0;
  std::size_t longueur_copie = 0;
  int lectures_format = 0;

  CMSampleBufferRef ref() { return reinterpret_cast<CMSampleBufferRef>(this); }
};

namespace detail {

inline PaquetFactice& de(const void* ref) {
  return *static_cast<PaquetFactice*>(const_cast<void*>(ref));
}
inline CMItemCount nombre(CMSampleBufferRef p) {
  return de(p).trames;
}
inline CMBlockBufferRef donnees(CMSampleBufferRef p) {
  return de(p).avec_bloc ? reinterpret_cast<CMBlockBufferRef>(p) : nullptr;
}
inline std::size_t longueur(CMBlockBufferRef b) {
  return de(b).octets.size();
}
inline OSStatus copier(CMBlockBufferRef b, std::size_t decalage, std::size_t longueur,
                       void* destination) {
  PaquetFactice& p = de(b);
  ++p.copies;
  p.decalage_copie = decalage;
  p.longueur_copie = longueur;
  if (p.copie_lance_un_entier) throw 42;
  if (decalage + longueur > p.octets.size()) return -12702;
  if (longueur > 0) std::memcpy(destination, p.octets.data() + decalage, longueur);
  return p.statut_copie;
}
inline CMFormatDescriptionRef format(CMSampleBufferRef p) {
  ++de(p).lectures_format;
  return de(p).avec_description_format ? reinterpret_cast<CMFormatDescriptionRef>(p) : nullptr;
}
inline const AudioStreamBasicDescription* flux(CMAudioFormatDescriptionRef f) {
  PaquetFactice& p = de(f);
  return p.description ? &*p.description : nullptr;
}

}  // namespace detail

inline const ModulesCoreMedia& liaison() {
  static const ModulesCoreMedia m = [] {
    ModulesCoreMedia r;
    r.CMSampleBufferGetNumSamples = &detail::nombre;
    r.CMSampleBufferGetDataBuffer = &detail::donnees;
    r.CMBlockBufferGetDataLength = &detail::longueur;
    r.CMBlockBufferCopyDataBytes = &detail::copier;
    r.CMSampleBufferGetFormatDescription = &detail::format;
    r.CMAudioFormatDescriptionGetStreamBasicDescription = &detail::flux;
    return r;
  }();
  return m;
}

inline constexpr std::uint32_t LPCM = 0x6C70636D;  // 'lpcm'

inline AudioStreamBasicDescription description(double taux, std::uint32_t canaux,
                                               std::uint32_t bits, std::uint32_t drapeaux) {
  AudioStreamBasicDescription d{};
  d.mSampleRate = taux;
  d.mFormatID = LPCM;
  d.mFormatFlags = drapeaux;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = canaux;
  d.mBitsPerChannel = bits;
  const bool separees = (drapeaux & VOIES_SEPAREES) != 0;
  d.mBytesPerFrame = bits / 8 * (separees ? 1 : canaux);
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

template <class T>
PaquetFactice paquet(const AudioStreamBasicDescription& d, CMItemCount trames,
                     const std::vector<T>& valeurs) {
  PaquetFactice p;
  p.trames = trames;
  p.octets = octets_le(valeurs);
  p.description = d;
  return p;
}

// One stream's packets read as the output object reads them, through `modules`.
class LecteurFactice {
 public:
  explicit LecteurFactice(const ModulesCoreMedia* modules = &liaison()) : modules_(modules) {}
  void operator()(Noyau& noyau, PaquetFactice& p) {
    macos::lire_paquet(modules_, p.ref(), noyau, lecture_);
  }
  // The next packet is a new stream's first.
  void nouveau_flux() { lecture_ = macos::LectureFlux{}; }
  // As if the stream's first packet had given `format`.
  void format_lu(const FormatSon& format) { lecture_ = macos::LectureFlux{true, format}; }
  void lire_avec(const ModulesCoreMedia* modules) { modules_ = modules; }

 private:
  const ModulesCoreMedia* modules_;
  macos::LectureFlux lecture_{};
};

}  // namespace capture_mac::essai
