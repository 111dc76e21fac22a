// The listener's side at the real-time pace: a producer thread delivers 20 ms packets of
// 48 kHz stereo float as a stream does, while record(1600) takes 100 ms blocks at 16 kHz.
// Reports the CPU time per second of audio, the listener's voluntary context switches and the
// queue's wake-ups per record call, then the hand-off latency from an append to the woken
// reader against a bare condition-variable ping measured in the same run, and last the floor
// that this machine sets for such a run.
//
//   bench_temps_reel [seconds of real-time run, 10 by default] [pings per round, 2000]

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/tampon.hpp"
#include "tests/capture/outils_test.hpp"
#include "tests/kit/coremedia_factice.hpp"

namespace {

using namespace capture_mac;
using Stable = std::chrono::steady_clock;

using Paquet = essai::PaquetFactice;

// 20 ms of 48 kHz stereo float, interleaved.
Paquet paquet_48k_stereo() {
  Paquet p;
  p.trames = 960;
  std::vector<float> valeurs(2 * 960);
  for (std::size_t i = 0; i < valeurs.size(); ++i) {
    valeurs[i] = 0.5f * static_cast<float>((i * 7919) % 2000) / 1000.0f - 0.5f;
  }
  p.octets.resize(valeurs.size() * sizeof(float));
  std::memcpy(p.octets.data(), valeurs.data(), p.octets.size());
  AudioStreamBasicDescription d{};
  d.mSampleRate = 48000;
  d.mFormatID = 0x6C70636D;
  d.mFormatFlags = 9;
  d.mFramesPerPacket = 1;
  d.mChannelsPerFrame = 2;
  d.mBitsPerChannel = 32;
  d.mBytesPerFrame = d.mBytesPerPacket = 8;
  p.description = d;
  return p;
}

std::int64_t ns_maintenant() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Stable::now().time_since_epoch())
      .count();
}

