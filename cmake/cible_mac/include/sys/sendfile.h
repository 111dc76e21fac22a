// glibc's <sys/sendfile.h> has no counterpart on macOS.
#error "<sys/sendfile.h> is Linux-only: macOS has no such header"
