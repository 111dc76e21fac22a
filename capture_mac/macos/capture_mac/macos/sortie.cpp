#include "capture_mac/macos/sortie.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "capture_mac/erreurs.hpp"
#include "capture_mac/horloge.hpp"
#include "capture_mac/macos/erreurs_ns.hpp"
#include "capture_mac/macos/lecture.hpp"

namespace capture_mac::macos {

CacheClasses _classes;

namespace {

// The cell behind the ivar `recepteur`. All zero bytes is a valid, free, absent link of an
// object that has delivered nothing.
struct Lien {
  std::atomic<std::uint32_t> pris;
  std::shared_ptr<Prise>* prise;
  // When the stream last handed this object anything, on the horloge; outside the lock.
  std::atomic<double> livraison;
  // The CoreMedia table that its packets are read through, and what their reading keeps:
  // delivery queue only.
  std::atomic<const ModulesCoreMedia*> coremedia;
  LectureFlux lecture;
};
static_assert(std::is_trivially_destructible_v<Lien>,
              "the runtime frees the object without running any destructor of ours");
constexpr const char* ENCODAGE_LIEN = "{LienRecepteur=I^vd^v{LectureFlux=B{FormatSon=dqqBB}}}";

constexpr std::uint8_t log2(std::size_t n) {
  std::uint8_t r = 0;
  while (n > 1) {
    n >>= 1;
    ++r;
  }
  return r;
}

// Creation of the class is serialised: the runtime refuses a second class of the same name.
std::mutex verrou_classe;
// Where the cell lies in an output object; set before the class is published.
std::atomic<std::ptrdiff_t> decalage{0};

Lien& lien_de(id objet) {
  return *reinterpret_cast<Lien*>(reinterpret_cast<char*>(objet) +
                                  decalage.load(std::memory_order_acquire));
}

// The cell's lock: held only to swap or copy one pointer, never across a call or a wait.
// Waiting goes to the system's futex, not a spin.
class Garde {
 public:
  explicit Garde(Lien& lien) : lien_(lien) {
    while (lien_.pris.exchange(1, std::memory_order_acquire) != 0) {
      lien_.pris.wait(1, std::memory_order_relaxed);
    }
  }
  ~Garde() {
    lien_.pris.store(0, std::memory_order_release);
    lien_.pris.notify_one();
  }
  Garde(const Garde&) = delete;
  Garde& operator=(const Garde&) = delete;

