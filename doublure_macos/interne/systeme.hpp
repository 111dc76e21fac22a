#pragma once
// What the system half of the stand-in (CoreMedia, dispatch, CoreGraphics, sysctl) offers the
// other half of the library: packets made to order, the permission answer, and the
// CoreFoundation reference counting of Objective-C objects.
// Packets made here are not counted as CoreMedia calls and no scripted failure touches them.

#include <atomic>
#include <cstddef>

#include "types_plateforme.hpp"

extern "C" {
struct dispatch_queue_s;
}

namespace doublure {

enum class TypeEchantillon { f32, f64, i16, i32 };
struct FormatLivre {
  double taux;
  int canaux;
  bool entrelace;
  TypeEchantillon type;
};

// A new audio sample buffer (+1, release with CFRelease) of `trames` frames, made from
// `echantillons`: trames*canaux floats, interleaved, converted to the format's sample type
// and layout, little-endian, with the matching AudioStreamBasicDescription (mFormatID 'lpcm',
// flags 1 for float types, 4 (signed integer) for integer types, 8 packed, 32 when not
// interleaved, bits per channel, bytes per frame: per channel when not interleaved; frames per
// packet 1, bytes per packet = bytes per frame).
// Integers: the sample times 32768 (16 bits) or 2147483648 (32 bits), rounded to nearest with
// halves to even, clamped to the type's range; NaN gives 0.
// 0 frames: a packet of 0 samples over an empty block buffer. Null when canaux < 1,
// trames < 0, or samples are missing.
CMSampleBufferRef creer_paquet_audio(const FormatLivre& format, const float* echantillons,
                                     long trames);

// A new sample buffer (+1) that holds no audio, as a screen frame does: one sample, no data
// buffer, a video format description (CMAudioFormatDescriptionGetStreamBasicDescription gives
// null for it).
CMSampleBufferRef creer_paquet_image();

// A new sample buffer (+1) exactly as told, checking nothing: `trames` samples over a copy of
// the `longueur` bytes, with a format description holding `description`, or none when
// `description` is null. For packets that no well-formed stream sends.
CMSampleBufferRef creer_paquet_brut(const AudioStreamBasicDescription* description,
                                    const void* octets, std::size_t longueur, long trames);

// A serial queue (+1, dispatch_release), as dispatch_queue_create makes it but whatever
// doublure_dispatch_refuser_files says, and with a pool around each work item: for queues
// that the platform makes for itself. Null only when no thread can be started.
dispatch_queue_s* creer_file(const char* nom);
// Called by the platform's functions that a client's callback calls. The platform's calls are
// free to autorelease, and on a queue made by dispatch_queue_create no pool is in place but
// the client's: there, this autoreleases an object of the stand-in's, so that a callback that
// pushes no pool of its own is counted (DOUBLURE_SANS_BASSIN) as it would leak on macOS.
// Elsewhere it does nothing.
void autoliberer_sur_file_du_client();
// A queue that the platform keeps for the process from now on (a notification port's): out of
// the live-object count and of the threads that doublure_files_attendre_fin waits for.
void file_du_systeme(dispatch_queue_s* file);

// The main thread's run loop over the main queue: runs the work posted there as it comes (as
// doublure_file_principale_vider does, each item in a pool of its own), sleeping in between,
// until `arret` is set and reveiller_file_principale called.
void servir_file_principale(const std::atomic<bool>& arret);
void reveiller_file_principale();

bool autorisation_donnee();  // what CGPreflightScreenCaptureAccess answers now (not counted)

// CFRelease without counting it as a call (for the stand-in's own releases).
void liberer_cf(CFTypeRef objet);

// CFRetain, CFRelease and CFGetRetainCount of an object that is not CoreMedia's (an
// Objective-C object, which the platform bridges) go to these, once the runtime sets them.
void brancher_cf_objc(CFTypeRef (*retenir)(CFTypeRef), void (*relacher)(CFTypeRef),
                      long (*compter)(CFTypeRef));

}  // namespace doublure
