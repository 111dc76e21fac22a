// CoreMedia's C functions as the capture calls them, with the platform's statuses.

#include <cstring>
#include <limits>

#include "coremedia/appels.hpp"
#include "coremedia/objets.hpp"
#include "coremedia/statuts.hpp"
#include "interne/systeme.hpp"

extern "C" {
struct __CFAllocator {
  int marque;
};
}

using namespace doublure;

namespace {
__CFAllocator allocateur_malloc{1};
__CFAllocator allocateur_nul{2};
}  // namespace

// The default allocator is null on the platform too; kCFAllocatorNull as the block allocator
// leaves a caller's memory block alone when the buffer goes. Any other allocator is taken for
// the default one.
extern "C" const CFAllocatorRef kCFAllocatorDefault = nullptr;
extern "C" const CFAllocatorRef kCFAllocatorMalloc = &allocateur_malloc;
extern "C" const CFAllocatorRef kCFAllocatorNull = &allocateur_nul;

using namespace doublure::cm;

namespace {

constexpr CMBlockBufferFlags kCMBlockBufferAssureMemoryNowFlag = 1;
constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'
constexpr std::uint32_t kAudioFormatFlagIsPacked = 8;
constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 32;
constexpr CMTimeFlags kCMTimeFlags_Valid = 1;
// Beyond this a block is refused as the allocator would refuse it, without asking malloc.
constexpr std::size_t plus_grand_bloc = std::size_t{1} << 36;

// Whether the platform takes the stream description: a positive rate and, for linear PCM, one
// frame per packet, bytes per packet equal to bytes per frame, and bytes per frame that hold
// one sample of every channel (of one channel when channels come one after another): exactly
// for packed samples, at least for samples aligned in wider slots.
bool description_coherente(const AudioStreamBasicDescription& d) {
  if (!(d.mSampleRate > 0) || d.mSampleRate == std::numeric_limits<double>::infinity()) {
    return false;
  }
  if (d.mFormatID != kAudioFormatLinearPCM) return true;
  if (d.mFramesPerPacket != 1 || d.mChannelsPerFrame == 0 || d.mBitsPerChannel == 0) return false;
  if (d.mBytesPerPacket != d.mBytesPerFrame) return false;
  const std::uint32_t voies =
      (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) ? 1 : d.mChannelsPerFrame;
  if (d.mBytesPerFrame == 0 || d.mBytesPerFrame % voies != 0) return false;
  const std::uint64_t bits_par_echantillon = std::uint64_t{8} * (d.mBytesPerFrame / voies);
  if (d.mFormatFlags & kAudioFormatFlagIsPacked) return bits_par_echantillon == d.mBitsPerChannel;
  return bits_par_echantillon >= d.mBitsPerChannel;
}

}  // namespace

