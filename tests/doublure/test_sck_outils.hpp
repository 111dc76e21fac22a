#pragma once
// What a binding builds to talk to ScreenCaptureKit, built here the same way: Blocks-ABI
// completion handlers made by hand that share their wait state with the waiter, an output
// class made at run time that records what it is handed, and the stream set-up calls.

#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "doublure/controle.h"
#include "test_objc_plateforme.hpp"

extern "C" const char* dispatch_queue_get_label(dispatch_queue_t queue);

namespace essai {

// ---- Blocks ----

constexpr int BLOC_COPIE_LIBERATION = 1 << 25;
constexpr int BLOC_SIGNATURE = 1 << 30;

struct DescripteurBloc {
  unsigned long reserve;
  unsigned long taille;
  void (*copier)(void* destination, const void* source);
  void (*disposer)(const void* bloc);
  const char* signature;
};

inline void* isa_bloc_pile() {
  static void* isa = dlsym(RTLD_DEFAULT, "_NSConcreteStackBlock");
  return isa;
}

// A stack block literal whose one captured variable is a shared reference to its state: the
// copy helper copies the reference into the heap copy, the dispose helper drops it.
template <class Etat, class... Args>
struct Bloc {
  void* isa;
  int drapeaux;
  int reserve;
  void (*invoquer)(Bloc*, Args...);
  const DescripteurBloc* descripteur;
  std::shared_ptr<Etat> etat;

  Bloc(std::shared_ptr<Etat> e, void (*f)(Bloc*, Args...), const char* signature)
      : isa(isa_bloc_pile()),
        drapeaux(BLOC_COPIE_LIBERATION | BLOC_SIGNATURE),
        reserve(0),
        invoquer(f),
        descripteur(descripteur_pour(signature)),
        etat(std::move(e)) {}

  static void copier(void* destination, const void* source) {
    // The runtime has copied the bytes; the reference must be copied as an object.
    new (&static_cast<Bloc*>(destination)->etat)
        std::shared_ptr<Etat>(static_cast<const Bloc*>(source)->etat);
  }
  static void disposer(const void* bloc) {
    const_cast<Bloc*>(static_cast<const Bloc*>(bloc))->etat.~shared_ptr<Etat>();
  }
  static const DescripteurBloc* descripteur_pour(const char* signature) {
    static const DescripteurBloc d{0, sizeof(Bloc), &copier, &disposer, signature};
    return &d;
  }
};

// ---- Waits ----

// One answer of a completion handler: what it received, retained, and the thread it ran on.
struct Reponse {
  std::mutex m;
  std::condition_variable cv;
  bool venue = false;
  id contenu = nullptr;
  id erreur = nullptr;
  long fil = 0;
  bool* venue_a_la_fin = nullptr;  // told, when the state goes, whether the answer came
  ~Reponse() {
    if (venue_a_la_fin) *venue_a_la_fin = venue;
    liberer(contenu);
    liberer(erreur);
  }
  void noter(id c, id e) {
    // Kept beyond the handler: retained, as the binding does.
    if (c) msg<id>(c, "retain");
    if (e) msg<id>(e, "retain");
    std::lock_guard<std::mutex> g(m);
    contenu = c;
    erreur = e;
    fil = doublure_fil_courant();
    venue = true;
    cv.notify_all();
  }
  bool attendre(double secondes) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::duration<double>(secondes), [&] { return venue; });
  }
};

using BlocContenu = Bloc<Reponse, id, id>;
using BlocFin = Bloc<Reponse, id>;

inline void sur_contenu(BlocContenu* b, id contenu, id erreur) {
  b->etat->noter(contenu, erreur);
}
inline void sur_fin(BlocFin* b, id erreur) {
  b->etat->noter(nullptr, erreur);
}

// Asks for the shareable content; the answer lands in the returned state.
inline std::shared_ptr<Reponse> demander_contenu() {
  auto r = std::make_shared<Reponse>();
  BlocContenu bloc(r, &sur_contenu, "v24@?0@\"SCShareableContent\"8@\"NSError\"16");
  reinterpret_cast<void (*)(Class, SEL, BOOL, BOOL, void*)> (&objc_msgSend)(
      objc_getClass("SCShareableContent"),
      sel_registerName("getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:"
                       "completionHandler:"),
      0, 1, &bloc);
  return r;
}

