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
 * of its thread (a leak on a thread that lives on), so each one is a fault of the caller. */
#define DOUBLURE_SANS_BASSIN "autorelease sans bassin"

#ifdef __cplusplus
}
#endif

#if __has_include("doublure/controle_systeme.h")
#include "doublure/controle_systeme.h"
#endif
#if __has_include("doublure/controle_objc.h")
#include "doublure/controle_objc.h"
#endif
