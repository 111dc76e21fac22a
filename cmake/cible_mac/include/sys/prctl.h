// glibc's <sys/prctl.h> has no counterpart on macOS.
#error "<sys/prctl.h> is Linux-only: macOS has no such header"
