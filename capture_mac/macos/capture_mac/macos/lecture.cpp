/*
 * Turns one CoreMedia audio packet into a call of the recorder's reception. The frame count and
 * block buffer are taken first, then the stream format if none is held yet, and last a small
 * callback source through which reception pulls the bytes itself. CoreMedia is reached through a
 * table of function pointers, each checked before use, so an absent one becomes an ordinary
 * exception. The two noexcept functions end such failures here: a format that cannot be read is
 * replaced by a guess, and any other failure is counted against the packet.
 */
#include "capture_mac/macos/lecture.hpp"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "capture_mac/arithmetique.hpp"
#include "capture_mac/erreurs.hpp"

namespace capture_mac::macos {

namespace {

// Infers the channel count from the size of the data, taking 4 bytes per sample: 3840 bytes for
// 480 frames give 3840 / (4 * 480) = 2 channels. Without a positive frame count there is nothing
// to divide by, and it stays at 1.
FormatSon format_de_secours(std::int64_t n, std::size_t longueur, double taux_demande) {
  FormatSon f;
  f.taux = taux_demande;
  f.canaux = 1;
  if (n > 0) {
    const double voies =
        plus_proche_entier(static_cast<double>(longueur) / (4.0 * static_cast<double>(n)));
    // Fewer bytes than half a sample per frame would round to 0 channels, hence the floor of 1.
    f.canaux = std::max<std::int64_t>(1, static_cast<std::int64_t>(voies));
  }
  f.bits = 32;
  f.flottant = true;
  f.entrelace = false;
  return f;
}

}  // namespace

void _fonction_absente(const char* nom) {
  throw ErreurExecution(std::string("la liaison CoreMedia n'a pas la fonction ") + nom);
}

namespace {

[[noreturn]] void echec_copie(OSStatus statut) {
  throw ErreurExecution("CMBlockBufferCopyDataBytes : " + std::to_string(statut));
}

void copier_dans(const ModulesCoreMedia& modules, CMBlockBufferRef donnees, std::size_t longueur,
                 void* destination) {
  const auto copier = _fonction(modules.CMBlockBufferCopyDataBytes, "CMBlockBufferCopyDataBytes");
  const OSStatus statut = copier(donnees, 0, longueur, destination);
  if (statut != 0) echec_copie(statut);
}

}  // namespace

// The vector has its full size before the copy, as CoreMedia writes straight into it; if the copy
// fails, the exception frees it.
std::vector<std::byte> _copier(const ModulesCoreMedia& modules, CMBlockBufferRef donnees,
                               std::size_t longueur) {
  std::vector<std::byte> destination(longueur);
  copier_dans(modules, donnees, longueur, destination.data());
  return destination;
}

ChampsDescription _champs(const AudioStreamBasicDescription* description) {
  if (!description) {
    throw ErreurExecution("le format du paquet n'a pas de description de flux audio");
  }
  ChampsDescription champs;
  champs.mSampleRate = description->mSampleRate;
  champs.mFormatID = description->mFormatID;
  champs.mFormatFlags = description->mFormatFlags;
  champs.mBytesPerPacket = description->mBytesPerPacket;
  champs.mFramesPerPacket = description->mFramesPerPacket;
  champs.mBytesPerFrame = description->mBytesPerFrame;
  champs.mChannelsPerFrame = description->mChannelsPerFrame;
  champs.mBitsPerChannel = description->mBitsPerChannel;
  return champs;
}

// Missing functions, a packet without a format and a format without a stream description all throw
// inside the try, and so all end in the fallback after it.
FormatSon _format(const ModulesCoreMedia& modules, CMSampleBufferRef paquet, std::int64_t n,
                  std::size_t longueur, double taux_demande) noexcept {
  try {
    const auto description_format =
        _fonction(modules.CMSampleBufferGetFormatDescription, "CMSampleBufferGetFormatDescription");
    const auto description_flux =
        _fonction(modules.CMAudioFormatDescriptionGetStreamBasicDescription,
                  "CMAudioFormatDescriptionGetStreamBasicDescription");
    const CMFormatDescriptionRef format = description_format(paquet);
    if (!format) throw ErreurExecution("le paquet audio n'a pas de description de format");
    const ChampsDescription champs = _champs(description_flux(format));

    const std::uint32_t drapeaux = champs.mFormatFlags;
    FormatSon f;
    f.taux = champs.mSampleRate;
    // A description may leave these fields at 0; one channel and 32 bits then stand in, so neither
    // is ever 0 in the result.
    f.canaux = champs.mChannelsPerFrame == 0 ? 1 : champs.mChannelsPerFrame;
    f.bits = champs.mBitsPerChannel == 0 ? 32 : champs.mBitsPerChannel;
    f.flottant = (drapeaux & FLOTTANT) != 0;
    // The flag marks separate channels, so its absence means interleaved: flags of 33 (1 + 32)
    // give floating point, not interleaved, and flags of 1 give floating point, interleaved.
    f.entrelace = (drapeaux & VOIES_SEPAREES) == 0;
    return f;
  } catch (...) {
    // Written whatever the recorder has already reported: a stream taken on a guessed format
    // must leave a trace of why.
    try {
      ecrire_trace_courante(std::cerr);
    } catch (...) {
      // Nothing more can be said if standard error cannot take it.
    }
  }
  return format_de_secours(n, longueur, taux_demande);
}

namespace {

// The bytes of a packet's block buffer, copied out by CoreMedia when reception asks.
struct SourceCoreMedia {
  decltype(ModulesCoreMedia::CMBlockBufferCopyDataBytes) copier;
  CMBlockBufferRef donnees;
};

// `source` must point to a SourceCoreMedia. The copy starts at offset 0 and takes the size that
// reception passes; a non-zero status throws through reception back to lire_paquet.
void copier_source(const void* source, std::size_t taille, void* destination) {
  const auto& s = *static_cast<const SourceCoreMedia*>(source);
  const OSStatus statut = s.copier(s.donnees, 0, taille, destination);
  if (statut != 0) echec_copie(statut);
}

}  // namespace

void lire_paquet(const ModulesCoreMedia* modules, CMSampleBufferRef paquet, Noyau& noyau,
                 LectureFlux& lecture) noexcept {
  try {
    if (!modules) throw ErreurExecution("aucune liaison CoreMedia pour lire le paquet audio");
    const ModulesCoreMedia& cm = *modules;
    const std::int64_t n =
        _fonction(cm.CMSampleBufferGetNumSamples, "CMSampleBufferGetNumSamples")(paquet);
    const CMBlockBufferRef donnees =
        _fonction(cm.CMSampleBufferGetDataBuffer, "CMSampleBufferGetDataBuffer")(paquet);
    // Leaving before the format is read keeps an empty packet from settling the stream's format or
    // counting as a failure.
    if (n <= 0 || !donnees) return;
    const std::size_t longueur =
        _fonction(cm.CMBlockBufferGetDataLength, "CMBlockBufferGetDataLength")(donnees);
    // Read from the stream's first packet whose bytes reception takes, and held for the stream
    // from then on.
    const bool a_lire = !lecture.format_lu;
    if (a_lire) lecture.format = _format(cm, paquet, n, longueur, noyau.taux);
    // Lives on this stack frame and borrows the packet's buffer, so it is good only until the call
    // to reception returns.
    const SourceCoreMedia source{
        _fonction(cm.CMBlockBufferCopyDataBytes, "CMBlockBufferCopyDataBytes"), donnees};
    const bool tenu =
        noyau.recevoir(OctetsPaquet(longueur, &copier_source, &source), n, lecture.format);
    // When reception does not take the packet, the flag stays false and the next packet's format
    // overwrites this one.
    if (a_lire && tenu) lecture.format_lu = true;
  } catch (...) {
    noyau._paquet_rate();
  }
}

}  // namespace capture_mac::macos
