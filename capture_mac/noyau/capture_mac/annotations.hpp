#pragma once
// Clang's thread-safety analysis (-Wthread-safety, with libc++'s annotated mutex): which lock
// guards a field. Nothing elsewhere.

#if defined(__clang__)
#define CAPTURE_GARDE_PAR(verrou) __attribute__((guarded_by(verrou)))
#else
#define CAPTURE_GARDE_PAR(verrou)
#endif