extern "C" {

CMTime CMTimeMake(std::int64_t valeur, std::int32_t echelle) {
  appel(Fonction::CMTimeMake);
  return CMTime{valeur, echelle, kCMTimeFlags_Valid, 0};
}

// ---- Block buffers

OSStatus CMBlockBufferCreateWithMemoryBlock(CFAllocatorRef, void* memoire,
                                            std::size_t longueur_bloc,
                                            CFAllocatorRef allocateur_bloc,
                                            const CMBlockBufferCustomBlockSource* source,
                                            std::size_t decalage, std::size_t longueur,
                                            CMBlockBufferFlags drapeaux, CMBlockBufferRef* sortie) {
  if (OSStatus s = appel(Fonction::CMBlockBufferCreateWithMemoryBlock)) {
    if (sortie) *sortie = nullptr;
    return s;
  }
  if (!sortie) return kCMBlockBufferBadPointerParameterErr;
  *sortie = nullptr;
  if (source && (source->version != 0 || (!memoire && !source->AllocateBlock)))
    return kCMBlockBufferBadCustomBlockSourceErr;
  if (longueur_bloc == 0) return kCMBlockBufferBadLengthParameterErr;
  if (decalage > longueur_bloc) return kCMBlockBufferBadOffsetParameterErr;
  if (longueur > longueur_bloc - decalage) return kCMBlockBufferBadLengthParameterErr;

  auto* b = new Bloc;
  b->longueur_bloc = longueur_bloc;
  b->decalage = decalage;
  b->longueur = longueur;
  if (source) {
    b->source =
        SourceBloc{source->version, source->AllocateBlock, source->FreeBlock, source->refCon};
    b->avec_source = true;
    b->liberation = Bloc::Liberation::source;
  } else if (allocateur_bloc == kCFAllocatorNull) {
    b->liberation = Bloc::Liberation::aucune;
  }
  if (memoire) {
    b->memoire = static_cast<std::byte*>(memoire);
  } else if (drapeaux & kCMBlockBufferAssureMemoryNowFlag) {
    OSStatus s =
        longueur_bloc > plus_grand_bloc ? kCMBlockBufferBlockAllocationFailedErr : b->assurer();
    if (s != kCMBlockBufferNoErr) {
      relacher(b);
      return s;
    }
  }
  *sortie = ref(b);
  return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferAssureBlockMemory(CMBlockBufferRef tampon) {
  if (OSStatus s = appel(Fonction::CMBlockBufferAssureBlockMemory)) return s;
  Bloc* b = bloc_de(tampon);
  if (!b) return kCMBlockBufferBadPointerParameterErr;
  if (!b->memoire && b->longueur_bloc > plus_grand_bloc)
    return kCMBlockBufferBlockAllocationFailedErr;
  return b->assurer();
}

std::size_t CMBlockBufferGetDataLength(CMBlockBufferRef tampon) {
  appel(Fonction::CMBlockBufferGetDataLength);
  Bloc* b = bloc_de(tampon);
  return b ? b->longueur : 0;
}

OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef tampon, std::size_t decalage,
                                    std::size_t longueur, void* destination) {
  if (OSStatus s = appel(Fonction::CMBlockBufferCopyDataBytes)) return s;
  Bloc* b = bloc_de(tampon);
  if (!b || !destination) return kCMBlockBufferBadPointerParameterErr;
  if (longueur == 0) return kCMBlockBufferBadLengthParameterErr;  // documented: must not be zero
  if (decalage >= b->longueur) return kCMBlockBufferBadOffsetParameterErr;
  if (longueur > b->longueur - decalage) return kCMBlockBufferBadLengthParameterErr;
  if (!b->memoire) return kCMBlockBufferUnallocatedBlockErr;
  std::memcpy(destination, b->donnees() + decalage, longueur);
  return kCMBlockBufferNoErr;
}

OSStatus CMBlockBufferReplaceDataBytes(const void* source, CMBlockBufferRef tampon,
                                       std::size_t decalage, std::size_t longueur) {
  if (OSStatus s = appel(Fonction::CMBlockBufferReplaceDataBytes)) return s;
  Bloc* b = bloc_de(tampon);
  if (!b || !source) return kCMBlockBufferBadPointerParameterErr;
  if (decalage > b->longueur) return kCMBlockBufferBadOffsetParameterErr;
  if (longueur > b->longueur - decalage) return kCMBlockBufferBadLengthParameterErr;
  if (!b->memoire) return kCMBlockBufferUnallocatedBlockErr;
  if (longueur) std::memmove(b->donnees() + decalage, source, longueur);
  return kCMBlockBufferNoErr;
}

// ---- Format descriptions

OSStatus CMAudioFormatDescriptionCreate(CFAllocatorRef,
                                        const AudioStreamBasicDescription* description,
                                        std::size_t taille_disposition,
                                        const AudioChannelLayout* disposition,
                                        std::size_t taille_cookie, const void* cookie,
                                        CFDictionaryRef, CMAudioFormatDescriptionRef* sortie) {
  if (OSStatus s = appel(Fonction::CMAudioFormatDescriptionCreate)) {
    if (sortie) *sortie = nullptr;
    return s;
  }
  if (!sortie) return kCMFormatDescriptionError_InvalidParameter;
  *sortie = nullptr;
  if (!description || (taille_disposition && !disposition) || (taille_cookie && !cookie))
    return kCMFormatDescriptionError_InvalidParameter;
  if (!description_coherente(*description)) return kCMFormatDescriptionError_InvalidParameter;
  auto* f = new Format;
  f->media = media_son;
  f->description = *description;
  const auto* d = reinterpret_cast<const std::byte*>(disposition);
  const auto* c = static_cast<const std::byte*>(cookie);
  if (taille_disposition) f->disposition.assign(d, d + taille_disposition);
  if (taille_cookie) f->cookie.assign(c, c + taille_cookie);
  // Extensions are not kept: nothing here reads them back.
  *sortie = ref(f);
  return 0;
}

const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef description) {
  appel(Fonction::CMAudioFormatDescriptionGetStreamBasicDescription);
  Format* f = format_de(description);
  return f && f->media == media_son ? &f->description : nullptr;
}

