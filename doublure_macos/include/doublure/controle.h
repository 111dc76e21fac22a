#pragma once
/* Control API of the stand-in frameworks, for tests and demos. The capture component never
 * includes it. Each area of the stand-in declares its controls in a header of its own. */

#ifdef __cplusplus
extern "C" {
#endif

/* Objects of kind `genre` alive now; all kinds together when `genre` is null. */
long doublure_vivants(const char* genre);

#ifdef __cplusplus
}
#endif

#if __has_include("doublure/controle_systeme.h")
#include "doublure/controle_systeme.h"
#endif
#if __has_include("doublure/controle_objc.h")
#include "doublure/controle_objc.h"
#endif
