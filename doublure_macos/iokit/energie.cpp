// IOKit's power notifications: registrations with the root power domain, their notification
// ports, the acknowledgements of sleep, and the controls that put the system to sleep and wake
// it up.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "doublure/controle.h"
#include "doublure/controle_energie.h"
#include "interne/systeme.hpp"
#include "sck/etat.hpp"
#include "sck/flux.hpp"

extern "C" {
using io_object_t = std::uint32_t;
using io_connect_t = io_object_t;
using io_service_t = io_object_t;
using IOReturn = int;
using IOServiceInterestCallback = void (*)(void* refcon, io_service_t service, std::uint32_t type,
                                           void* argument);
// The notification port; its queue is behind the state's lock.
struct IONotificationPort {
  dispatch_queue_t file = nullptr;
};
void dispatch_async_f(dispatch_queue_t file, void* contexte, void (*fonction)(void*));
void dispatch_retain(void* objet);
void dispatch_release(void* objet);
}

namespace {

constexpr std::uint32_t CAN_SYSTEM_SLEEP = 0xe0000270;
constexpr std::uint32_t SYSTEM_WILL_SLEEP = 0xe0000280;
constexpr std::uint32_t SYSTEM_HAS_POWERED_ON = 0xe0000300;
constexpr std::uint32_t SYSTEM_WILL_POWER_ON = 0xe0000320;
constexpr IOReturn SUCCES = 0;
constexpr IOReturn MAUVAIS_ARGUMENT = static_cast<IOReturn>(0xe00002c2);
// The service that messages name: the root power domain.
constexpr io_service_t DOMAINE_RACINE = 1;
constexpr long ARRET_PAR_LE_SYSTEME = -3821;
constexpr double ATTENTE_MESSAGE = 5.0;

struct Inscription {
  void* refcon;
  IOServiceInterestCallback rappel;
  io_connect_t racine;
  io_object_t notifiant;
  IONotificationPort* port;
  bool tenue = true;  // behind the state's lock: neither deregistered nor its port destroyed
};

struct Message {
  std::shared_ptr<Inscription> inscription;
  std::uint32_t type;
  std::intptr_t numero;
  bool a_permettre;
  // Behind the state's lock.
  bool fini = false;
  bool livre = false;
  bool permis = false;
};

struct Etat {
  std::mutex verrou;
  std::condition_variable fin;  // a message's callback returned
  bool refuser = false;
  io_object_t suivant = 0x100;  // Mach port names are never 0
  std::intptr_t numero = 0;
  std::vector<std::shared_ptr<Inscription>> inscriptions;
  std::map<std::intptr_t, std::shared_ptr<Message>> en_cours;
  std::atomic<long> compteurs[5] = {};
};

Etat& etat() {
  static auto* e = new Etat();  // outlives static destructors and late messages
  return *e;
}

void compter(doublure_energie_compteur c, long n = 1) {
  etat().compteurs[c].fetch_add(n);
}

}  // namespace

