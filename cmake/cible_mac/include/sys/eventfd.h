// glibc's <sys/eventfd.h> has no counterpart on macOS.
#error "<sys/eventfd.h> is Linux-only: macOS has no such header"
