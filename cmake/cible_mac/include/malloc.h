// glibc's <malloc.h> has no counterpart on macOS.
#error "<malloc.h> is Linux-only: macOS has no such header"
