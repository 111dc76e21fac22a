// macOS has <sys/syscall.h>, but no gettid system call: a thread's id there comes from
// pthread_threadid_np.
#pragma once
#include_next <sys/syscall.h>
#undef SYS_gettid
#undef __NR_gettid
