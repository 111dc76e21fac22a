// glibc's <sys/auxv.h> has no counterpart on macOS.
#error "<sys/auxv.h> is Linux-only: macOS has no such header"
