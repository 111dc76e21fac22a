// Darwin's <dlfcn.h>, as the dlopen(3), dlsym(3), dladdr(3), dlclose(3) and dlerror(3) manuals
// describe it: glibc's extensions (dladdr1, dlinfo, dlmopen, dlvsym, RTLD_DL_LINKMAP...) are
// absent, so that code calling them on Apple systems fails here.
#pragma once

#define RTLD_LAZY 0x1
#define RTLD_NOW 0x2
#define RTLD_LOCAL 0x4
#define RTLD_GLOBAL 0x8
#define RTLD_NOLOAD 0x10
#define RTLD_NODELETE 0x80
#define RTLD_FIRST 0x100

#define RTLD_NEXT ((void*)-1)
#define RTLD_DEFAULT ((void*)-2)
#define RTLD_SELF ((void*)-3)
#define RTLD_MAIN_ONLY ((void*)-5)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dl_info {
  const char* dli_fname;
  void* dli_fbase;
  const char* dli_sname;
  void* dli_saddr;
} Dl_info;

int dladdr(const void* addr, Dl_info* info);
int dlclose(void* handle);
char* dlerror(void);
void* dlopen(const char* path, int mode);
void* dlsym(void* handle, const char* symbol);

#ifdef __cplusplus
}
#endif
