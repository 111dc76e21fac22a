#include "coremedia/appels.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "doublure/controle_systeme.h"

namespace doublure::cm {
namespace {

constexpr std::size_t N = static_cast<std::size_t>(Fonction::nombre);

struct Description {
  const char* nom;
  bool rend_un_statut;  // only such functions can be scripted to fail
};

constexpr std::array<Description, N> fonctions{{
    {"CMSampleBufferGetNumSamples", false},
    {"CMSampleBufferGetDataBuffer", false},
    {"CMSampleBufferGetFormatDescription", false},
    {"CMSampleBufferGetPresentationTimeStamp", false},
    {"CMBlockBufferGetDataLength", false},
    {"CMBlockBufferCopyDataBytes", true},
    {"CMBlockBufferReplaceDataBytes", true},
    {"CMBlockBufferAssureBlockMemory", true},
    {"CMBlockBufferCreateWithMemoryBlock", true},
    {"CMAudioFormatDescriptionCreate", true},
    {"CMAudioFormatDescriptionGetStreamBasicDescription", false},
    {"CMFormatDescriptionGetMediaType", false},
    {"CMAudioSampleBufferCreateReadyWithPacketDescriptions", true},
    {"CMTimeMake", false},
    {"CFRetain", false},
    {"CFRelease", false},
    {"CFGetRetainCount", false},
}};

struct Echec {
  int fois = 0;
  OSStatus statut = 0;
};

std::array<std::atomic<long>, N> compteurs{};
std::mutex verrou_echecs;
std::array<Echec, N> echecs{};           // behind verrou_echecs
std::atomic<bool> echecs_prevus{false};  // spares the lock while nothing is scripted

int indice(const char* nom) {
  if (!nom) return -1;
  for (std::size_t i = 0; i < N; ++i)
    if (std::strcmp(fonctions[i].nom, nom) == 0) return static_cast<int>(i);
  return -1;
}

}  // namespace

OSStatus appel(Fonction f) {
  const auto i = static_cast<std::size_t>(f);
  compteurs[i].fetch_add(1, std::memory_order_relaxed);
  if (!echecs_prevus.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> g(verrou_echecs);
  if (echecs[i].fois <= 0) return 0;
  --echecs[i].fois;
  return echecs[i].statut;
}

void reinitialiser_appels() {
  {
    std::lock_guard<std::mutex> g(verrou_echecs);
    echecs.fill(Echec{});
    echecs_prevus.store(false);
  }
  for (auto& c : compteurs) c.store(0);
}

}  // namespace doublure::cm

using namespace doublure;
using namespace doublure::cm;

extern "C" int doublure_coremedia_echouer(const char* fonction, int fois, int32_t statut) {
  const int i = indice(fonction);
  if (i < 0 || !fonctions[static_cast<std::size_t>(i)].rend_un_statut) return -1;
  std::lock_guard<std::mutex> g(verrou_echecs);
  echecs[static_cast<std::size_t>(i)] = fois > 0 && statut != 0 ? Echec{fois, statut} : Echec{};
  echecs_prevus.store(true, std::memory_order_release);
  return 0;
}

extern "C" long doublure_coremedia_appels(const char* fonction) {
  if (!fonction) {
    long total = 0;
    for (std::size_t i = 0; i < N; ++i)
      if (fonctions[i].nom[1] == 'M') total += compteurs[i].load();
    return total;
  }
  const int i = indice(fonction);
  return i < 0 ? -1 : compteurs[static_cast<std::size_t>(i)].load();
}