namespace {

// On the registration's queue.
void delivrer(void* contexte) {
  auto* m = static_cast<std::shared_ptr<Message>*>(contexte);
  const std::shared_ptr<Message> message = std::move(*m);
  delete m;
  Etat& e = etat();
  bool tenue;
  {
    std::lock_guard<std::mutex> g(e.verrou);
    tenue = message->inscription->tenue;
  }
  if (tenue) {
    const Inscription& i = *message->inscription;
    i.rappel(i.refcon, DOMAINE_RACINE, message->type, reinterpret_cast<void*>(message->numero));
  }
  std::lock_guard<std::mutex> g(e.verrou);
  message->livre = tenue;
  message->fini = true;
  e.fin.notify_all();
}

// Sends `type` to every registration, each on its queue, and waits for their callbacks.
long envoyer(std::uint32_t type, bool a_permettre) {
  Etat& e = etat();
  std::vector<std::shared_ptr<Message>> envoyes;
  {
    std::lock_guard<std::mutex> g(e.verrou);
    for (const auto& i : e.inscriptions) {
      if (!i->tenue) continue;
      auto m = std::make_shared<Message>();
      m->inscription = i;
      m->type = type;
      m->numero = ++e.numero;
      m->a_permettre = a_permettre;
      envoyes.push_back(m);
      if (a_permettre) compter(DOUBLURE_ENERGIE_A_PERMETTRE);
      if (!i->port->file) {
        m->fini = true;  // nowhere to deliver it
        continue;
      }
      e.en_cours[m->numero] = m;
      dispatch_async_f(i->port->file, new std::shared_ptr<Message>(m), &delivrer);
    }
  }
  long livres = 0;
  std::unique_lock<std::mutex> l(e.verrou);
  for (const auto& m : envoyes) {
    e.fin.wait_for(l, std::chrono::duration<double>(ATTENTE_MESSAGE), [&] { return m->fini; });
    e.en_cours.erase(m->numero);
    if (m->livre) ++livres;
    if (m->a_permettre) compter(m->permis ? DOUBLURE_ENERGIE_PERMIS : DOUBLURE_ENERGIE_NON_PERMIS);
  }
  compter(DOUBLURE_ENERGIE_MESSAGES, livres);
  return livres;
}

Inscription* trouver(io_connect_t racine) {
  for (const auto& i : etat().inscriptions) {
    if (i->racine == racine && i->tenue) return i.get();
  }
  return nullptr;
}

// Drops the registrations that are no longer held once nothing can reach them.
void oublier_lachees() {
  auto& v = etat().inscriptions;
  v.erase(std::remove_if(v.begin(), v.end(), [](const auto& i) { return !i->tenue && !i->port; }),
          v.end());
}

}  // namespace

extern "C" {

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPort** port,
                                      IOServiceInterestCallback rappel, io_object_t* notifiant) {
  Etat& e = etat();
  std::lock_guard<std::mutex> g(e.verrou);
  if (e.refuser || !port || !rappel || !notifiant) return 0;
  auto i = std::make_shared<Inscription>();
  i->refcon = refcon;
  i->rappel = rappel;
  i->racine = e.suivant++;
  i->notifiant = e.suivant++;
  i->port = new IONotificationPort;
  e.inscriptions.push_back(i);
  *port = i->port;
  *notifiant = i->notifiant;
  return i->racine;
}

void IONotificationPortSetDispatchQueue(IONotificationPort* port, dispatch_queue_t file) {
  if (!port) return;
  if (file) {
    dispatch_retain(file);
    doublure::file_du_systeme(file);
  }
  dispatch_queue_t ancienne;
  {
    std::lock_guard<std::mutex> g(etat().verrou);
    ancienne = std::exchange(port->file, file);
  }
  if (ancienne) dispatch_release(ancienne);
}

IOReturn IOAllowPowerChange(io_connect_t racine, std::intptr_t numero) {
  // Called from the power callback, on the client's queue.
  doublure::autoliberer_sur_file_du_client();
  Etat& e = etat();
  std::lock_guard<std::mutex> g(e.verrou);
  const auto it = e.en_cours.find(numero);
  if (it == e.en_cours.end() || !it->second->a_permettre || it->second->permis ||
      it->second->inscription->racine != racine || !trouver(racine)) {
    compter(DOUBLURE_ENERGIE_PERMIS_INDUS);
    return MAUVAIS_ARGUMENT;
  }
  it->second->permis = true;
  return SUCCES;
}

IOReturn IODeregisterForSystemPower(io_object_t* notifiant) {
  Etat& e = etat();
  std::lock_guard<std::mutex> g(e.verrou);
  for (const auto& i : e.inscriptions) {
    if (notifiant && i->notifiant == *notifiant && i->tenue) {
      i->tenue = false;
      *notifiant = 0;
      oublier_lachees();
      return SUCCES;
    }
  }
  return MAUVAIS_ARGUMENT;
}

