// Resampling one stream's blocks to 16 kHz, ours against two common linear resamplers given the
// same blocks: libsamplerate's SRC_LINEAR and speexdsp at quality 0. Blocks of 20 ms and of
// 1,024 samples, mono float. Each case keeps one resampler and feeds it block after block, as
// packet reception does; items are input samples.

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "capture_mac/bloc.hpp"
#include "capture_mac/largeur.hpp"
#include "capture_mac/reechantillonneur.hpp"

namespace {

using capture_mac::Bloc;
using capture_mac::Largeur;
using capture_mac::largeur_disponible;
using capture_mac::largeur_maximale;
using capture_mac::Reechantillonneur;

constexpr double CIBLE = 16000.0;

// Arguments: source rate, block length (0 for 20 ms).
std::size_t longueur_bloc(const benchmark::State& etat) {
  const auto bloc = static_cast<std::size_t>(etat.range(1));
  return bloc != 0 ? bloc : static_cast<std::size_t>(etat.range(0) / 50);
}

std::vector<float> signal(std::size_t n) {
  std::mt19937 alea(7);
  std::uniform_real_distribution<float> valeur(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = valeur(alea);
  return v;
}

void fin(benchmark::State& etat, std::size_t n) {
  etat.SetItemsProcessed(static_cast<std::int64_t>(etat.iterations()) *
                         static_cast<std::int64_t>(n));
}

// What packet reception calls: the output written into a vector reused from call to call.
void BM_nous(benchmark::State& etat) {
  const std::size_t n = longueur_bloc(etat);
  const std::vector<float> x = signal(n);
  Reechantillonneur r(static_cast<double>(etat.range(0)), CIBLE);
  std::vector<float> sortie;
  for (auto _ : etat) {
    r.traiter(x, sortie);
    benchmark::DoNotOptimize(sortie.data());
    benchmark::ClobberMemory();
  }
  fin(etat, n);
}

// The block interface: one new block per call.
void BM_nous_bloc(benchmark::State& etat) {
  const std::size_t n = longueur_bloc(etat);
  const Bloc x = Bloc::copie(signal(n));
  Reechantillonneur r(static_cast<double>(etat.range(0)), CIBLE);
  for (auto _ : etat) {
    Bloc y = r.traiter(x);
    benchmark::DoNotOptimize(y.data());
  }
  fin(etat, n);
}

// The fractional path with its vectors capped at a width (0 two lanes, 1 AVX2, 2 AVX-512), 20 ms
// blocks; at 88.2 kHz a round spans too many samples for the 256-bit window, which loads each
// pair of samples instead, and the 512-bit path takes its wider window.
void BM_nous_largeur(benchmark::State& etat) {
  const auto largeur = static_cast<Largeur>(etat.range(1));
  if (largeur > largeur_disponible()) {
    etat.SkipWithError("vecteurs absents de ce processeur");
    return;
  }
  const auto n = static_cast<std::size_t>(etat.range(0) / 50);
  const std::vector<float> x = signal(n);
  Reechantillonneur r(static_cast<double>(etat.range(0)), CIBLE);
  std::vector<float> sortie;
  const Largeur avant = largeur_maximale(largeur);
  for (auto _ : etat) {
    r.traiter(x, sortie);
    benchmark::DoNotOptimize(sortie.data());
    benchmark::ClobberMemory();
  }
  largeur_maximale(avant);
  fin(etat, n);
}

void BM_libsamplerate_lineaire(benchmark::State& etat) {
  const std::size_t n = longueur_bloc(etat);
  const std::vector<float> x = signal(n);
  const double rapport = CIBLE / static_cast<double>(etat.range(0));
  std::vector<float> sortie(static_cast<std::size_t>(static_cast<double>(n) * rapport) + 16);
  int erreur = 0;
  SRC_STATE* s = src_new(SRC_LINEAR, 1, &erreur);
  if (s == nullptr) {
    etat.SkipWithError(src_strerror(erreur));
    return;
  }
  SRC_DATA d{};
  d.data_in = x.data();
  d.input_frames = static_cast<long>(n);
  d.data_out = sortie.data();
  d.output_frames = static_cast<long>(sortie.size());
  d.src_ratio = rapport;
  for (auto _ : etat) {
    if (src_process(s, &d) != 0) etat.SkipWithError("src_process");
    benchmark::DoNotOptimize(d.output_frames_gen);
    benchmark::ClobberMemory();
  }
  src_delete(s);
  fin(etat, n);
}

void BM_speexdsp_qualite0(benchmark::State& etat) {
  const std::size_t n = longueur_bloc(etat);
  const std::vector<float> x = signal(n);
  const auto source = static_cast<spx_uint32_t>(etat.range(0));
  std::vector<float> sortie(n * 2 + 16);
  int erreur = 0;
  SpeexResamplerState* s = speex_resampler_init(1, source, 16000, 0, &erreur);
  if (s == nullptr) {
    etat.SkipWithError(speex_resampler_strerror(erreur));
    return;
  }
  for (auto _ : etat) {
    auto entree = static_cast<spx_uint32_t>(n);
    auto produits = static_cast<spx_uint32_t>(sortie.size());
    speex_resampler_process_float(s, 0, x.data(), &entree, sortie.data(), &produits);
    benchmark::DoNotOptimize(produits);
    benchmark::ClobberMemory();
  }
  speex_resampler_destroy(s);
  fin(etat, n);
}

void cas(benchmark::internal::Benchmark* b) {
  b->ArgNames({"taux", "bloc"});
  for (const std::int64_t taux : {48000, 44100, 24000, 8000}) {
    for (const std::int64_t bloc : {0, 1024}) b->Args({taux, bloc});
  }
}

// Ours also on the other paths that must not get slower: pass-through and a second whole ratio.
void cas_nous(benchmark::internal::Benchmark* b) {
  cas(b);
  for (const std::int64_t taux : {16000, 32000}) {
    for (const std::int64_t bloc : {0, 1024}) b->Args({taux, bloc});
  }
}

BENCHMARK(BM_nous)->Apply(cas_nous);
BENCHMARK(BM_nous_bloc)->Apply(cas_nous);
BENCHMARK(BM_nous_largeur)
    ->ArgNames({"taux", "largeur"})
    ->ArgsProduct({{88200, 44100, 24000, 8000}, {0, 1, 2}});
BENCHMARK(BM_libsamplerate_lineaire)->Apply(cas);
BENCHMARK(BM_speexdsp_qualite0)->Apply(cas);

}  // namespace

BENCHMARK_MAIN();
