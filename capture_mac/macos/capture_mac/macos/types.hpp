#pragma once
// The platform's types as the binding uses them, declared here from the public references of
// the Objective-C runtime, libdispatch and the Blocks ABI. Only what the capture needs.

#include <cstddef>
#include <cstdint>

namespace capture_mac::macos {

// Objective-C runtime. Opaque types of our own: only their pointers cross the boundary.
struct objc_object;
struct objc_selector;
struct objc_class;
struct objc_ivar;
struct objc_protocol;
struct objc_method;
using id = objc_object*;
using SEL = objc_selector*;
using Class = objc_class*;
using Ivar = objc_ivar*;
using Protocol = objc_protocol;
using Method = objc_method*;
using IMP = void (*)();

using NSInteger = long;
using NSUInteger = unsigned long;
static_assert(sizeof(NSInteger) == 8, "a 64-bit platform is assumed");

// BOOL is a C bool in Apple's arm64 ABI, a signed char on Intel; the stand-in follows that ABI
// on every AArch64 system, and method encodings name the type ('B' or 'c').
#if defined(__aarch64__)
using BOOL = bool;
#else
using BOOL = signed char;
#endif
inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;

struct objc_method_description {
  SEL name;
  char* types;
};

// libdispatch.
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
using dispatch_function_t = void (*)(void*);

// CoreFoundation's run loop, opaque.
struct cf_run_loop;
using CFRunLoopRef = cf_run_loop*;

// ScreenCaptureKit's output types. (Its error codes that the capture treats apart, REFUS and
// ARRET_UTILISATEUR, live with the reading of errors, erreurs_ns.hpp.)
inline constexpr NSInteger SCStreamOutputTypeScreen = 0;
inline constexpr NSInteger SCStreamOutputTypeAudio = 1;

}  // namespace capture_mac::macos
