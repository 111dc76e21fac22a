#include "capture_mac/macos/energie.hpp"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture_mac/bibliotheque.hpp"
#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/macos/chargeur.hpp"
#include "capture_mac/macos/objc.hpp"
#include "capture_mac/seance.hpp"

namespace capture_mac::macos {
namespace {

// IOKit's C interface, declared from its documentation: objects are Mach port names.
using io_object_t = std::uint32_t;
using io_connect_t = io_object_t;
using io_service_t = io_object_t;
using IOReturn = int;
struct IONotificationPort;
using IONotificationPortRef = IONotificationPort*;
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, std::uint32_t type,
                                           void* argument);

// The root power domain's messages (IOKit's common messages 0x270, 0x280, 0x300, 0x320).
constexpr std::uint32_t kIOMessageCanSystemSleep = 0xe0000270;
constexpr std::uint32_t kIOMessageSystemWillSleep = 0xe0000280;
constexpr std::uint32_t kIOMessageSystemHasPoweredOn = 0xe0000300;

// What is called, one line each: the field and symbol, then its exact type.
#define CAPTURE_MAC_IOKIT(X)                                                                  \
  X(IORegisterForSystemPower,                                                                 \
    io_connect_t (*)(void*, IONotificationPortRef*, IOServiceInterestCallback, io_object_t*)) \
  X(IONotificationPortSetDispatchQueue, void (*)(IONotificationPortRef, dispatch_queue_t))    \
  X(IOAllowPowerChange, IOReturn (*)(io_connect_t, std::intptr_t))                            \
  X(IODeregisterForSystemPower, IOReturn (*)(io_object_t*))                                   \
  X(IONotificationPortDestroy, void (*)(IONotificationPortRef))                               \
  X(IOServiceClose, IOReturn (*)(io_connect_t))

#ifdef __APPLE__
constexpr const char* IOKIT = "/System/Library/Frameworks/IOKit.framework/IOKit";
#else
// The stand-in, which the other frameworks' load has already brought in: found by its name.
constexpr const char* IOKIT = "libdoublure_macos.so";
#endif

struct Inscription {
#define CAPTURE_MAC_CHAMP(nom, type) std::type_identity_t<type> nom = nullptr;
  CAPTURE_MAC_IOKIT(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
  // Written before the queue is set, read by every message on it.
  std::atomic<io_connect_t> racine{0};
  IONotificationPortRef port = nullptr;
  io_object_t notifiant = 0;
  dispatch_queue_t file = nullptr;
  void (*liberer_file)(void*) = nullptr;
};

// Behind `verrou`: whether this process has tried, where IOKit is, the registration held.
std::mutex verrou;
bool tentee = false;
const char* chemin_deplace = nullptr;
Inscription* courante = nullptr;
// Every registration ever made stays reachable: a message already on its queue may still read
// it after a test let it go.
std::vector<std::unique_ptr<Inscription>>* toutes = nullptr;

// On our queue, one message at a time. Sleep is allowed at once, so that it is never delayed.
// "Can sleep" comes only for a sleep that may be refused: a forced one (the lid closed, the
// battery low) sends "will sleep" alone, so the sleep is noted there only. A queue of ours
// drains no autorelease pool: what IOKit's calls autorelease goes into this one.
void recevoir(void* refcon, io_service_t, std::uint32_t type, void* argument) noexcept {
  auto* i = static_cast<Inscription*>(refcon);
  Bassin bassin;
  const auto permettre = [&] {
    i->IOAllowPowerChange(i->racine.load(), reinterpret_cast<std::intptr_t>(argument));
  };
  switch (type) {
    case kIOMessageCanSystemSleep:
      permettre();
      break;
    case kIOMessageSystemWillSleep:
      signaler_sommeil(horloge::maintenant());
      permettre();
      break;
    case kIOMessageSystemHasPoweredOn:
      signaler_reveil(horloge::maintenant());
      break;
    default:
      // The early wake and everything else: nothing to do, and nothing to acknowledge.
      break;
  }
}

// Registers with the frameworks loaded in `c`; the reason when it cannot, or empty.
std::string inscrire(const Cadre& c) {
  auto i = std::make_unique<Inscription>();
  try {
    BibliothequeChargee iokit =
        BibliothequeChargee::ouvrir("IOKit", chemin_deplace ? chemin_deplace : IOKIT);
    // Never closed: the registration serves the process until it ends.
    iokit.laisser_ouverte();
#define CAPTURE_MAC_LIER(nom, type) iokit.lier(i->nom, #nom);
    CAPTURE_MAC_IOKIT(CAPTURE_MAC_LIER)
#undef CAPTURE_MAC_LIER
  } catch (const ErreurExecution& e) {
    return e.what();
  }

  i->file = c.dispatch_queue_create("Quorvel energie", nullptr);
  if (!i->file) return "file de réception impossible à créer";
  i->liberer_file = c.dispatch_release;
  const io_connect_t racine =
      i->IORegisterForSystemPower(i.get(), &i->port, &recevoir, &i->notifiant);
  if (racine == 0) {
    c.dispatch_release(i->file);
    return "inscription refusée par le système";
  }
  i->racine.store(racine);
  i->IONotificationPortSetDispatchQueue(i->port, i->file);
  if (!toutes) toutes = new std::vector<std::unique_ptr<Inscription>>;
  courante = i.get();
  toutes->push_back(std::move(i));
  return {};
}

void ecrire(const std::string& raison) noexcept {
  try {
    std::cerr << "Veille du Mac non suivie : " + raison + " ; la capture continue sans.\n"
              << std::flush;
  } catch (...) {
    // Nothing more can be said if standard error cannot take it.
  }
}

}  // namespace

void suivre_energie() noexcept {
  std::lock_guard<std::mutex> garde(verrou);
  if (tentee) return;
  const Cadre* c = nullptr;
  try {
    c = &charger();
  } catch (...) {
    // The start attempt that follows reports it; the next one tries again.
    return;
  }
  tentee = true;
  std::string raison;
  try {
    raison = inscrire(*c);
  } catch (...) {
    raison = "mémoire insuffisante";
  }
  if (!raison.empty()) ecrire(raison);
}

namespace essais {

void deplacer_iokit(const char* chemin) {
  std::lock_guard<std::mutex> garde(verrou);
  chemin_deplace = chemin;
}

void oublier_energie() {
  std::lock_guard<std::mutex> garde(verrou);
  tentee = false;
  Inscription* i = std::exchange(courante, nullptr);
  if (!i) return;
  i->IODeregisterForSystemPower(&i->notifiant);
  i->IOServiceClose(i->racine.load());
  i->IONotificationPortDestroy(i->port);
  i->liberer_file(i->file);
}

bool energie_suivie() {
  std::lock_guard<std::mutex> garde(verrou);
  return courante != nullptr;
}

}  // namespace essais

}  // namespace capture_mac::macos
