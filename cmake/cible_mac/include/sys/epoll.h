// glibc's <sys/epoll.h> has no counterpart on macOS.
#error "<sys/epoll.h> is Linux-only: macOS has no such header"
