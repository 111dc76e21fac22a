// glibc's <link.h> (dl_iterate_phdr, link_map) has no counterpart on macOS.
#error "<link.h> is Linux-only: macOS has no such header (use <mach-o/dyld.h>)"
