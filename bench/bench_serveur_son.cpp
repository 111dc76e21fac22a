// The recorder on a real sound server, side by side with `parec` on the same private PulseAudio
// (a null sink as default output, its monitor heard by both). A child process plays tone bursts
// into the sink; this process runs record(1600) at 16 kHz, as a listener taking 100 ms blocks.
// Reports, for this whole process (its every thread) and for parec: CPU time per second of
// audio and voluntary context switches per second; then the recorder's sound-to-block latency.
//
// Latency: before writing a burst's first sample, the player asks its stream how long until what
// it writes now is played (pa_simple_get_latency, the sink's own latency included), and
// publishes that instant, on the monotonic clock, in memory shared with this process. When a
// block returns from record holding the burst's onset at sample p, the block's last sample was
// played (1600 - p) / 16000 s after the onset; what remains of the time from the onset to the
// return is how late the block comes after the output played its last sound: the output's
// render ahead (which makes it negative), the server's pieces, the stream, what the queue
// still held, and the wake.
//
//   bench_serveur_son [seconds measured, 20 by default] [player's buffer in ms, 50 by default]

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "capture_mac/enregistreur.hpp"
#include "capture_mac/pulse/plateforme.hpp"
#include "tests/pulse/demon.hpp"

namespace {

using Stable = std::chrono::steady_clock;

constexpr double TAUX = 16000.0;
constexpr std::int64_t BLOC = 1600;
constexpr double PERIODE_SALVES = 0.5;  // one burst every half second
constexpr double DUREE_SALVE = 0.1;
constexpr double SEUIL = 0.1;  // the burst's amplitude is 0.5, the silence is exact
constexpr std::size_t SALVES = 1024;

double maintenant() {
  return std::chrono::duration<double>(Stable::now().time_since_epoch()).count();
}

// The player's onsets, published in order; shared across fork.
struct Annonces {
  std::atomic<std::uint64_t> nombre;
  std::atomic<double> debut[SALVES];
};

// In the child: silence with a burst of 1 kHz every PERIODE_SALVES, until killed.
[[noreturn]] void jouer(const std::string& serveur, double tampon_s, Annonces* annonces) {
  const std::uint32_t taux = 48000;
  const pa_sample_spec echantillons{PA_SAMPLE_FLOAT32LE, taux, 1};
  pa_buffer_attr tampon{};
  tampon.maxlength = static_cast<std::uint32_t>(-1);
  // The sink renders at the lowest latency that its streams and its monitor's ask for.
  tampon.tlength = static_cast<std::uint32_t>(std::lround(taux * tampon_s) * sizeof(float));
  tampon.prebuf = static_cast<std::uint32_t>(-1);
  tampon.minreq = static_cast<std::uint32_t>(-1);
  tampon.fragsize = static_cast<std::uint32_t>(-1);
  int erreur = 0;
  pa_simple* flux = pa_simple_new(serveur.c_str(), "banc", PA_STREAM_PLAYBACK, "banc", "salves",
                                  &echantillons, nullptr, &tampon, &erreur);
  if (!flux) {
    std::fprintf(stderr, "lecture impossible : %s\n", pa_strerror(erreur));
    std::_Exit(1);
  }
  std::vector<float> tranche(taux / 100);  // 10 ms
  const auto par_periode = static_cast<std::int64_t>(PERIODE_SALVES * taux);
  const auto par_salve = static_cast<std::int64_t>(DUREE_SALVE * taux);
  for (std::int64_t n = 0;;) {
    const std::int64_t dans = n % par_periode;
    if (dans == 0) {
      const pa_usec_t attente = pa_simple_get_latency(flux, &erreur);
      const std::uint64_t k = annonces->nombre.load();
      annonces->debut[k % SALVES].store(maintenant() + static_cast<double>(attente) * 1e-6);
      annonces->nombre.store(k + 1);
    }
    for (std::size_t i = 0; i < tranche.size(); ++i, ++n) {
      const std::int64_t j = n % par_periode;
      tranche[i] =
          j < par_salve
              ? static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * j / taux))
              : 0.0f;
    }
    if (pa_simple_write(flux, tranche.data(), tranche.size() * sizeof(float), &erreur) < 0) {
      std::_Exit(1);
    }
  }
}

// CPU seconds (user + system) and voluntary context switches of a process, all its threads.
struct Mesure {
  double cpu = 0.0;
  long volontaires = 0;
};

long champ_statut(const std::string& chemin, const char* nom) {
  std::ifstream f(chemin);
  std::string ligne;
  while (std::getline(f, ligne)) {
    if (ligne.rfind(nom, 0) == 0) return std::atol(ligne.c_str() + std::string(nom).size());
  }
  return 0;
}

