// glibc's <sys/sysinfo.h> has no counterpart on macOS.
#error "<sys/sysinfo.h> is Linux-only: macOS has no such header"