// Sends `selecteur` (start or stop) to the stream with a completion handler.
inline std::shared_ptr<Reponse> lancer(id flux, const char* selecteur) {
  auto r = std::make_shared<Reponse>();
  BlocFin bloc(r, &sur_fin, "v16@?0@\"NSError\"8");
  reinterpret_cast<void (*)(id, SEL, void*)> (&objc_msgSend)(flux, sel_registerName(selecteur),
                                                             &bloc);
  return r;
}

// "{domain} {code} : {localizedDescription}", read as a binding reads an error.
inline std::string texte_erreur(id e) {
  if (!e) return "(nil)";
  return texte(msg<id>(e, "domain")) + " " + std::to_string(msg<NSInteger>(e, "code")) + " : " +
         texte(msg<id>(e, "localizedDescription"));
}

// ---- Output object ----

struct PaquetRecu {
  NSInteger type = -1;
  long fil = 0;
  std::string file;  // label of the queue that ran the callback
  long echantillons = 0;
  bool a_donnees = false;
  std::vector<unsigned char> octets;
  bool a_description = false;
  AudioStreamBasicDescription description{};
};

struct ArretRecu {
  bool avec_erreur = false;
  std::string texte;
  long fil = 0;
};

// What an output object was handed, copied out during each callback.
struct Collecteur {
  std::mutex m;
  std::condition_variable cv;
  std::vector<PaquetRecu> paquets;
  std::vector<ArretRecu> arrets;
  // Set before the output is added: its callback then pushes no pool of its own.
  bool sans_bassin = false;

  template <class P>
  bool attendre(double secondes, P condition) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::duration<double>(secondes),
                       [&] { return condition(*this); });
  }
  long nombre(NSInteger type) {
    long n = 0;
    for (auto& p : paquets) n += p.type == type;
    return n;
  }
  std::vector<PaquetRecu> de_type(NSInteger type) {
    std::lock_guard<std::mutex> g(m);
    std::vector<PaquetRecu> v;
    for (auto& p : paquets) {
      if (p.type == type) v.push_back(p);
    }
    return v;
  }
};

inline ptrdiff_t decalage_lien(Class classe) {
  static ptrdiff_t d = ivar_getOffset(class_getInstanceVariable(classe, "recepteur"));
  return d;
}

// The object's link: a counted reference to its collector, owned by the object.
inline std::shared_ptr<Collecteur>*& lien(id objet) {
  return *reinterpret_cast<std::shared_ptr<Collecteur>**>(reinterpret_cast<char*>(objet) +
                                                          decalage_lien(object_getClass(objet)));
}

// On the output's queue, which is often one of the test's (no pool of the platform's there).
inline void sur_paquet(id self, SEL, id flux, CMSampleBufferRef paquet, NSInteger type) {
  auto* l = lien(self);
  if (!l || !flux) return;
  std::optional<Bassin> bassin;
  if (!(*l)->sans_bassin) bassin.emplace();
  PaquetRecu p;
  p.type = type;
  p.fil = doublure_fil_courant();
  p.file = dispatch_queue_get_label(nullptr);
  p.echantillons = CMSampleBufferGetNumSamples(paquet);
  if (CMBlockBufferRef b = CMSampleBufferGetDataBuffer(paquet)) {
    p.a_donnees = true;
    p.octets.resize(CMBlockBufferGetDataLength(b));
    if (!p.octets.empty()) CMBlockBufferCopyDataBytes(b, 0, p.octets.size(), p.octets.data());
  }
  if (auto* d = CMAudioFormatDescriptionGetStreamBasicDescription(
          CMSampleBufferGetFormatDescription(paquet))) {
    p.a_description = true;
    p.description = *d;
  }
  Collecteur& c = **l;
  std::lock_guard<std::mutex> g(c.m);
  c.paquets.push_back(std::move(p));
  c.cv.notify_all();
}

inline void sur_arret(id self, SEL, id, id erreur) {
  auto* l = lien(self);
  if (!l) return;
  ArretRecu a{erreur != nullptr, texte_erreur(erreur), doublure_fil_courant()};
  Collecteur& c = **l;
  std::lock_guard<std::mutex> g(c.m);
  c.arrets.push_back(a);
  c.cv.notify_all();
}

inline void sortie_dealloc(id self, SEL sel) {
  delete lien(self);
  objc_super s{self, objc_getClass("NSObject")};
  reinterpret_cast<void (*)(objc_super*, SEL)> (&objc_msgSendSuper)(&s, sel);
}

