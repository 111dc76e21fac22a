// Packets made to order for the stream's delivery and for tests, built directly so that they
// are neither counted as calls nor touched by scripted failures.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "coremedia/objets.hpp"
#include "interne/systeme.hpp"

namespace doublure {
namespace {

using cm::Bloc;
using cm::Format;
using cm::Paquet;

constexpr std::uint32_t lpcm = 0x6C70636D;  // 'lpcm'

int octets_par_echantillon(TypeEchantillon t) {
  switch (t) {
    case TypeEchantillon::f32:
      return 4;
    case TypeEchantillon::f64:
      return 8;
    case TypeEchantillon::i16:
      return 2;
    case TypeEchantillon::i32:
      return 4;
  }
  return 0;
}

template <class Entier>
Entier en_entier(float x, double echelle) {
  if (std::isnan(x)) return 0;
  const double v = std::nearbyint(static_cast<double>(x) * echelle);
  constexpr double bas = std::numeric_limits<Entier>::min();
  constexpr double haut = std::numeric_limits<Entier>::max();
  if (v <= bas) return std::numeric_limits<Entier>::min();
  if (v >= haut) return std::numeric_limits<Entier>::max();
  return static_cast<Entier>(v);
}

// Little-endian whatever the host.
void ecrire(std::byte* o, std::uint64_t bits, int taille) {
  for (int i = 0; i < taille; ++i) o[i] = static_cast<std::byte>((bits >> (8 * i)) & 0xFF);
}

void ecrire_echantillon(std::byte* o, float x, TypeEchantillon t) {
  switch (t) {
    case TypeEchantillon::f32:
      ecrire(o, std::bit_cast<std::uint32_t>(x), 4);
      break;
    case TypeEchantillon::f64:
      ecrire(o, std::bit_cast<std::uint64_t>(static_cast<double>(x)), 8);
      break;
    case TypeEchantillon::i16:
      ecrire(o, static_cast<std::uint16_t>(en_entier<std::int16_t>(x, 32768.0)), 2);
      break;
    case TypeEchantillon::i32:
      ecrire(o, static_cast<std::uint32_t>(en_entier<std::int32_t>(x, 2147483648.0)), 4);
      break;
  }
}

CMSampleBufferRef assembler(Bloc* b, Format* f, long trames) {
  auto* p = new Paquet;
  p->bloc = b;  // the packet takes over the creation references
  p->format = f;
  p->echantillons = trames;
  // Time zero on the stream's rate, as the stream stamps its first packet.
  CMTimeScale echelle = 1;
  if (f && f->media == cm::media_son && f->description.mSampleRate >= 1 &&
      f->description.mSampleRate <= std::numeric_limits<CMTimeScale>::max())
    echelle = static_cast<CMTimeScale>(f->description.mSampleRate);
  p->presentation = CMTime{0, echelle, 1, 0};
  return cm::ref(p);
}

Bloc* bloc_de_taille(std::size_t longueur) {
  auto* b = new Bloc;
  b->longueur_bloc = longueur;
  b->longueur = longueur;
  b->memoire = static_cast<std::byte*>(std::malloc(longueur ? longueur : 1));
  if (!b->memoire) {
    cm::relacher(b);
    return nullptr;
  }
  return b;
}

}  // namespace

CMSampleBufferRef creer_paquet_audio(const FormatLivre& format, const float* echantillons,
                                     long trames) {
  if (format.canaux < 1 || trames < 0 || (trames > 0 && !echantillons)) return nullptr;
  const int taille = octets_par_echantillon(format.type);
  if (taille == 0) return nullptr;
  const auto n = static_cast<std::size_t>(trames);
  const auto c = static_cast<std::size_t>(format.canaux);
  Bloc* b = bloc_de_taille(n * c * static_cast<std::size_t>(taille));
  if (!b) return nullptr;
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t v = 0; v < c; ++v) {
      const std::size_t place = format.entrelace ? t * c + v : v * n + t;
      ecrire_echantillon(b->memoire + place * static_cast<std::size_t>(taille),
                         echantillons[t * c + v], format.type);
    }
  }
  const bool flottant = format.type == TypeEchantillon::f32 || format.type == TypeEchantillon::f64;
  auto* f = new Format;
  AudioStreamBasicDescription& d = f->description;
  d.mSampleRate = format.taux;
  d.mFormatID = lpcm;
  d.mFormatFlags = (flottant ? 1u : 4u) | 8u | (format.entrelace ? 0u : 32u);
  d.mBytesPerFrame = static_cast<std::uint32_t>(taille * (format.entrelace ? format.canaux : 1));
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = static_cast<std::uint32_t>(format.canaux);
  d.mBitsPerChannel = static_cast<std::uint32_t>(8 * taille);
  d.mReserved = 0;
  return assembler(b, f, trames);
}

CMSampleBufferRef creer_paquet_image() {
  auto* f = new Format;
  f->media = cm::media_video;
  return assembler(nullptr, f, 1);
}

CMSampleBufferRef creer_paquet_brut(const AudioStreamBasicDescription* description,
                                    const void* octets, std::size_t longueur, long trames) {
  Bloc* b = bloc_de_taille(longueur);
  if (!b) return nullptr;
  if (longueur) std::memcpy(b->memoire, octets, longueur);
  Format* f = nullptr;
  if (description) {
    f = new Format;
    f->description = *description;
  }
  return assembler(b, f, trames);
}

}  // namespace doublure
