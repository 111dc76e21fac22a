// Cost of packet reception for one 20 ms packet, as the delivery queue pays it, against a plain
// copy of the same bytes. CoreMedia is an in-memory stand-in, so what is measured is our own
// work: copy, format check, decoding and mix-down, resampling, append. Heap allocations are
// counted too: in steady state reception should make none.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/paquets.hpp"
#include "tests/capture/allocations_test.hpp"
#include "tests/kit/coremedia_factice.hpp"

namespace {

using namespace capture_mac;

using essai::liaison;
using Paquet = essai::PaquetFactice;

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
  AudioStreamBasicDescription d{};
  d.mSampleRate = taux;
  d.mFormatID = 0x6C70636D;
  d.mFormatFlags = drapeaux;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = canaux;
  d.mBitsPerChannel = bits;
  d.mBytesPerFrame = d.mBytesPerPacket = bits / 8 * (drapeaux & 32 ? 1 : canaux);
  p.description = d;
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
      static_cast<std::int64_t>(p.octets.size()) / (p.description->mBitsPerChannel / 8);
  etat.SetItemsProcessed(etat.iterations() * valeurs);
  etat.SetBytesProcessed(etat.iterations() * static_cast<std::int64_t>(p.octets.size()));
  etat.SetLabel(nom(static_cast<int>(etat.range(0))));
}

// This thread's CPU time in nanoseconds: on a loaded machine, the wall clock counts the time
// that other programs took.
double ns_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

// Nanoseconds of one memcpy of `octets` bytes, the floor that reception is compared with. A
// copy's cost here depends on where its destination lies against its source: a third more when
// they are not placed alike within 64 bytes, as three heap blocks in four are not. So the copy
// is timed into each placement, near the start of a page and half a page further, and the
// floor is given both ways: as the heap usually places it (the median) and at its best.
struct Plancher {
  double usuel, au_mieux;
};

Plancher ns_memcpy(const std::vector<std::byte>& octets) {
  constexpr std::size_t DECALAGES[] = {0, 16, 32, 48, 2048, 2064, 2080, 2096};
  std::vector<std::byte> destinations(octets.size() + 4096 + 64);
  std::vector<double> temps;
  for (const std::size_t decalage : DECALAGES) {
    std::byte* const destination = destinations.data() + decalage;
    double meilleur = 1e300;
    // The best of a few rounds: the floor is what the copy costs when nothing disturbs it.
    for (int tour = 0; tour < 3; ++tour) {
      constexpr int FOIS = 5000;
      const double debut = ns_cpu();
      for (int i = 0; i < FOIS; ++i) {
        std::memcpy(destination, octets.data(), octets.size());
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
      }
      meilleur = std::min(meilleur, (ns_cpu() - debut) / FOIS);
    }
    temps.push_back(meilleur);
  }
  std::sort(temps.begin(), temps.end());
  return {temps[temps.size() / 2], temps.front()};
}

// Time per packet as multiples of both floors.
void rapporter(benchmark::State& etat, double ns_par_paquet, const Plancher& plancher) {
  etat.counters["x_memcpy"] = ns_par_paquet / plancher.usuel;
  etat.counters["x_memcpy_au_mieux"] = ns_par_paquet / plancher.au_mieux;
}

// The whole of a packet's reading and reception on a 16 kHz recorder, as a stream delivers: a
// listener takes each packet's samples and lets them go, so the queue stays short and its blocks
// are reused. Besides the time, reports the heap allocations per packet once warmed up and the time
// per packet as a multiple of a memcpy of its bytes.
void BM_recevoir(benchmark::State& etat) {
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  Enregistreur enr;
  Noyau& noyau = enr.noyau();
  essai::LecteurFactice lire;
  // Warm-up: the first packet reads the format and sizes the buffers.
  for (int i = 0; i < 10; ++i) {
    lire(noyau, p);
    benchmark::DoNotOptimize(noyau.tampon.prendre(1 << 20, 0.0).data());
  }
  const unsigned long allocations_avant = essai::allocations_faites;
  const double debut = ns_cpu();
  for (auto _ : etat) {
    lire(noyau, p);
    benchmark::DoNotOptimize(noyau.tampon.prendre(1 << 20, 0.0).data());
  }
  const double ns = ns_cpu() - debut;
  const double faites = static_cast<double>(essai::allocations_faites - allocations_avant);
  if (noyau.erreur_notee.load()) etat.SkipWithError("un paquet a échoué");
  compter(etat, p);
  const auto n = static_cast<double>(etat.iterations());
  etat.counters["allocations_par_paquet"] = faites / n;
  rapporter(etat, ns / n, ns_memcpy(p.octets));
}

