// glibc's <sys/timerfd.h> has no counterpart on macOS.
#error "<sys/timerfd.h> is Linux-only: macOS has no such header"
