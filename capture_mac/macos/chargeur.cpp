#include "capture_mac/macos/chargeur.hpp"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "capture_mac/erreurs.hpp"

namespace capture_mac::macos {
namespace {

constexpr std::size_t NOMBRE = static_cast<std::size_t>(Bibliotheque::nombre);

// Where each library lives. On a Mac, the system's own paths; elsewhere, our stand-in
// frameworks, found by the loader's normal search, and Debian's Blocks runtime.
#ifdef __APPLE__
constexpr std::array<Emplacement, NOMBRE> EMPLACEMENTS{{
    {"libobjc", "/usr/lib/libobjc.A.dylib"},
    {"Foundation", "/System/Library/Frameworks/Foundation.framework/Foundation"},
    {"CoreFoundation", "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation"},
    {"CoreMedia", "/System/Library/Frameworks/CoreMedia.framework/CoreMedia"},
    {"CoreGraphics", "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics"},
    {"ScreenCaptureKit",
     "/System/Library/Frameworks/ScreenCaptureKit.framework/ScreenCaptureKit"},
    {"libdispatch", "/usr/lib/system/libdispatch.dylib"},
    {"libsystem_blocks", "/usr/lib/system/libsystem_blocks.dylib"},
    {"libSystem", "/usr/lib/libSystem.B.dylib"},
}};
#else
constexpr const char* DOUBLURE = "libdoublure_macos.so";
constexpr std::array<Emplacement, NOMBRE> EMPLACEMENTS{{
    {"libobjc", DOUBLURE},
    {"Foundation", DOUBLURE},
    {"CoreFoundation", DOUBLURE},
    {"CoreMedia", DOUBLURE},
    {"CoreGraphics", DOUBLURE},
    {"ScreenCaptureKit", DOUBLURE},
    {"libdispatch", DOUBLURE},
    {"libBlocksRuntime", "libBlocksRuntime.so.0"},
    {"libSystem", DOUBLURE},
}};
#endif

#ifndef __APPLE__
// The stand-in beside the module that holds this code, where the build puts it and where the
// loader's search from our own run path would find it; null when it is not there. Sanitizers
// intercept dlopen and search from their own library instead, so a search by name alone
// misses it under them.
void* ouvrir_a_cote(const char* nom) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&ouvrir_a_cote), &info) || !info.dli_fname) {
    return nullptr;
  }
  std::string chemin = info.dli_fname;
  const auto barre = chemin.rfind('/');
  if (barre == std::string::npos) return nullptr;
  chemin.resize(barre + 1);
  chemin += nom;
  return ::dlopen(chemin.c_str(), RTLD_NOW | RTLD_LOCAL);
}
#endif

// Everything below is guarded by `verrou`; `courant` and `dernier` are also read without it.
std::mutex verrou;
std::array<const char*, NOMBRE> chemins_deplaces{};
std::set<std::string>* symboles_caches = nullptr;
// The cadre that charger() hands out, or null when the next use must load.
std::atomic<const Cadre*> courant{nullptr};
// The cadre last loaded; never cleared, since objects and recorders made with it live on.
std::atomic<const Cadre*> dernier{nullptr};
// Every cadre ever loaded, kept reachable for the life of the process.
std::vector<const Cadre*>* tous = nullptr;

Emplacement emplacement_verrouille(Bibliotheque b) {
  const auto i = static_cast<std::size_t>(b);
  Emplacement e = EMPLACEMENTS[i];
  if (chemins_deplaces[i]) e.chemin = chemins_deplaces[i];
  return e;
}

class Chargement {
 public:
  void* symbole(Bibliotheque b, const char* nom) {
    void* adresse = chercher(b, nom);
    if (!adresse) {
      const Emplacement e = emplacement_verrouille(b);
      throw ErreurExecution(std::string("symbole ") + nom + " introuvable dans " + e.nom + " (" +
                            e.chemin + ")");
    }
    return adresse;
  }
  // A symbol that may be missing.
  void* facultatif(Bibliotheque b, const char* nom) { return chercher(b, nom); }
  void ouvrir(Bibliotheque b) { (void)poignee(b); }

  template <class F>
  void lier(F& fonction, Bibliotheque b, const char* nom) {
    fonction = reinterpret_cast<F>(symbole(b, nom));
  }

 private:
  void* poignee(Bibliotheque b) {
    const auto i = static_cast<std::size_t>(b);
    if (poignees_[i]) return poignees_[i];
    const Emplacement e = emplacement_verrouille(b);
    void* p = nullptr;
#ifndef __APPLE__
    if (e.chemin == DOUBLURE) p = ouvrir_a_cote(DOUBLURE);
#endif
    ::dlerror();
    if (!p) p = ::dlopen(e.chemin, RTLD_NOW | RTLD_LOCAL);
    if (!p) {
      const char* raison = ::dlerror();
      throw ErreurExecution(std::string("impossible de charger ") + e.nom + " (" + e.chemin +
                            ") : " + (raison ? raison : "raison inconnue"));
    }
    // Never closed: the frameworks serve the process until it ends.
    poignees_[i] = p;
    return p;
  }
  void* chercher(Bibliotheque b, const char* nom) {
    void* p = poignee(b);
    if (symboles_caches && symboles_caches->count(nom)) return nullptr;
    return ::dlsym(p, nom);
  }

