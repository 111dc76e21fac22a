// glibc's <sys/sysmacros.h> has no counterpart on macOS.
#error "<sys/sysmacros.h> is Linux-only: macOS has no such header"
