#pragma once
/* Controls of the stand-in's system half: CoreMedia, libdispatch, CoreGraphics' screen-capture
 * access and the product version. Everything returns to its default with
 * doublure_systeme_reinitialiser(). */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts this half back as at load: no scripted CoreMedia failure, call counters at 0, queue
 * creation allowed, capture permission as the system's record says (below; without one,
 * granted) and granted by no request, request and preflight counters at 0, product version
 * "14.5". Live objects, running queues and work pending on the main queue are left as they
 * are. */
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
/* CoreFoundation's CFRunLoopRun on the main thread serves the main queue as the platform's
 * main run loop does: each item in a pool of its own, sleeping in between, until
 * CFRunLoopStop(CFRunLoopGetMain()). On another thread it returns at once. */
/* Waits until every serial queue's thread has ended (each ends once its queue is released
 * and its work is done), at most `secondes`; 1 when they all have, 0 otherwise. */
int doublure_files_attendre_fin(double secondes);

/* CoreGraphics' screen-capture access. As on macOS, what the user allows at the request's
 * prompt holds from the program's next launch on, not in the process that asked. Between
 * processes, the system's record is the file that the environment variable
 * DOUBLURE_AUTORISATION names, read at load: "donnee" (granted), "sur_demande" (not granted,
 * and the user allows it at the prompt: the file then says "donnee"), anything else or no file
 * (not granted, and the user refuses). Without the variable, granted. When DOUBLURE_RAPPORT
 * names a file, the process writes there at its end "verifications N", "demandes N",
 * "fil_demande T" (as doublure_autorisation_dernier_fil) and "processus P" (its id), a line
 * each. */
/* What the preflight answers, and doublure_autorisation_suivante; default 1. */
void doublure_autorisation_donner(int donnee);
/* The user allows capture at the prompt of a request: granted for the next launches; default 0. */
void doublure_autorisation_sur_demande(int accorde);
/* Kinder than macOS, for tests of a capture that resumes once allowed: a request grants it in
 * this process at once; default 0. */
void doublure_autorisation_sur_le_champ(int accorde);
/* 1 when a program launched now would find the permission granted, 0 otherwise. */
long doublure_autorisation_suivante(void);
long doublure_autorisation_verifications(void); /* CGPreflightScreenCaptureAccess calls */
long doublure_autorisation_demandes(void);      /* CGRequestScreenCaptureAccess calls */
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
