// glibc's <sys/inotify.h> has no counterpart on macOS.
#error "<sys/inotify.h> is Linux-only: macOS has no such header"