 private:
  Lien& lien_;
};

// The linked receiver, or null.
std::shared_ptr<Prise> prise(id sortie) noexcept {
  Lien& lien = lien_de(sortie);
  Garde garde(lien);
  return lien.prise ? *lien.prise : std::shared_ptr<Prise>();
}

// stream:didOutputSampleBuffer:ofType:, on the stream's delivery queue. A screen frame costs
// one store and one comparison: it is the stream's heartbeat while nothing plays. The queue is
// ours (dispatch_queue_create), which drains no autorelease pool: a packet's reading has its
// own.
void recu(id self, SEL, id, CMSampleBufferRef paquet, NSInteger type) noexcept {
  Lien& lien = lien_de(self);
  lien.livraison.store(horloge::maintenant(), std::memory_order_relaxed);
  if (type != SCStreamOutputTypeAudio) return;
  try {
    Bassin bassin;
    if (const std::shared_ptr<Prise> p = prise(self)) {
      lire_paquet(lien.coremedia.load(std::memory_order_acquire), paquet, *p->noyau(),
                  lien.lecture);
    }
  } catch (...) {
    // Nothing may leave a callback into the platform.
  }
}

// stream:didStopWithError:, on a thread of the platform's choosing.
void arrete(id self, SEL, id, id erreur) noexcept {
  try {
    Bassin bassin;
    if (const std::shared_ptr<Prise> p = prise(self)) {
      std::string texte;
      try {
        texte = _texte(erreur);
      } catch (...) {
        // The stop stands even when its error cannot be read.
        texte = "(erreur illisible)";
      }
      const std::optional<std::int64_t> code = _code(erreur);
      p->arret(cause_arret(code), code, texte);
    }
  } catch (...) {
    // Nothing may leave a callback into the platform.
  }
}

// The type encoding that the protocol declares for `selecteur` (optional or required), or
// `defaut` when the protocol is unknown or does not declare it.
const char* encodage(const Cadre& c, Protocol* protocole, SEL selecteur, const char* defaut) {
  if (!protocole) return defaut;
  for (const BOOL requise : {NO, YES}) {
    const objc_method_description d =
        c.protocol_getMethodDescription(protocole, selecteur, requise, YES);
    if (d.types) return d.types;
  }
  return defaut;
}

// Null if the runtime would not allocate the class (its name is taken).
Class creer(const Cadre& c) {
  Protocol* protocole_sortie = c.objc_getProtocol("SCStreamOutput");
  Protocol* protocole_delegue = c.objc_getProtocol("SCStreamDelegate");
  Class classe = c.objc_allocateClassPair(c.cls.NSObject, NOM_CLASSE_SORTIE, 0);
  if (!classe) return nullptr;
  if (!c.class_addIvar(classe, "recepteur", sizeof(Lien), log2(alignof(Lien)), ENCODAGE_LIEN)) {
    throw ErreurExecution("le runtime refuse le lien recepteur de la classe QuorvelSortieAudio");
  }
  for (Protocol* p : {protocole_sortie, protocole_delegue}) {
    if (p) c.class_addProtocol(classe, p);
  }
  const SEL sortie = c.sel.stream_didOutputSampleBuffer_ofType;
  const SEL arret = c.sel.stream_didStopWithError;
  c.class_addMethod(classe, sortie, reinterpret_cast<IMP>(&recu),
                    encodage(c, protocole_sortie, sortie, ENCODAGE_SORTIE));
  c.class_addMethod(classe, arret, reinterpret_cast<IMP>(&arrete),
                    encodage(c, protocole_delegue, arret, ENCODAGE_ARRET));
  c.objc_registerClassPair(classe);
  return classe;
}

}  // namespace

Class _classe_sortie() {
  if (Class classe = _classes.sortie.load(std::memory_order_acquire)) return classe;
  const Cadre& c = charger();
  std::lock_guard<std::mutex> garde(verrou_classe);
  if (Class classe = _classes.sortie.load(std::memory_order_acquire)) return classe;

  // Another copy of this code in the process may have registered it already.
  Class classe = c.objc_lookUpClass(NOM_CLASSE_SORTIE);
  if (!classe) classe = creer(c);
  if (!classe) classe = c.objc_lookUpClass(NOM_CLASSE_SORTIE);
  if (!classe) throw ErreurExecution("le runtime refuse la classe QuorvelSortieAudio");

  Ivar ivar = c.class_getInstanceVariable(classe, "recepteur");
  const char* type = ivar ? c.ivar_getTypeEncoding(ivar) : nullptr;
  if (!type || std::strcmp(type, ENCODAGE_LIEN) != 0) {
    throw ErreurExecution(
        "une classe QuorvelSortieAudio sans le lien recepteur attendu est déjà enregistrée");
  }
  decalage.store(c.ivar_getOffset(ivar), std::memory_order_release);
  _classes.sortie.store(classe, std::memory_order_release);
  return classe;
}

std::shared_ptr<void> nouvelle_sortie() {
  const Class classe = _classe_sortie();
  const Cadre& c = charger();
  Objet objet = nouveau(c, classe);
  if (!objet) throw ErreurExecution("l'objet de sortie n'a pas pu être créé");
  // No stream knows the object yet: the cell can be made without its lock.
  Lien* lien = ::new (static_cast<void*>(&lien_de(objet.get()))) Lien{};
  lien->coremedia.store(&c.coremedia, std::memory_order_release);
  return std::shared_ptr<void>(objet.lacher(), [](void* p) {
    const id sortie = static_cast<id>(p);
    delier(sortie);
    Objet::relacher(sortie);
  });
}

void lier(id sortie, std::shared_ptr<Prise> prise) {
  auto* boite = prise ? new std::shared_ptr<Prise>(std::move(prise)) : nullptr;
  Lien& lien = lien_de(sortie);
  std::shared_ptr<Prise>* ancienne;
  {
    Garde garde(lien);
    ancienne = std::exchange(lien.prise, boite);
  }
  delete ancienne;
}

void lier(id sortie, std::shared_ptr<Noyau> noyau) {
  lier(sortie, noyau ? std::make_shared<Prise>(std::move(noyau)) : std::shared_ptr<Prise>());
}

void delier(id sortie) noexcept {
  Lien& lien = lien_de(sortie);
  std::shared_ptr<Prise>* ancienne;
  {
    Garde garde(lien);
    ancienne = std::exchange(lien.prise, nullptr);
  }
  // Outside the lock: this may drop the last reference to a recorder.
  delete ancienne;
}

std::shared_ptr<Noyau> noyau_lie(id sortie) noexcept {
  const std::shared_ptr<Prise> p = prise(sortie);
  return p ? p->noyau() : nullptr;
}

void lire_avec(id sortie, const ModulesCoreMedia* coremedia) noexcept {
  lien_de(sortie).coremedia.store(coremedia, std::memory_order_release);
}

double derniere_livraison(id sortie) noexcept {
  return lien_de(sortie).livraison.load(std::memory_order_relaxed);
}

}  // namespace capture_mac::macos
