#pragma once
/* Control API of the stand-in frameworks, for tests and demos. The capture component never
 * includes it. Each area of the stand-in declares its controls in a header of its own. */

#ifdef __cplusplus
extern "C" {
#endif

/* Objects of kind `genre` alive now; all kinds together when `genre` is null. */
long doublure_vivants(const char* genre);

/* The kind under which doublure_vivants counts, from the start of the process, every object
 * autoreleased on a thread that had no autorelease pool pushed: the object waits for the end
 * of its thread (a leak on a thread that lives on), so each one is a fault of the caller.
 * Work on a queue made by dispatch_queue_create runs with no pool but its own, as on macOS,
 * and there the stand-in's reading of a packet's data (CMSampleBufferGetDataBuffer) and
 * IOAllowPowerChange autorelease an object each: a callback without a pool is counted. A pop
 * of a token that is no live pool of its thread ends the process, as the runtime does. */
#define DOUBLURE_SANS_BASSIN "autorelease sans bassin"

/* Freezes ScreenCaptureKit's streams, as the platform's freeze after a sleep or when its capture
 * daemon is relaunched: from now on every stream, live or started later, stays live and
 * answers its stop, but hands nothing more of the kinds in `genres` (a sum of the bits below)
 * to its outputs, and nobody is told; nothing is counted for what is not handed over. Once it
 * returns, nothing of a frozen kind reaches a delivery queue any more (what already did still
 * runs there). 0
 * unfreezes: production resumes at the stream's present time. doublure_sck_reinitialiser()
 * unfreezes too. */
enum doublure_gel {
  DOUBLURE_GEL_SON = 1,   /* audio packets */
  DOUBLURE_GEL_IMAGES = 2 /* screen frames */
};
void doublure_sck_geler(int genres);
/* Screen frames every `secondes` for streams started from now on, whatever their configuration
 * asks (the capture component asks for one a second); <= 0: as configured (default, and again
 * after doublure_sck_reinitialiser()). */
void doublure_sck_cadence_images(double secondes);

#ifdef __cplusplus
}
#endif

#if __has_include("doublure/controle_systeme.h")
#include "doublure/controle_systeme.h"
#endif
#if __has_include("doublure/controle_objc.h")
#include "doublure/controle_objc.h"
#endif
