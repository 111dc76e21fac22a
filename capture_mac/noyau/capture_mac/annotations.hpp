#pragma once
// Clang's thread-safety analysis (-Wthread-safety, with libc++'s annotated mutex): which lock
// guards a field, and which functions take or give back a lock that another holds or gives back
// (the analysis follows a lock within one function only). Nothing elsewhere.

#if defined(__clang__)
#define CAPTURE_GARDE_PAR(verrou) __attribute__((guarded_by(verrou)))
#define CAPTURE_HORS_ANALYSE __attribute__((no_thread_safety_analysis))
#else
#define CAPTURE_GARDE_PAR(verrou)
#define CAPTURE_HORS_ANALYSE
#endif
