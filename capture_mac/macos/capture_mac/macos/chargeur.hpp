#pragma once
// The frameworks, opened with the dynamic loader on first use (the first start attempt or
// self-check), never at construction. Every symbol is looked up in the handle of the library
// that defines it, so that another runtime in the process is never picked up by accident.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "capture_mac/macos/coremedia.hpp"
#include "capture_mac/macos/types.hpp"

namespace capture_mac::macos {

enum class Bibliotheque : std::size_t {
  objc,
  Foundation,
  CoreFoundation,
  CoreMedia,
  CoreGraphics,
  ScreenCaptureKit,
  dispatch,
  blocs,
  systeme,
  nombre
};

// Where a library lives: its name in messages, and the path handed to dlopen.
struct Emplacement {
  const char* nom;
  const char* chemin;
};
// The location the loader uses now (the default one unless a test moved it).
Emplacement emplacement(Bibliotheque b);

// The C symbols that the binding uses beside CoreMedia's, one line each: `requis` when the load
// fails without it, `facultatif` when its field may stay null; the library that defines it; its
// name, the field's and the symbol's; its exact type.
#define CAPTURE_MAC_FONCTIONS(X)                                                             \
  /* Objective-C runtime. */                                                                 \
  X(requis, objc, objc_msgSend, IMP)                                                         \
  X(requis, objc, objc_lookUpClass, Class (*)(const char*))                                  \
  X(requis, objc, sel_registerName, SEL (*)(const char*))                                    \
  X(requis, objc, objc_allocateClassPair, Class (*)(Class, const char*, std::size_t))        \
  X(requis, objc, objc_registerClassPair, void (*)(Class))                                   \
  X(requis, objc, class_addIvar,                                                             \
    BOOL (*)(Class, const char*, std::size_t, std::uint8_t, const char*))                    \
  X(requis, objc, class_addMethod, BOOL (*)(Class, SEL, IMP, const char*))                   \
  X(requis, objc, class_addProtocol, BOOL (*)(Class, Protocol*))                             \
  X(requis, objc, objc_getProtocol, Protocol* (*)(const char*))                              \
  X(requis, objc, protocol_getMethodDescription,                                             \
    objc_method_description (*)(Protocol*, SEL, BOOL, BOOL))                                 \
  X(requis, objc, class_getInstanceVariable, Ivar (*)(Class, const char*))                   \
  X(requis, objc, ivar_getOffset, std::ptrdiff_t (*)(Ivar))                                  \
  X(requis, objc, ivar_getTypeEncoding, const char* (*)(Ivar))                               \
  X(requis, objc, objc_autoreleasePoolPush, void* (*)())                                     \
  X(requis, objc, objc_autoreleasePoolPop, void (*)(void*))                                  \
  X(requis, objc, class_getInstanceMethod, Method (*)(Class, SEL))                           \
  X(requis, objc, method_getTypeEncoding, const char* (*)(Method))                           \
  /* CoreGraphics' screen-capture access. */                                                 \
  X(requis, CoreGraphics, CGPreflightScreenCaptureAccess, bool (*)())                        \
  X(requis, CoreGraphics, CGRequestScreenCaptureAccess, bool (*)())                          \
  /* libdispatch; without dispatch_async_f nothing can be posted to the main queue. */       \
  X(requis, dispatch, dispatch_queue_create, dispatch_queue_t (*)(const char*, const void*)) \
  X(requis, dispatch, dispatch_release, void (*)(void*))                                     \
  X(facultatif, dispatch, dispatch_async_f,                                                  \
    void (*)(dispatch_queue_t, void*, dispatch_function_t))                                  \
  /* The system library: the product version, read by the self-check. */                     \
  X(requis, systeme, sysctlbyname, int (*)(const char*, void*, std::size_t*, void*, std::size_t))

// Data that libraries export, whose C names a field cannot take: the field is the symbol's
// address. Mode and library as above, then the field, the symbol, the field's type.
#define CAPTURE_MAC_DONNEES(X)                                                        \
  /* The main queue, an object of libdispatch; without it nothing is posted there. */ \
  X(facultatif, dispatch, dispatch_main_q, "_dispatch_main_q", dispatch_queue_t)      \
  /* The class of a block literal built on the stack. */                              \
  X(requis, blocs, NSConcreteStackBlock, "_NSConcreteStackBlock", void*)

// The main thread's run loop, with the main queue that it serves. Loaded apart from the rest: a
// program serves it before anything is captured, and needs CoreFoundation and libdispatch only.
// Functions, then data, as in the lists above.
#define CAPTURE_MAC_BOUCLE_FONCTIONS(X)                              \
  X(requis, CoreFoundation, CFRunLoopGetMain, CFRunLoopRef (*)())    \
  X(requis, CoreFoundation, CFRunLoopGetCurrent, CFRunLoopRef (*)()) \
  X(requis, CoreFoundation, CFRunLoopRun, void (*)())                \
  X(requis, CoreFoundation, CFRunLoopStop, void (*)(CFRunLoopRef))   \
  X(requis, dispatch, dispatch_async_f, void (*)(dispatch_queue_t, void*, dispatch_function_t))
#define CAPTURE_MAC_BOUCLE_DONNEES(X) \
  X(requis, dispatch, dispatch_main_q, "_dispatch_main_q", dispatch_queue_t)

// Selectors, registered once at loading: the field, then the selector's name.
#define CAPTURE_MAC_SELECTEURS(X)                                                        \
  X(alloc, "alloc")                                                                      \
  X(init, "init")                                                                        \
  X(retain, "retain")                                                                    \
  X(release, "release")                                                                  \
  X(description, "description")                                                          \
  X(UTF8String, "UTF8String")                                                            \
  X(isKindOfClass, "isKindOfClass:")                                                     \
  X(domain, "domain")                                                                    \
  X(code, "code")                                                                        \
  X(localizedDescription, "localizedDescription")                                        \
  X(count, "count")                                                                      \
  X(objectAtIndex, "objectAtIndex:")                                                     \
  X(getShareableContent,                                                                 \
    "getShareableContentExcludingDesktopWindows:onScreenWindowsOnly:completionHandler:") \
  X(displays, "displays")                                                                \
  X(initWithDisplay_excludingWindows, "initWithDisplay:excludingWindows:")               \
  X(initWithFilter_configuration_delegate, "initWithFilter:configuration:delegate:")     \
  X(addStreamOutput, "addStreamOutput:type:sampleHandlerQueue:error:")                   \
  X(startCapture, "startCaptureWithCompletionHandler:")                                  \
  X(stopCapture, "stopCaptureWithCompletionHandler:")                                    \
  X(setCapturesAudio, "setCapturesAudio:")                                               \
  X(setSampleRate, "setSampleRate:")                                                     \
  X(setChannelCount, "setChannelCount:")                                                 \
  X(setExcludesCurrentProcessAudio, "setExcludesCurrentProcessAudio:")                   \
  X(setWidth, "setWidth:")                                                               \
  X(setHeight, "setHeight:")                                                             \
  X(setMinimumFrameInterval, "setMinimumFrameInterval:")                                 \
  X(setShowsCursor, "setShowsCursor:")                                                   \
  X(stream_didOutputSampleBuffer_ofType, "stream:didOutputSampleBuffer:ofType:")         \
  X(stream_didStopWithError, "stream:didStopWithError:")                                 \
  X(capturesAudio, "capturesAudio")                                                      \
  X(sampleRate, "sampleRate")                                                            \
  X(channelCount, "channelCount")

// Classes, looked up once at loading after their library is open: the class, then its library.
#define CAPTURE_MAC_CLASSES(X)            \
  X(NSObject, objc)                       \
  X(NSError, Foundation)                  \
  X(NSArray, Foundation)                  \
  X(SCShareableContent, ScreenCaptureKit) \
  X(SCContentFilter, ScreenCaptureKit)    \
  X(SCStream, ScreenCaptureKit)           \
  X(SCStreamConfiguration, ScreenCaptureKit)

struct Selecteurs {
#define CAPTURE_MAC_CHAMP(nom, texte) SEL nom = nullptr;
  CAPTURE_MAC_SELECTEURS(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
};

struct Classes {
#define CAPTURE_MAC_CHAMP(nom, bibliotheque) Class nom = nullptr;
  CAPTURE_MAC_CLASSES(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
};

// Everything the binding calls, bound from the loaded libraries. Once loaded it lives for the
// process: output objects keep a pointer to `coremedia`, which their packets are read through.
struct Cadre {
#define CAPTURE_MAC_CHAMP(mode, bibliotheque, nom, type) std::type_identity_t<type> nom = nullptr;
  CAPTURE_MAC_FONCTIONS(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
#define CAPTURE_MAC_CHAMP(mode, bibliotheque, nom, symbole, type) type nom = nullptr;
  CAPTURE_MAC_DONNEES(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP

  // CoreMedia, with CoreFoundation's reference counting.
  ModulesCoreMedia coremedia;

  Selecteurs sel;
  Classes cls;
};

// What the run loop's list binds.
struct Boucle {
#define CAPTURE_MAC_CHAMP(mode, bibliotheque, nom, type) std::type_identity_t<type> nom = nullptr;
  CAPTURE_MAC_BOUCLE_FONCTIONS(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
#define CAPTURE_MAC_CHAMP(mode, bibliotheque, nom, symbole, type) type nom = nullptr;
  CAPTURE_MAC_BOUCLE_DONNEES(CAPTURE_MAC_CHAMP)
#undef CAPTURE_MAC_CHAMP
};

// Loads the frameworks on first use and returns what they offer; later calls return at once.
// Safe from several threads at once. Fails with ErreurExecution naming the library, symbol or
// class that is missing; a failed load is tried again by the next call.
const Cadre& charger();
// The frameworks as last loaded, for code that can only run after a load (an object's release,
// a callback, a handler). Null before the first successful load.
const Cadre* cadre_charge() noexcept;
// The run loop's list, loaded as charger() loads the frameworks (same errors, same test
// controls), opening CoreFoundation and libdispatch only.
const Boucle& charger_boucle();

// Test-only: moves a library (nullptr: back to its default place; the text must outlive its
// use, a literal), hides symbols from the loader, and makes the next use load again. Cadres
// loaded before stay valid.
namespace essais {
void deplacer(Bibliotheque b, const char* chemin);
void cacher_symbole(const char* nom);
void tout_remettre();
}  // namespace essais

}  // namespace capture_mac::macos