  std::array<void*, NOMBRE> poignees_{};
};

void remplir(Cadre& c) {
  Chargement l;
  using B = Bibliotheque;

  l.lier(c.objc_msgSend, B::objc, "objc_msgSend");
  l.lier(c.objc_lookUpClass, B::objc, "objc_lookUpClass");
  l.lier(c.sel_registerName, B::objc, "sel_registerName");
  l.lier(c.objc_allocateClassPair, B::objc, "objc_allocateClassPair");
  l.lier(c.objc_registerClassPair, B::objc, "objc_registerClassPair");
  l.lier(c.class_addIvar, B::objc, "class_addIvar");
  l.lier(c.class_addMethod, B::objc, "class_addMethod");
  l.lier(c.class_addProtocol, B::objc, "class_addProtocol");
  l.lier(c.objc_getProtocol, B::objc, "objc_getProtocol");
  l.lier(c.protocol_getMethodDescription, B::objc, "protocol_getMethodDescription");
  l.lier(c.class_getInstanceVariable, B::objc, "class_getInstanceVariable");
  l.lier(c.ivar_getOffset, B::objc, "ivar_getOffset");
  l.lier(c.ivar_getTypeEncoding, B::objc, "ivar_getTypeEncoding");
  l.lier(c.objc_autoreleasePoolPush, B::objc, "objc_autoreleasePoolPush");
  l.lier(c.objc_autoreleasePoolPop, B::objc, "objc_autoreleasePoolPop");
  l.lier(c.class_getInstanceMethod, B::objc, "class_getInstanceMethod");
  l.lier(c.method_getTypeEncoding, B::objc, "method_getTypeEncoding");

  ModulesCoreMedia& m = c.coremedia;
  l.lier(m.CMSampleBufferGetNumSamples, B::CoreMedia, "CMSampleBufferGetNumSamples");
  l.lier(m.CMSampleBufferGetDataBuffer, B::CoreMedia, "CMSampleBufferGetDataBuffer");
  l.lier(m.CMBlockBufferGetDataLength, B::CoreMedia, "CMBlockBufferGetDataLength");
  l.lier(m.CMBlockBufferCopyDataBytes, B::CoreMedia, "CMBlockBufferCopyDataBytes");
  l.lier(m.CMSampleBufferGetFormatDescription, B::CoreMedia,
         "CMSampleBufferGetFormatDescription");
  l.lier(m.CMAudioFormatDescriptionGetStreamBasicDescription, B::CoreMedia,
         "CMAudioFormatDescriptionGetStreamBasicDescription");
  l.lier(m.CMTimeMake, B::CoreMedia, "CMTimeMake");
  l.lier(m.CMBlockBufferCreateWithMemoryBlock, B::CoreMedia,
         "CMBlockBufferCreateWithMemoryBlock");
  l.lier(m.CMBlockBufferReplaceDataBytes, B::CoreMedia, "CMBlockBufferReplaceDataBytes");
  l.lier(m.CMAudioFormatDescriptionCreate, B::CoreMedia, "CMAudioFormatDescriptionCreate");
  l.lier(m.CMAudioSampleBufferCreateReadyWithPacketDescriptions, B::CoreMedia,
         "CMAudioSampleBufferCreateReadyWithPacketDescriptions");
  l.lier(m.CFRetain, B::CoreFoundation, "CFRetain");
  l.lier(m.CFRelease, B::CoreFoundation, "CFRelease");

  l.lier(c.CGPreflightScreenCaptureAccess, B::CoreGraphics, "CGPreflightScreenCaptureAccess");
  l.lier(c.CGRequestScreenCaptureAccess, B::CoreGraphics, "CGRequestScreenCaptureAccess");

  l.lier(c.dispatch_queue_create, B::dispatch, "dispatch_queue_create");
  l.lier(c.dispatch_release, B::dispatch, "dispatch_release");
  c.dispatch_async_f = reinterpret_cast<void (*)(dispatch_queue_t, void*, dispatch_function_t)>(
      l.facultatif(B::dispatch, "dispatch_async_f"));
  // The main queue is an object that libdispatch exports under this name.
  c.dispatch_main_q = static_cast<dispatch_queue_t>(l.facultatif(B::dispatch, "_dispatch_main_q"));

  c.NSConcreteStackBlock = l.symbole(B::blocs, "_NSConcreteStackBlock");
  l.lier(c.sysctlbyname, B::systeme, "sysctlbyname");

  // Foundation and ScreenCaptureKit register their classes and protocols with the runtime
  // when they load; nothing of theirs is called by symbol.
  l.ouvrir(B::Foundation);
  l.ouvrir(B::ScreenCaptureKit);

  Selecteurs& s = c.sel;
  const auto sel = [&](const char* nom) {
    SEL r = c.sel_registerName(nom);
    if (!r) throw ErreurExecution(std::string("sélecteur ") + nom + " refusé par le runtime");
    return r;
  };
  s.alloc = sel("alloc");
  s.init = sel("init");
  s.retain = sel("retain");
  s.release = sel("release");
  s.description = sel("description");
  s.UTF8String = sel("UTF8String");
  s.isKindOfClass = sel("isKindOfClass:");
  s.domain = sel("domain");
  s.code = sel("code");
  s.localizedDescription = sel("localizedDescription");
  s.count = sel("count");
  s.objectAtIndex = sel("objectAtIndex:");
  s.getShareableContent =
      sel("getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:");
  s.displays = sel("displays");
  s.initWithDisplay_excludingWindows = sel("initWithDisplay:excludingWindows:");
  s.initWithFilter_configuration_delegate = sel("initWithFilter:configuration:delegate:");
  s.addStreamOutput = sel("addStreamOutput:type:sampleHandlerQueue:error:");
  s.startCapture = sel("startCaptureWithCompletionHandler:");
  s.stopCapture = sel("stopCaptureWithCompletionHandler:");
  s.setCapturesAudio = sel("setCapturesAudio:");
  s.setSampleRate = sel("setSampleRate:");
  s.setChannelCount = sel("setChannelCount:");
  s.setExcludesCurrentProcessAudio = sel("setExcludesCurrentProcessAudio:");
  s.setWidth = sel("setWidth:");
  s.setHeight = sel("setHeight:");
  s.setMinimumFrameInterval = sel("setMinimumFrameInterval:");
  s.setShowsCursor = sel("setShowsCursor:");
  s.stream_didOutputSampleBuffer_ofType = sel("stream:didOutputSampleBuffer:ofType:");
  s.stream_didStopWithError = sel("stream:didStopWithError:");
  s.capturesAudio = sel("capturesAudio");
  s.sampleRate = sel("sampleRate");
  s.channelCount = sel("channelCount");

  Classes& k = c.cls;
  const auto classe = [&](const char* nom, Bibliotheque b) {
    Class r = c.objc_lookUpClass(nom);
    if (!r) {
      const Emplacement e = emplacement_verrouille(b);
      throw ErreurExecution(std::string("classe ") + nom + " introuvable après le chargement de " +
                            e.nom + " (" + e.chemin + ")");
    }
    return r;
  };
  k.NSObject = classe("NSObject", B::objc);
  k.NSError = classe("NSError", B::Foundation);
  k.NSArray = classe("NSArray", B::Foundation);
  k.SCShareableContent = classe("SCShareableContent", B::ScreenCaptureKit);
  k.SCContentFilter = classe("SCContentFilter", B::ScreenCaptureKit);
  k.SCStream = classe("SCStream", B::ScreenCaptureKit);
  k.SCStreamConfiguration = classe("SCStreamConfiguration", B::ScreenCaptureKit);
}

}  // namespace