// Reception alone, as the delivery queue pays it: runs of five packets, each run timed whole,
// and between runs, outside the timing, the listener's record(1600) call that joins them into
// one block and lets them go together. The wall clock times the runs (its two reads, a few
// nanoseconds per packet, are counted in): the thread CPU clock is a system call here, dearer
// than a packet.
void BM_recevoir_seul(benchmark::State& etat) {
  constexpr int LOT = 5;
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  Enregistreur enr;
  Noyau& noyau = enr.noyau();
  essai::LecteurFactice lire;
  const auto prendre_tout = [&] {
    while (noyau.tampon.taille() >= 1600) {
      benchmark::DoNotOptimize(noyau.tampon.prendre(1600, 0.0).data());
    }
  };
  for (int i = 0; i < 2 * LOT; ++i) lire(noyau, p);
  prendre_tout();
  const unsigned long allocations_avant = essai::allocations_faites;
  std::chrono::steady_clock::duration recu{};
  for (auto _ : etat) {
    const auto debut = std::chrono::steady_clock::now();
    for (int i = 0; i < LOT; ++i) lire(noyau, p);
    recu += std::chrono::steady_clock::now() - debut;
    prendre_tout();
  }
  const double faites = static_cast<double>(essai::allocations_faites - allocations_avant);
  if (noyau.erreur_notee.load()) etat.SkipWithError("un paquet a échoué");
  compter(etat, p);
  etat.SetItemsProcessed(etat.items_processed() * LOT);
  etat.SetBytesProcessed(etat.bytes_processed() * LOT);
  const double paquets = static_cast<double>(etat.iterations()) * LOT;
  const double ns = std::chrono::duration<double, std::nano>(recu).count() / paquets;
  etat.counters["ns_par_paquet"] = ns;
  etat.counters["allocations_par_paquet"] = faites / paquets;
  rapporter(etat, ns, ns_memcpy(p.octets));
}

// Copy and mix-down alone, without the resampler and the queue.
void BM_copier_en_mono(benchmark::State& etat) {
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  const FormatSon format = macos::_format(liaison(), p.ref(), p.trames, p.octets.size(), 16000.0);
  const CMBlockBufferRef donnees_cm = liaison().CMSampleBufferGetDataBuffer(p.ref());
  for (auto _ : etat) {
    const std::vector<std::byte> donnees = macos::_copier(liaison(), donnees_cm, p.octets.size());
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

// What the queue's lock alone adds to that floor: the copy, then the lock taken and given back
// once for the append and once for the take, uncontended, as in BM_recevoir. No hand-off that
// goes through that lock can cost less.
void BM_memcpy_et_verrou(benchmark::State& etat) {
  Paquet p = paquet(static_cast<int>(etat.range(0)));
  std::vector<std::byte> destination(p.octets.size());
  std::mutex verrou;
  const double debut = ns_cpu();
  for (auto _ : etat) {
    std::memcpy(destination.data(), p.octets.data(), p.octets.size());
    verrou.lock();
    benchmark::DoNotOptimize(destination.data());
    verrou.unlock();
    verrou.lock();
    benchmark::ClobberMemory();
    verrou.unlock();
  }
  const double ns = ns_cpu() - debut;
  compter(etat, p);
  rapporter(etat, ns / static_cast<double>(etat.iterations()), ns_memcpy(p.octets));
}

void cas(benchmark::internal::Benchmark* b) {
  for (int c : {MONO_16K_F32, STEREO_48K_F32_ENTRELACE, STEREO_48K_F32_SEPARE, STEREO_44K_I16}) {
    b->Arg(c);
  }
}

BENCHMARK(BM_recevoir)->Apply(cas);
BENCHMARK(BM_recevoir_seul)->Apply(cas);
BENCHMARK(BM_copier_en_mono)->Apply(cas);
BENCHMARK(BM_memcpy)->Apply(cas);
BENCHMARK(BM_memcpy_et_verrou)->Apply(cas);

}  // namespace

BENCHMARK_MAIN();
