#pragma once
// The frameworks, opened with the dynamic loader on first use (the first start attempt or
// self-check), never at construction. Every symbol is looked up in the handle of the library
// that defines it, so that another runtime in the process is never picked up by accident.

#include <cstddef>
#include <cstdint>

#include "capture_mac/coremedia.hpp"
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

// Selectors, registered once at loading.
struct Selecteurs {
  SEL alloc, init, retain, release, description;
  SEL UTF8String, isKindOfClass, domain, code, localizedDescription;
  SEL count, objectAtIndex;
  SEL getShareableContent, displays;
  SEL initWithDisplay_excludingWindows;
  SEL initWithFilter_configuration_delegate;
  SEL addStreamOutput, startCapture, stopCapture;
  SEL setCapturesAudio, setSampleRate, setChannelCount, setExcludesCurrentProcessAudio;
  SEL setWidth, setHeight, setMinimumFrameInterval, setShowsCursor;
  SEL stream_didOutputSampleBuffer_ofType, stream_didStopWithError;
  SEL capturesAudio, sampleRate, channelCount;
};

// Classes, looked up once at loading.
struct Classes {
  Class NSObject, NSError, NSArray;
  Class SCShareableContent, SCContentFilter, SCStream, SCStreamConfiguration;
};

// Everything the binding calls, bound from the loaded libraries. Once loaded it lives for the
// process: recorders keep a pointer to `coremedia` in their `modules` field.
struct Cadre {
  // Objective-C runtime.
  IMP objc_msgSend;
  Class (*objc_lookUpClass)(const char*);
  SEL (*sel_registerName)(const char*);
  Class (*objc_allocateClassPair)(Class, const char*, std::size_t);
  void (*objc_registerClassPair)(Class);
  BOOL (*class_addIvar)(Class, const char*, std::size_t, std::uint8_t, const char*);
  BOOL (*class_addMethod)(Class, SEL, IMP, const char*);
  BOOL (*class_addProtocol)(Class, Protocol*);
  Protocol* (*objc_getProtocol)(const char*);
  objc_method_description (*protocol_getMethodDescription)(Protocol*, SEL, BOOL, BOOL);
  Ivar (*class_getInstanceVariable)(Class, const char*);
  std::ptrdiff_t (*ivar_getOffset)(Ivar);
  const char* (*ivar_getTypeEncoding)(Ivar);
  void* (*objc_autoreleasePoolPush)();
  void (*objc_autoreleasePoolPop)(void*);
  Method (*class_getInstanceMethod)(Class, SEL);
  const char* (*method_getTypeEncoding)(Method);

  // CoreMedia, with CoreFoundation's reference counting.
  ModulesCoreMedia coremedia;

  // CoreGraphics' screen-capture access.
  bool (*CGPreflightScreenCaptureAccess)();
  bool (*CGRequestScreenCaptureAccess)();

  // libdispatch. The last two may be absent: then nothing can be posted to the main queue.
  dispatch_queue_t (*dispatch_queue_create)(const char*, const void*);
  void (*dispatch_release)(void*);
  void (*dispatch_async_f)(dispatch_queue_t, void*, dispatch_function_t);
  dispatch_queue_t dispatch_main_q;

  // Blocks runtime: the class of a block literal built on the stack.
  void* NSConcreteStackBlock;

  // The system library: the product version, read by the self-check.
  int (*sysctlbyname)(const char*, void*, std::size_t*, void*, std::size_t);

  Selecteurs sel;
  Classes cls;
};

// Loads the frameworks on first use and returns what they offer; later calls return at once.
// Safe from several threads at once. Fails with ErreurExecution naming the library, symbol or
// class that is missing; a failed load is tried again by the next call.
const Cadre& charger();
// The frameworks as last loaded, for code that can only run after a load (an object's release,
// a callback, a handler). Null before the first successful load.
const Cadre* cadre_charge() noexcept;

// Test-only: moves a library (nullptr: back to its default place; the text must outlive its
// use, a literal), hides symbols from the loader, and makes the next use load again. Cadres
// loaded before stay valid.
namespace essais {
void deplacer(Bibliotheque b, const char* chemin);
void cacher_symbole(const char* nom);
void tout_remettre();
}  // namespace essais

}  // namespace capture_mac::macos