Emplacement emplacement(Bibliotheque b) {
  std::lock_guard<std::mutex> garde(verrou);
  return emplacement_verrouille(b);
}

const Cadre& charger() {
  if (const Cadre* c = courant.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> garde(verrou);
  if (const Cadre* c = courant.load(std::memory_order_acquire)) return *c;
  auto nouveau = std::make_unique<Cadre>();
  remplir(*nouveau);
  if (!tous) tous = new std::vector<const Cadre*>;
  tous->push_back(nouveau.get());
  const Cadre* publie = nouveau.release();
  dernier.store(publie, std::memory_order_release);
  courant.store(publie, std::memory_order_release);
  return *publie;
}

const Cadre* cadre_charge() noexcept { return dernier.load(std::memory_order_acquire); }

namespace essais {

void deplacer(Bibliotheque b, const char* chemin) {
  std::lock_guard<std::mutex> garde(verrou);
  chemins_deplaces[static_cast<std::size_t>(b)] = chemin;
  courant.store(nullptr, std::memory_order_release);
}

void cacher_symbole(const char* nom) {
  std::lock_guard<std::mutex> garde(verrou);
  if (!symboles_caches) symboles_caches = new std::set<std::string>;
  symboles_caches->insert(nom);
  courant.store(nullptr, std::memory_order_release);
}

void tout_remettre() {
  std::lock_guard<std::mutex> garde(verrou);
  chemins_deplaces.fill(nullptr);
  if (symboles_caches) symboles_caches->clear();
  courant.store(nullptr, std::memory_order_release);
}

}  // namespace essais

}  // namespace capture_mac::macos
