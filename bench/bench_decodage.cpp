// Cost of the mix-down alone, en_mono on one 20 ms packet at 48 kHz, for the channel counts
// and layouts that sound servers hand over, against a memcpy of the same bytes: nanoseconds per
// frame and the ratio between the two. Arguments: channels, bits (32: float, 16: integers),
// layout (1: interleaved, 0: channel after channel), widest vectors allowed (0: 128 bits, the
// loops that NEON runs too; 1: AVX2; 2: AVX-512).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture_mac/decodage.hpp"
#include "capture_mac/largeur.hpp"

namespace {

using namespace capture_mac;

constexpr std::size_t TRAMES = 48000 / 50;

// A sine-like signal of TRAMES frames in the format, little-endian as on every host this runs on.
std::vector<std::byte> paquet(std::size_t canaux, int bits) {
  const std::size_t valeurs = TRAMES * canaux;
  std::vector<std::byte> octets(valeurs * static_cast<std::size_t>(bits) / 8);
  for (std::size_t i = 0; i < valeurs; ++i) {
    const double v = 0.5 * static_cast<double>((i * 7919) % 2000) / 1000.0 - 0.5;
    if (bits == 16) {
      const auto e = static_cast<std::int16_t>(v * 32767);
      std::memcpy(octets.data() + 2 * i, &e, 2);
    } else {
      const auto f = static_cast<float>(v);
      std::memcpy(octets.data() + 4 * i, &f, 4);
    }
  }
  return octets;
}

// Nanoseconds per frame of `travail`, the best of a few runs of many: the figure that the
// mix-down and its floor, a memcpy of the packet's bytes, are compared by.
template <class F>
double ns_par_trame(F&& travail) {
  double meilleur = 1e30;
  for (int essai = 0; essai < 20; ++essai) {
    constexpr int tours = 200;
    const auto debut = std::chrono::steady_clock::now();
    for (int t = 0; t < tours; ++t) {
      travail();
      benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> duree = std::chrono::steady_clock::now() - debut;
    meilleur = std::min(meilleur, duree.count() / tours);
  }
  return meilleur / static_cast<double>(TRAMES);
}

void BM_en_mono(benchmark::State& etat) {
  const auto canaux = static_cast<std::size_t>(etat.range(0));
  const int bits = static_cast<int>(etat.range(1));
  FormatSon f;
  f.taux = 48000;
  f.canaux = static_cast<std::int64_t>(canaux);
  f.bits = bits;
  f.flottant = bits == 32;
  f.entrelace = etat.range(2) != 0;
  const auto largeur = static_cast<Largeur>(etat.range(3));
  if (largeur > largeur_disponible()) {
    etat.SkipWithError("vecteurs absents de ce processeur");
    return;
  }
  const Largeur avant = largeur_maximale(largeur);
  const std::vector<std::byte> octets = paquet(canaux, bits);
  std::vector<float> sortie(TRAMES);
  for (auto _ : etat) {
    en_mono(octets, static_cast<std::int64_t>(TRAMES), f, sortie.data());
    benchmark::DoNotOptimize(sortie.data());
    benchmark::ClobberMemory();
  }
  const auto mono = [&] {
    en_mono(octets, static_cast<std::int64_t>(TRAMES), f, sortie.data());
    benchmark::DoNotOptimize(sortie.data());
  };
  std::vector<std::byte> copie(octets.size());
  const auto memcpy = [&] {
    std::memcpy(copie.data(), octets.data(), octets.size());
    benchmark::DoNotOptimize(copie.data());
  };
  const double ns = ns_par_trame(mono), plancher = ns_par_trame(memcpy);
  etat.counters["ns_trame"] = ns;
  etat.counters["ns_trame_memcpy"] = plancher;
  etat.counters["x_memcpy"] = ns / plancher;
  largeur_maximale(avant);
  etat.SetLabel(f.entrelace ? "entrelace" : "separe");
}

void cas(benchmark::internal::Benchmark* b) {
  b->ArgNames({"canaux", "bits", "entrelace", "largeur"});
  for (const int canaux : {2, 6, 8}) {
    for (const int bits : {32, 16}) {
      for (const int entrelace : {1, 0}) {
        for (const int largeur : {2, 1, 0}) b->Args({canaux, bits, entrelace, largeur});
      }
    }
  }
}

}  // namespace

BENCHMARK(BM_en_mono)->Apply(cas);

BENCHMARK_MAIN();
