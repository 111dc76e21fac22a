#pragma once
// What the system half of the stand-in (CoreMedia, dispatch, CoreGraphics, sysctl) offers the
// other half of the library: packets made to order, and the permission answer.

#include "../../capture_mac/coremedia.hpp"

namespace doublure {

enum class TypeEchantillon { f32, f64, i16, i32 };
struct FormatLivre { double taux; int canaux; bool entrelace; TypeEchantillon type; };

// A new audio sample buffer (+1, release with CFRelease) of `trames` frames, made from
// `echantillons`: trames*canaux floats, interleaved, converted to the format's sample type
// and layout, little-endian, with the matching AudioStreamBasicDescription (mFormatID 'lpcm',
// flags 1 for float types, 8 packed, 32 when not interleaved, bits per channel, bytes per
// frame: per channel when not interleaved). Null when the packet cannot be made.
CMSampleBufferRef creer_paquet_audio(const FormatLivre& format, const float* echantillons, long trames);

// A new sample buffer (+1) that holds no audio, as a screen frame does.
CMSampleBufferRef creer_paquet_image();

bool autorisation_donnee();   // what CGPreflightScreenCaptureAccess answers now

}  // namespace doublure