double cpu(clockid_t horloge) {
  timespec t{};
  clock_gettime(horloge, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long changements_volontaires() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return r.ru_nvcsw;
}

struct Resume {
  double mediane, p90;
};

Resume resumer(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

void temps_reel(double secondes) {
  Enregistreur enr(16000.0, std::make_shared<test::PlateformeDirecte>());
  Noyau& noyau = enr.noyau();
  Paquet p = paquet_48k_stereo();
  essai::LecteurFactice lire;
  std::atomic<bool> fini{false};
  std::atomic<double> cpu_producteur{0.0};
  std::atomic<double> cpu_reception{0.0};
  // Each packet's reception in microseconds, read once the producer has ended: those that woke
  // the listener apart.
  std::vector<double> durees, durees_reveil;
  enr.record(1);  // the start
  std::thread producteur([&] {
    const double debut_cpu = cpu(CLOCK_THREAD_CPUTIME_ID);
    const auto debut = Stable::now();
    double reception = 0.0;
    durees.reserve(static_cast<std::size_t>(60 * secondes) + 100);
    durees_reveil.reserve(durees.capacity());
    std::uint64_t reveils = noyau.tampon.reveils();
    for (long k = 0; !fini.load(); ++k) {
      std::this_thread::sleep_until(debut + k * std::chrono::milliseconds(20));
      // Reception alone, without the pacing sleep that stands for the stream's delivery. Timed
      // by the wall clock: it never sleeps, and reading this thread's CPU clock is a system
      // call that costs more than the packet (about 1.6 us a read here).
      const auto avant = Stable::now();
      lire(noyau, p);
      const double duree = std::chrono::duration<double>(Stable::now() - avant).count();
      reception += duree;
      // Read after the timing, so that the lock it takes is not warmed for the packet.
      const std::uint64_t apres = noyau.tampon.reveils();
      std::vector<double>& d = apres != reveils ? durees_reveil : durees;
      reveils = apres;
      if (d.size() < d.capacity()) d.push_back(1e6 * duree);
    }
    cpu_producteur.store(cpu(CLOCK_THREAD_CPUTIME_ID) - debut_cpu);
    cpu_reception.store(reception);
  });
  // Half a second to settle into the stream's pace.
  for (int i = 0; i < 5; ++i) enr.record(1600);

  const long changements_avant = changements_volontaires();
  const std::uint64_t reveils_avant = noyau.tampon.reveils();
  const double processus_avant = cpu(CLOCK_PROCESS_CPUTIME_ID);
  const double lecteur_avant = cpu(CLOCK_THREAD_CPUTIME_ID);
  const auto debut = Stable::now();
  long appels = 0;
  std::size_t non_nuls = 0;
  while (std::chrono::duration<double>(Stable::now() - debut).count() < secondes) {
    const Trames t = enr.record(1600);
    non_nuls += t.trames() > 0 && t(t.trames() - 1) != 0.0f;
    ++appels;
  }
  const double ecoule = std::chrono::duration<double>(Stable::now() - debut).count();
  const double lecteur = cpu(CLOCK_THREAD_CPUTIME_ID) - lecteur_avant;
  const double processus = cpu(CLOCK_PROCESS_CPUTIME_ID) - processus_avant;
  const long changements = changements_volontaires() - changements_avant;
  const std::uint64_t reveils = noyau.tampon.reveils() - reveils_avant;
  fini.store(true);
  producteur.join();

  const double audio = static_cast<double>(appels) * 0.1;
  std::printf("temps reel : %.1f s, %ld appels record(1600) (%zu avec du son), %.1f s d'audio\n",
              ecoule, appels, non_nuls, audio);
  const double course = ecoule + 0.5;
  std::printf("  CPU reception + record : %.3f ms par seconde d'audio\n",
              1e3 * (lecteur / audio + cpu_reception.load() / course));
  std::printf("    dont record (lecteur): %.3f ms par seconde d'audio\n", 1e3 * lecteur / audio);
  std::printf("    dont reception       : %.3f ms par seconde d'audio\n",
              1e3 * cpu_reception.load() / course);
  const Resume r = resumer(durees), rr = resumer(durees_reveil);
  std::printf("    un paquet            : mediane %.2f us, p90 %.2f us (%zu paquets)\n", r.mediane,
              r.p90, durees.size());
  std::printf("    un paquet qui reveille le lecteur : mediane %.2f us, p90 %.2f us (%zu)\n",
              rr.mediane, rr.p90, durees_reveil.size());
  std::printf(
      "  CPU du processus       : %.3f ms par seconde d'audio (avec le rythme du "
      "producteur : %.3f ms par seconde)\n",
      1e3 * processus / audio, 1e3 * cpu_producteur.load() / course);
  std::printf("  changements de contexte volontaires par appel : %.3f\n",
              static_cast<double>(changements) / static_cast<double>(appels));
  std::printf("  reveils de la file par appel                  : %.3f\n",
              static_cast<double>(reveils) / static_cast<double>(appels));
}

// The floor of the same run on this machine: the same pacing, each packet's bytes copied once
// and 20 ms of 16 kHz samples written from them and counted under a lock, the listener woken by
// a bare condition variable once five packets are in and copying those 100 ms out. Nothing of
// the component runs; this is what any reception that copies the packet and wakes one reader
// per call pays here.
void plancher(double secondes) {
  const Paquet p = paquet_48k_stereo();
  std::vector<std::byte> copie(p.octets.size());
  // Five packets' samples, written by the producer and read by the listener.
  std::vector<float> echantillons(1600);
  std::vector<float> sortie(1600);
  std::mutex verrou;
  std::condition_variable condition;
  int arrives = 0;
  bool attend = false;
  std::atomic<bool> fini{false};
  std::atomic<double> cpu_reception{0.0};
  std::thread producteur([&] {
    const auto debut = Stable::now();
    double reception = 0.0;
    for (long k = 0; !fini.load(); ++k) {
      std::this_thread::sleep_until(debut + k * std::chrono::milliseconds(20));
      const auto avant = Stable::now();
      std::memcpy(copie.data(), p.octets.data(), p.octets.size());
      bool reveiller = false;
      {
        std::lock_guard<std::mutex> garde(verrou);
        std::memcpy(echantillons.data() + 320 * (k % 5), copie.data(), 320 * sizeof(float));
        reveiller = ++arrives >= 5 && attend;
      }
      if (reveiller) condition.notify_all();
      reception += std::chrono::duration<double>(Stable::now() - avant).count();
    }
    cpu_reception.store(reception);
  });
  const auto un_appel = [&] {
    {
      std::unique_lock<std::mutex> garde(verrou);
      attend = true;
      condition.wait_for(garde, std::chrono::milliseconds(300), [&] { return arrives >= 5; });
      attend = false;
      arrives = std::max(0, arrives - 5);
      std::memcpy(sortie.data(), echantillons.data(), sortie.size() * sizeof(float));
    }
  };
  for (int i = 0; i < 5; ++i) un_appel();
  const double lecteur_avant = cpu(CLOCK_THREAD_CPUTIME_ID);
  const auto debut = Stable::now();
  long appels = 0;
  while (std::chrono::duration<double>(Stable::now() - debut).count() < secondes) {
    un_appel();
    ++appels;
  }
  const double ecoule = std::chrono::duration<double>(Stable::now() - debut).count();
  const double lecteur = cpu(CLOCK_THREAD_CPUTIME_ID) - lecteur_avant;
  fini.store(true);
  producteur.join();
  const double audio = static_cast<double>(appels) * 0.1;
  std::printf(
      "plancher (copie du paquet, un reveil par appel, rien du composant) : %.3f ms par "
      "seconde d'audio\n",
      1e3 * (lecteur / audio + cpu_reception.load() / (ecoule + 0.5)));
  std::printf("    dont lecteur         : %.3f ms par seconde d'audio\n", 1e3 * lecteur / audio);
  std::printf("    dont reception       : %.3f ms par seconde d'audio\n",
              1e3 * cpu_reception.load() / (ecoule + 0.5));
}

// Latencies, in microseconds, from the append that meets a waiting take to that take's return.
std::vector<double> latences_tampon(int fois) {
  Tampon t(48000);
  const Bloc morceau = Bloc::copie(std::vector<float>(320, 0.25f));
  std::atomic<std::int64_t> envoi{0};
  std::atomic<int> recus{0};
  std::vector<double> latences;
  latences.reserve(static_cast<std::size_t>(fois));
  std::thread lecteur([&] {
    for (int i = 0; i < fois; ++i) {
      const Bloc b = t.prendre(320, 10.0);
      const auto arrivee = ns_maintenant();
      latences.push_back(1e-3 * static_cast<double>(arrivee - envoi.load()));
      recus.store(i + 1);
    }
  });
  for (int i = 0; i < fois; ++i) {
    while (t.en_attente() == 0) std::this_thread::yield();
    envoi.store(ns_maintenant());
    t.ajouter(morceau);
    while (recus.load() != i + 1) std::this_thread::yield();
  }
  lecteur.join();
  return latences;
}

// The same hand-off with nothing but a flag, a lock and a condition variable.
std::vector<double> latences_condition(int fois) {
  std::mutex verrou;
  std::condition_variable condition;
  bool pret = false;
  int attente = 0;
  std::atomic<std::int64_t> envoi{0};
  std::atomic<int> recus{0};
  std::vector<double> latences;
  latences.reserve(static_cast<std::size_t>(fois));
  std::thread lecteur([&] {
    for (int i = 0; i < fois; ++i) {
      {
        std::unique_lock<std::mutex> garde(verrou);
        attente = 1;
        condition.wait(garde, [&] { return pret; });
        pret = false;
        attente = 0;
      }
      const auto arrivee = ns_maintenant();
      latences.push_back(1e-3 * static_cast<double>(arrivee - envoi.load()));
      recus.store(i + 1);
    }
  });
  for (int i = 0; i < fois; ++i) {
    for (;;) {
      {
        std::lock_guard<std::mutex> garde(verrou);
        if (attente == 1) break;
      }
      std::this_thread::yield();
    }
    envoi.store(ns_maintenant());
    {
      std::lock_guard<std::mutex> garde(verrou);
      pret = true;
    }
    condition.notify_one();
    while (recus.load() != i + 1) std::this_thread::yield();
  }
  lecteur.join();
  return latences;
}

void passage(int fois) {
  // Rounds taken in turn, so that both meet the same load on the machine.
  std::vector<double> tampon, condition;
  for (int tour = 0; tour < 5; ++tour) {
    const auto a = latences_tampon(fois);
    const auto b = latences_condition(fois);
    tampon.insert(tampon.end(), a.begin(), a.end());
    condition.insert(condition.end(), b.begin(), b.end());
  }
  const Resume t = resumer(tampon), c = resumer(condition);
  std::printf("passage ajout -> lecteur reveille (%zu fois chacun)\n", tampon.size());
  std::printf("  file                   : mediane %.2f us, p90 %.2f us\n", t.mediane, t.p90);
  std::printf("  condition seule        : mediane %.2f us, p90 %.2f us\n", c.mediane, c.p90);
  std::printf("  rapport des medianes   : %.2f\n", t.mediane / c.mediane);
}

}  // namespace

int main(int argc, char** argv) {
  const double secondes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const int fois = argc > 2 ? std::atoi(argv[2]) : 2000;
  // A shorter run may see no packet wake the listener, and no ping leaves nothing to sum.
  if (!(secondes >= 1.0) || fois < 1) {
    std::fprintf(stderr, "usage : bench_temps_reel [secondes >= 1] [pings par tour >= 1]\n");
    return 2;
  }
  passage(fois);
  temps_reel(secondes);
  plancher(secondes);
  return 0;
}
