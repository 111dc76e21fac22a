// Cost of packet reception for one 20 ms packet, as the delivery queue pays it, against a plain
// copy of the same bytes. CoreMedia is an in-memory stand-in, so what is measured is our own
// work: copy, format check, decoding and mix-down, resampling, append.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/paquets.hpp"

namespace {

using namespace capture_mac;

struct Paquet {
  CMItemCount trames = 0;
  std::vector<std::byte> octets;
  AudioStreamBasicDescription description{};
};

Paquet& de(const void* ref) {
  return *static_cast<Paquet*>(const_cast<void*>(ref));
}

const ModulesCoreMedia& liaison() {
  static const ModulesCoreMedia m = [] {
    ModulesCoreMedia r;
    r.CMSampleBufferGetNumSamples = [](CMSampleBufferRef p) { return de(p).trames; };
    r.CMSampleBufferGetDataBuffer = [](CMSampleBufferRef p) {
      return reinterpret_cast<CMBlockBufferRef>(p);
    };
    r.CMBlockBufferGetDataLength = [](CMBlockBufferRef b) { return de(b).octets.size(); };
    r.CMBlockBufferCopyDataBytes = [](CMBlockBufferRef b, std::size_t decalage,
                                      std::size_t longueur, void* destination) -> OSStatus {
      std::memcpy(destination, de(b).octets.data() + decalage, longueur);
      return 0;
    };
    r.CMSampleBufferGetFormatDescription = [](CMSampleBufferRef p) {
      return reinterpret_cast<CMFormatDescriptionRef>(p);
    };
    r.CMAudioFormatDescriptionGetStreamBasicDescription = [](CMAudioFormatDescriptionRef f) {
      return static_cast<const AudioStreamBasicDescription*>(&de(f).description);
    };
    return r;
  }();
  return m;
}

enum Cas : int { MONO_16K_F32, STEREO_48K_F32_ENTRELACE, STEREO_48K_F32_SEPARE, STEREO_44K_I16 };

// One 20 ms packet of a sine-like signal in the case's format. Bytes in host order, which is
// little-endian on every machine this runs on.
Paquet paquet(int cas) {
  double taux = 16000;
  std::uint32_t canaux = 1, bits = 32, drapeaux = 9;
  switch (cas) {
    case STEREO_48K_F32_ENTRELACE:
      taux = 48000, canaux = 2;
      break;
    case STEREO_48K_F32_SEPARE:
      taux = 48000, canaux = 2, drapeaux = 41;
      break;
    case STEREO_44K_I16:
      taux = 44100, canaux = 2, bits = 16, drapeaux = 4 | 8;
      break;
    default:
      break;
  }
  Paquet p;
  p.trames = static_cast<CMItemCount>(taux / 50);
  const std::size_t valeurs = static_cast<std::size_t>(p.trames) * canaux;
  p.octets.resize(valeurs * bits / 8);
  for (std::size_t i = 0; i < valeurs; ++i) {
    const double v = 0.5 * ((i * 7919) % 2000) / 1000.0 - 0.5;
    if (bits == 16) {
      const auto e = static_cast<std::int16_t>(v * 32767);
      std::memcpy(p.octets.data() + 2 * i, &e, 2);
    } else {
      const auto f = static_cast<float>(v);
      std::memcpy(p.octets.data() + 4 * i, &f, 4);
    }
  }
  auto& d = p.description;
  d.mSampleRate = taux;
  d.mFormatID = 0x6C70636D;
  d.mFormatFlags = drapeaux;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = canaux;
  d.mBitsPerChannel = bits;
  d.mBytesPerFrame = d.mBytesPerPacket = bits / 8 * (drapeaux & 32 ? 1 : canaux);
  return p;
}

const char* nom(int cas) {
  switch (cas) {
    case MONO_16K_F32:
      return "16k_mono_f32";
    case STEREO_48K_F32_ENTRELACE:
      return "48k_stereo_f32_entrelace";
    case STEREO_48K_F32_SEPARE:
      return "48k_stereo_f32_separe";
    default:
      return "44k1_stereo_i16";
  }
}

void compter(benchmark::State& etat, const Paquet& p) {
  const auto valeurs =
      static_cast<std::int64_t>(p.octets.size()) / (p.description.mBitsPerChannel / 8);
  etat.SetItemsProcessed(etat.iterations() * valeurs);
  etat.SetBytesProcessed(etat.iterations() * static_cast<std::int64_t>(p.octets.size()));
  etat.SetLabel(nom(static_cast<int>(etat.range(0))));
}

// The whole of _recevoir on a 16 kHz recorder; the queue is emptied each time so that it
// stays bounded and its drops are not measured.
void BM_recevoir(benchmark::State& etat) {
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  Enregistreur enr;
  Noyau& noyau = enr.noyau();
  noyau.modules.store(&liaison());
  for (auto _ : etat) {
    noyau._recevoir(reinterpret_cast<CMSampleBufferRef>(&p));
    noyau.tampon.vider();
  }
  if (noyau.erreur_notee.load()) etat.SkipWithError("un paquet a échoué");
  compter(etat, p);
}

// Copy and mix-down alone, without the resampler and the queue.
void BM_copier_en_mono(benchmark::State& etat) {
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  const FormatSon format = _format(liaison(), reinterpret_cast<CMSampleBufferRef>(&p), p.trames,
                                   p.octets.size(), 16000.0);
  for (auto _ : etat) {
    const std::vector<std::byte> donnees =
        _copier(liaison(), reinterpret_cast<CMBlockBufferRef>(&p), p.octets.size());
    Bloc b = en_mono(donnees, p.trames, format);
    benchmark::DoNotOptimize(b.data());
  }
  compter(etat, p);
}

// The floor: the same bytes copied once into a buffer made beforehand.
void BM_memcpy(benchmark::State& etat) {
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  std::vector<std::byte> destination(p.octets.size());
  for (auto _ : etat) {
    std::memcpy(destination.data(), p.octets.data(), p.octets.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  compter(etat, p);
}

void cas(benchmark::internal::Benchmark* b) {
  for (int c : {MONO_16K_F32, STEREO_48K_F32_ENTRELACE, STEREO_48K_F32_SEPARE, STEREO_44K_I16}) {
    b->Arg(c);
  }
}

BENCHMARK(BM_recevoir)->Apply(cas);
BENCHMARK(BM_copier_en_mono)->Apply(cas);
BENCHMARK(BM_memcpy)->Apply(cas);

}  // namespace

BENCHMARK_MAIN();
