#pragma once
/* Controls of the stand-in's system half: CoreMedia, libdispatch, CoreGraphics' screen-capture
 * access and the product version. Everything returns to its default with
 * doublure_systeme_reinitialiser(). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts this half back as at load: no scripted CoreMedia failure, call counters at 0, queue
 * creation allowed, capture permission granted and not granted by a request, request and
 * preflight counters at 0, product version "14.5". Live objects, running queues and work
 * pending on the main queue are left as they are. */
void doublure_systeme_reinitialiser(void);

/* CoreMedia. `fonction` is the platform's name of a function that returns a status
 * ("CMBlockBufferCreateWithMemoryBlock", "CMBlockBufferReplaceDataBytes",
 * "CMAudioFormatDescriptionCreate", "CMAudioSampleBufferCreateReadyWithPacketDescriptions",
 * "CMBlockBufferCopyDataBytes", "CMBlockBufferAssureBlockMemory"): its next `fois` calls return
 * `statut`, do nothing else and hand back null objects. `fois` <= 0 or `statut` 0 cancels.
 * Returns 0, or -1 for a name that cannot be scripted. */
int doublure_coremedia_echouer(const char* fonction, int fois, int32_t statut);
/* Calls made so far of the exported function named `fonction` (CoreMedia's, and CFRetain,
 * CFRelease, CFGetRetainCount); -1 for an unknown name. Null: all CoreMedia (CM...) calls
 * together. Objects that the stand-in makes or releases on its own are not counted. */
long doublure_coremedia_appels(const char* fonction);

/* libdispatch. While `refuser` is non-zero, dispatch_queue_create returns null. */
void doublure_dispatch_refuser_files(int refuser);
/* Runs, on the calling thread and in order, the work that was pending on the main queue when
 * called (work posted meanwhile waits for the next call); returns how many items ran. */
long doublure_file_principale_vider(void);
/* Work items waiting on the main queue. */
long doublure_file_principale_en_attente(void);
/* Waits until every serial queue's thread has ended (each ends once its queue is released
 * and its work is done), at most `secondes`; 1 when they all have, 0 otherwise. */
int doublure_files_attendre_fin(double secondes);

/* CoreGraphics' screen-capture access. */
void doublure_autorisation_donner(int donnee);       /* what the preflight answers; default 1 */
void doublure_autorisation_sur_demande(int accorde); /* a request grants it; default 0 */
long doublure_autorisation_verifications(void);      /* CGPreflightScreenCaptureAccess calls */
long doublure_autorisation_demandes(void);           /* CGRequestScreenCaptureAccess calls */
/* Thread of the last CGRequestScreenCaptureAccess call, as doublure_fil_courant numbers
 * threads; 0 before any. */
long doublure_autorisation_dernier_fil(void);
long doublure_fil_courant(void); /* the calling thread's system id */

/* The product version that sysctlbyname("kern.osproductversion") gives; null: no answer
 * (-1 with ENOENT). Copied. Default "14.5". */
void doublure_version_macos(const char* texte);

#ifdef __cplusplus
}
#endif