IOReturn IOServiceClose(io_connect_t racine) {
  std::lock_guard<std::mutex> g(etat().verrou);
  for (const auto& i : etat().inscriptions) {
    if (i->racine == racine) return SUCCES;
  }
  return MAUVAIS_ARGUMENT;
}

void IONotificationPortDestroy(IONotificationPort* port) {
  if (!port) return;
  dispatch_queue_t file;
  {
    Etat& e = etat();
    std::lock_guard<std::mutex> g(e.verrou);
    for (const auto& i : e.inscriptions) {
      if (i->port == port) {
        i->tenue = false;
        i->port = nullptr;
      }
    }
    oublier_lachees();
    file = port->file;
    delete port;
  }
  if (file) dispatch_release(file);
}

void doublure_energie_reinitialiser(void) {
  Etat& e = etat();
  std::lock_guard<std::mutex> g(e.verrou);
  e.refuser = false;
  for (auto& c : e.compteurs) c.store(0);
}

void doublure_energie_refuser(int refuser) {
  std::lock_guard<std::mutex> g(etat().verrou);
  etat().refuser = refuser != 0;
}

long doublure_energie_inscriptions(void) {
  std::lock_guard<std::mutex> g(etat().verrou);
  return static_cast<long>(std::count_if(etat().inscriptions.begin(), etat().inscriptions.end(),
                                         [](const auto& i) { return i->tenue; }));
}

namespace {

// The system stops every live stream, and its stop notifications have been handled.
void arreter_flux(long code) {
  doublure_sck_arreter_flux(doublure::sck::DOMAINE, code ? code : ARRET_PAR_LE_SYSTEME, nullptr);
  doublure_sck_attendre_fils(ATTENTE_MESSAGE);
}

long endormir(bool forcee) {
  // A sleep that may not be refused asks nobody whether it may happen.
  return (forcee ? 0 : envoyer(CAN_SYSTEM_SLEEP, true)) + envoyer(SYSTEM_WILL_SLEEP, true);
}

long annoncer_reveil() {
  return envoyer(SYSTEM_WILL_POWER_ON, false) + envoyer(SYSTEM_HAS_POWERED_ON, false);
}

// The streams that slept stay silent, as the platform's often do after a wake, and tell
// nobody; those started from now on deliver.
void abandonner_flux() {
  for (const auto& m : doublure::sck::Moteur::tous()) m->abandonner();
  doublure_sck_geler(0);
}

}  // namespace

long doublure_energie_dormir(enum doublure_veille veille) {
  const long livres = endormir(false);
  if (veille == DOUBLURE_VEILLE_ARRET) {
    // The system is asleep only once its stop notifications have been handled.
    arreter_flux(ARRET_PAR_LE_SYSTEME);
  } else {
    doublure_sck_geler(DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  }
  return livres;
}

long doublure_energie_reveiller(void) {
  abandonner_flux();
  return annoncer_reveil();
}

long doublure_energie_veille(const struct doublure_scenario_veille* s) {
  if (!s) return -1;
  if (s->arret == DOUBLURE_ARRET_AVANT) arreter_flux(s->code);
  long livres = endormir(s->forcee != 0);
  if (s->arret == DOUBLURE_ARRET_PENDANT) arreter_flux(s->code);
  doublure_sck_geler(DOUBLURE_GEL_SON | DOUBLURE_GEL_IMAGES);
  if (s->horloge_mac && s->avancer) s->avancer(s->duree);
  if (s->arret == DOUBLURE_ARRET_APRES) {
    // Still frozen while the wake is told, then stopped: the stop comes to a client awake.
    livres += annoncer_reveil();
    arreter_flux(s->code);
    abandonner_flux();
    return livres;
  }
  abandonner_flux();
  return livres + annoncer_reveil();
}

long doublure_energie_compte(enum doublure_energie_compteur compteur) {
  if (compteur < DOUBLURE_ENERGIE_MESSAGES || compteur > DOUBLURE_ENERGIE_PERMIS_INDUS) return -1;
  return etat().compteurs[compteur].load();
}

}  // extern "C"
