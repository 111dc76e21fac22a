#pragma once
// The platform as a binding sees it: the Objective-C runtime's C functions, typed casts of
// objc_msgSend, CoreMedia's reading calls and Blocks-ABI literals, declared here as a binding
// declares them. Tests of the stand-in go through nothing else (and its control API).

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
typedef struct objc_object* id;
typedef struct objc_class* Class;
typedef struct objc_selector* SEL;
typedef struct objc_method* Method;
typedef struct objc_ivar* Ivar;
typedef struct Protocol Protocol;
typedef void (*IMP)(void);
#if defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif
typedef long NSInteger;
typedef unsigned long NSUInteger;

struct objc_method_description {
  SEL name;
  char* types;
};
struct objc_super {
  id receiver;
  Class super_class;
};

Class objc_getClass(const char* name);
Class objc_lookUpClass(const char* name);
Protocol* objc_getProtocol(const char* name);
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
Class object_getClass(id obj);
const char* class_getName(Class cls);
Method class_getInstanceMethod(Class cls, SEL name);
IMP class_getMethodImplementation(Class cls, SEL name);
const char* method_getTypeEncoding(Method m);
Class objc_allocateClassPair(Class superclass, const char* name, size_t extraBytes);
BOOL class_addMethod(Class cls, SEL name, IMP imp, const char* types);
BOOL class_addProtocol(Class cls, Protocol* protocol);
BOOL class_addIvar(Class cls, const char* name, size_t size, uint8_t alignment, const char* types);
BOOL class_conformsToProtocol(Class cls, Protocol* protocol);
Ivar class_getInstanceVariable(Class cls, const char* name);
ptrdiff_t ivar_getOffset(Ivar v);
void objc_registerClassPair(Class cls);
struct objc_method_description protocol_getMethodDescription(Protocol* p, SEL aSel,
                                                             BOOL isRequiredMethod,
                                                             BOOL isInstanceMethod);
void* objc_autoreleasePoolPush(void);
void objc_autoreleasePoolPop(void* context);
void objc_msgSend(void);
#if defined(__x86_64__)
void objc_msgSend_stret(void);
#endif
void objc_msgSendSuper(void);

// CoreMedia, for reading packets.
struct CMTime {
  int64_t value;
  int32_t timescale;
  uint32_t flags;
  int64_t epoch;
};
struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
long CMSampleBufferGetNumSamples(CMSampleBufferRef);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef);
size_t CMBlockBufferGetDataLength(CMBlockBufferRef);
int32_t CMBlockBufferCopyDataBytes(CMBlockBufferRef, size_t, size_t, void*);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef);
const AudioStreamBasicDescription* CMAudioFormatDescriptionGetStreamBasicDescription(
    CMFormatDescriptionRef);
CMTime CMTimeMake(int64_t value, int32_t timescale);
const void* CFRetain(const void*);
void CFRelease(const void*);

// libdispatch.
typedef struct dispatch_queue_s* dispatch_queue_t;
dispatch_queue_t dispatch_queue_create(const char* label, const void* attr);
void dispatch_async_f(dispatch_queue_t queue, void* context, void (*work)(void*));
void dispatch_release(void* object);
}

namespace essai {

// A typed message send, as the binding makes them.
template <class R, class... A>
R msg(id recepteur, const char* selecteur, A... args) {
  return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend)(
      recepteur, sel_registerName(selecteur), args...);
}
template <class R, class... A>
R msg(Class recepteur, const char* selecteur, A... args) {
  return msg<R>(reinterpret_cast<id>(recepteur), selecteur, args...);
}

// A message whose result is a structure returned in memory (CMTime): through
// objc_msgSend_stret on Intel, through objc_msgSend (result address in x8) on ARM.
template <class R, class... A>
R msg_struct(id recepteur, const char* selecteur, A... args) {
#if defined(__x86_64__)
  return reinterpret_cast<R (*)(id, SEL, A...)>(&objc_msgSend_stret)(
      recepteur, sel_registerName(selecteur), args...);
#else
  return msg<R>(recepteur, selecteur, args...);
#endif
}

inline std::string texte(id chaine) {
  return chaine ? msg<const char*>(chaine, "UTF8String") : "(nil)";
}

inline id nouveau(const char* classe) {
  return msg<id>(msg<id>(objc_getClass(classe), "alloc"), "init");
}

inline void liberer(id objet) {
  if (objet) msg<void>(objet, "release");
}

// An autorelease pool for the scope.
class Bassin {
 public:
  Bassin() : jeton_(objc_autoreleasePoolPush()) {}
  ~Bassin() { objc_autoreleasePoolPop(jeton_); }
  Bassin(const Bassin&) = delete;
  Bassin& operator=(const Bassin&) = delete;

 private:
  void* jeton_;
};

}  // namespace essai