// CPU time and voluntary context switches summed over /proc/<pid>/task/*: the scheduler's own
// count of nanoseconds run (schedstat), since utime and stime come in 10 ms ticks, too coarse
// for a few milliseconds a second.
Mesure mesurer(const std::string& pid) {
  Mesure m;
  std::error_code ignoree;
  for (const auto& fil : std::filesystem::directory_iterator("/proc/" + pid + "/task", ignoree)) {
    std::ifstream f(fil.path().string() + "/schedstat");
    double ns = 0.0;
    if (f >> ns) m.cpu += ns * 1e-9;
    m.volontaires += champ_statut(fil.path().string() + "/status", "voluntary_ctxt_switches:");
  }
  return m;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const double secondes = argc > 1 ? std::atof(argv[1]) : 20.0;
  const double tampon_lecteur = (argc > 2 ? std::atof(argv[2]) : 50.0) * 1e-3;
  essais_pulse::Demon demon({"module-null-sink sink_name=banc"});
  demon.pactl({"set-default-sink", "banc"});

  // Forked while this process has no thread of its own yet.
  auto* annonces = static_cast<Annonces*>(
      ::mmap(nullptr, sizeof(Annonces), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (annonces == MAP_FAILED) return 1;
  new (annonces) Annonces{};
  const pid_t lecteur = ::fork();
  if (lecteur == 0) jouer(demon.serveur(), tampon_lecteur, annonces);

  const std::string adresse = demon.serveur();
  const pid_t parec = ::fork();
  if (parec == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execlp("parec", "parec", ("--server=" + adresse).c_str(), "-d", "banc.monitor", "--raw",
             static_cast<char*>(nullptr));
    std::_Exit(127);
  }

  int code = 0;
  {
    capture_mac::Enregistreur enregistreur(TAUX, capture_mac::pulse::plateforme({}, adresse));
    capture_mac::Enregistreur::Portee portee(enregistreur);
    // Two seconds to settle: the stream's start, the first bursts.
    for (int i = 0; i < 20; ++i) enregistreur.record(BLOC);

    const std::string moi = std::to_string(::getpid());
    const std::string lui = std::to_string(parec);
    const Mesure nous0 = mesurer(moi);
    const Mesure parec0 = mesurer(lui);
    const double debut = maintenant();
    std::vector<double> retards;
    double dernier_fort = -1.0;  // when the last loud sample was taken, in block time
    std::int64_t blocs = 0;
    // What the queue still holds once a block is taken: sound the next blocks hand over late.
    std::vector<double> restes;
    while (maintenant() - debut < secondes) {
      const capture_mac::Trames t = enregistreur.record(BLOC);
      const double retour = maintenant();
      ++blocs;
      restes.push_back(static_cast<double>(enregistreur.noyau().tampon.taille()) / TAUX);
      for (std::size_t p = 0; p < t.trames(); ++p) {
        if (std::fabs(t(p)) < SEUIL) continue;
        const double instant = static_cast<double>(blocs * BLOC + static_cast<std::int64_t>(p));
        // The first block measured only says where loud sound was: it may open mid-burst.
        const bool attaque = blocs > 1 && instant - dernier_fort > 0.2 * TAUX;
        dernier_fort = instant;
        if (!attaque) continue;
        // The onset announced nearest to the block's end less the burst's place in it: bursts
        // are half a second apart, latencies far less.
        const double reste = static_cast<double>(BLOC - static_cast<std::int64_t>(p)) / TAUX;
        const std::uint64_t n = annonces->nombre.load();
        double retard = NAN;
        for (std::uint64_t k = n; k-- > 0 && k + SALVES > n;) {
          const double r = retour - (annonces->debut[k % SALVES].load() + reste);
          if (!(std::fabs(r) >= std::fabs(retard))) retard = r;
        }
        if (std::isfinite(retard)) retards.push_back(retard);
      }
    }
    const double duree = maintenant() - debut;
    const Mesure nous1 = mesurer(moi);
    const Mesure parec1 = mesurer(lui);

    const double nous_cpu = nous1.cpu - nous0.cpu;
    const double parec_cpu = parec1.cpu - parec0.cpu;
    std::printf("serveur de son : %.1f s d'audio, %lld appels record(%lld)\n", duree,
                static_cast<long long>(blocs), static_cast<long long>(BLOC));
    std::printf("  CPU par seconde d'audio   : nous %.3f ms, parec %.3f ms (rapport %.2f)\n",
                1e3 * nous_cpu / duree, 1e3 * parec_cpu / duree,
                parec_cpu > 0.0 ? nous_cpu / parec_cpu : NAN);
    std::printf("  reveils volontaires par s : nous %.1f, parec %.1f\n",
                static_cast<double>(nous1.volontaires - nous0.volontaires) / duree,
                static_cast<double>(parec1.volontaires - parec0.volontaires) / duree);
    std::printf("  son -> bloc (%zu salves)   : mediane %.1f ms, p90 %.1f ms, max %.1f ms\n",
                retards.size(), 1e3 * quantile(retards, 0.5), 1e3 * quantile(retards, 0.9),
                1e3 * quantile(retards, 1.0));
    std::printf("  file apres record         : mediane %.1f ms, max %.1f ms\n",
                1e3 * quantile(restes, 0.5), 1e3 * quantile(restes, 1.0));
    if (retards.empty()) code = 1;
  }
  ::kill(parec, SIGTERM);
  ::kill(lecteur, SIGTERM);
  ::waitpid(parec, nullptr, 0);
  ::waitpid(lecteur, nullptr, 0);
  return code;
}
