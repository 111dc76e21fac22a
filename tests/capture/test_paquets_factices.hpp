#pragma once
// In-memory CoreMedia for packet tests: a packet is a plain struct, and the binding's functions
// read it through the opaque references, which are casts of its address.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "capture_mac/coremedia.hpp"
#include "capture_mac/format_son.hpp"

namespace capture_mac::essai {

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

// Values written as little-endian bytes, whatever the host's byte order.
template <class T>
std::vector<std::byte> octets_le(const std::vector<T>& valeurs) {
  using U = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                               std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
  std::vector<std::byte> sortie;
  sortie.reserve(valeurs.size() * sizeof(T));
  for (const T& v : valeurs) {
    U u;
    std::memcpy(&u, &v, sizeof u);
    for (std::size_t i = 0; i < sizeof u; ++i) {
      sortie.push_back(static_cast<std::byte>(u & 0xFF));
      u = static_cast<U>(u >> 8);
    }
  }
  return sortie;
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

}  // namespace capture_mac::essai