std::uint32_t CMFormatDescriptionGetMediaType(CMFormatDescriptionRef description) {
  appel(Fonction::CMFormatDescriptionGetMediaType);
  Format* f = format_de(description);
  return f ? f->media : 0;
}

// ---- Sample buffers

OSStatus CMAudioSampleBufferCreateReadyWithPacketDescriptions(
    CFAllocatorRef, CMBlockBufferRef tampon, CMFormatDescriptionRef description, CMItemCount n,
    CMTime presentation, const AudioStreamPacketDescription* paquets, CMSampleBufferRef* sortie) {
  if (OSStatus s = appel(Fonction::CMAudioSampleBufferCreateReadyWithPacketDescriptions)) {
    if (sortie) *sortie = nullptr;
    return s;
  }
  if (!sortie) return kCMSampleBufferError_RequiredParameterMissing;
  *sortie = nullptr;
  Bloc* b = bloc_de(tampon);
  Format* f = format_de(description);
  if (!b || !f) return kCMSampleBufferError_RequiredParameterMissing;
  if (f->media != media_son) return kCMSampleBufferError_InvalidMediaTypeForOperation;
  // A description that no creation call takes (made here by hand) is no audio format.
  if (!description_coherente(f->description)) return kCMSampleBufferError_InvalidMediaFormat;
  // The statuses below (no sample, data too short for the count) could not be confirmed in
  // the platform's documentation; its "required parameter missing" is the nearest it names.
  if (n <= 0) return kCMSampleBufferError_RequiredParameterMissing;
  const AudioStreamBasicDescription& d = f->description;
  const auto nombre = static_cast<std::size_t>(n);
  if (d.mBytesPerPacket > 0) {
    // Constant bit rate: the description sizes the data; channels one after another each
    // hold a whole run.
    std::size_t par_paquet = d.mBytesPerPacket;
    if ((d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) && d.mChannelsPerFrame > 1)
      par_paquet *= d.mChannelsPerFrame;
    const std::size_t trames_par_paquet = d.mFramesPerPacket ? d.mFramesPerPacket : 1;
    const std::size_t paquets_requis = (nombre + trames_par_paquet - 1) / trames_par_paquet;
    if (paquets_requis > b->longueur / par_paquet)
      return kCMSampleBufferError_RequiredParameterMissing;
  } else {
    // Variable bit rate: only packet descriptions say where each packet lies.
    if (!paquets) return kCMSampleBufferError_RequiredParameterMissing;
    for (std::size_t i = 0; i < nombre; ++i) {
      const auto& p = paquets[i];
      if (p.mStartOffset < 0 || static_cast<std::size_t>(p.mStartOffset) > b->longueur ||
          p.mDataByteSize > b->longueur - static_cast<std::size_t>(p.mStartOffset))
        return kCMSampleBufferError_RequiredParameterMissing;
    }
  }
  auto* p = new Paquet;
  retenir(b);
  retenir(f);
  p->bloc = b;
  p->format = f;
  p->echantillons = n;
  p->presentation = presentation;
  *sortie = ref(p);
  return 0;
}

CMItemCount CMSampleBufferGetNumSamples(CMSampleBufferRef paquet) {
  appel(Fonction::CMSampleBufferGetNumSamples);
  Paquet* p = paquet_de(paquet);
  return p ? p->echantillons : 0;
}

CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef paquet) {
  appel(Fonction::CMSampleBufferGetDataBuffer);
  // Read at every packet by a delivery callback.
  doublure::autoliberer_sur_file_du_client();
  Paquet* p = paquet_de(paquet);
  return p && p->bloc ? ref(p->bloc) : nullptr;
}

CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef paquet) {
  appel(Fonction::CMSampleBufferGetFormatDescription);
  Paquet* p = paquet_de(paquet);
  return p && p->format ? ref(p->format) : nullptr;
}

CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef paquet) {
  appel(Fonction::CMSampleBufferGetPresentationTimeStamp);
  Paquet* p = paquet_de(paquet);
  return p ? p->presentation : CMTime{};
}

}  // extern "C"
