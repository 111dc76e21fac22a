// glibc's <sys/signalfd.h> has no counterpart on macOS.
#error "<sys/signalfd.h> is Linux-only: macOS has no such header"