inline Class classe_sortie() {
  static Class c = [] {
    Class k = objc_allocateClassPair(objc_getClass("NSObject"), "EssaiSortieFlux", 0);
    Protocol* sortie = objc_getProtocol("SCStreamOutput");
    Protocol* delegue = objc_getProtocol("SCStreamDelegate");
    class_addProtocol(k, sortie);
    class_addProtocol(k, delegue);
    class_addIvar(k, "recepteur", sizeof(void*), 3, "^v");
    SEL s1 = sel_registerName("stream:didOutputSampleBuffer:ofType:");
    SEL s2 = sel_registerName("stream:didStopWithError:");
    class_addMethod(k, s1, reinterpret_cast<IMP>(&sur_paquet),
                    protocol_getMethodDescription(sortie, s1, 0, 1).types);
    class_addMethod(k, s2, reinterpret_cast<IMP>(&sur_arret),
                    protocol_getMethodDescription(delegue, s2, 0, 1).types);
    class_addMethod(k, sel_registerName("dealloc"), reinterpret_cast<IMP>(&sortie_dealloc),
                    "v16@0:8");
    objc_registerClassPair(k);
    return k;
  }();
  return c;
}

// A new output object (+1) linked to `collecteur`.
inline id nouvelle_sortie(std::shared_ptr<Collecteur> collecteur) {
  id o = msg<id>(msg<id>(classe_sortie(), "alloc"), "init");
  lien(o) = new std::shared_ptr<Collecteur>(std::move(collecteur));
  return o;
}

// ---- Stream set-up ----

struct ReglagesFlux {
  NSInteger taux = 16000;
  NSInteger canaux = 1;
  CMTime intervalle{1, 100, 1, 0};
  bool son = true;
};

inline id nouvelle_configuration(const ReglagesFlux& r) {
  id c = nouveau("SCStreamConfiguration");
  msg<void, BOOL>(c, "setCapturesAudio:", r.son);
  msg<void, NSInteger>(c, "setSampleRate:", r.taux);
  msg<void, NSInteger>(c, "setChannelCount:", r.canaux);
  msg<void, BOOL>(c, "setExcludesCurrentProcessAudio:", 1);
  msg<void, size_t>(c, "setWidth:", 2);
  msg<void, size_t>(c, "setHeight:", 2);
  msg<void, CMTime>(c, "setMinimumFrameInterval:", r.intervalle);
  msg<void, BOOL>(c, "setShowsCursor:", 0);
  return c;
}

// A stream (+1) on the first display of `contenu`, with `delegue` as its delegate.
inline id nouveau_flux(id contenu, const ReglagesFlux& r, id delegue) {
  Bassin bassin;
  id ecrans = msg<id>(contenu, "displays");
  id fenetres = msg<id>(objc_getClass("NSArray"), "array");
  id filtre = msg<id, id, id>(msg<id>(objc_getClass("SCContentFilter"), "alloc"),
                              "initWithDisplay:excludingWindows:",
                              msg<id, NSUInteger>(ecrans, "objectAtIndex:", 0), fenetres);
  id config = nouvelle_configuration(r);
  id flux = msg<id, id, id, id>(msg<id>(objc_getClass("SCStream"), "alloc"),
                                "initWithFilter:configuration:delegate:", filtre, config, delegue);
  liberer(filtre);
  liberer(config);
  return flux;
}

inline BOOL ajouter_sortie(id flux, id sortie, NSInteger type, dispatch_queue_t file, id* erreur) {
  return msg<BOOL, id, NSInteger, dispatch_queue_t, id*>(
      flux, "addStreamOutput:type:sampleHandlerQueue:error:", sortie, type, file, erreur);
}

// Waits until everything already handed to `file` has run.
inline bool vider_file(dispatch_queue_t file) {
  struct Marque {
    std::mutex m;
    std::condition_variable cv;
    bool fait = false;
  };
  auto marque = std::make_shared<Marque>();
  dispatch_async_f(file, new std::shared_ptr<Marque>(marque), [](void* p) {
    std::unique_ptr<std::shared_ptr<Marque>> m(static_cast<std::shared_ptr<Marque>*>(p));
    std::lock_guard<std::mutex> g((*m)->m);
    (*m)->fait = true;
    (*m)->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(marque->m);
  return marque->cv.wait_for(l, std::chrono::seconds(10), [&] { return marque->fait; });
}

}  // namespace essai
