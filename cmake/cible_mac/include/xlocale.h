// Darwin's <xlocale.h>: the locale-taking variants that libc++ calls on Apple systems,
// declared as the xlocale(3) manual gives them. glibc has some as macros of its own, which
// would not take the C locale as Darwin does (a null locale_t): they are replaced here.
#pragma once

#include <ctype.h>
#include <locale.h>
#include <stdarg.h>
#include <stddef.h>

#undef isdigit_l
#undef isxdigit_l

#ifdef __cplusplus
extern "C" {
#endif

int isdigit_l(int c, locale_t loc);
int isxdigit_l(int c, locale_t loc);
long long strtoll_l(const char* str, char** endptr, int base, locale_t loc);
unsigned long long strtoull_l(const char* str, char** endptr, int base, locale_t loc);
float strtof_l(const char* str, char** endptr, locale_t loc);
double strtod_l(const char* str, char** endptr, locale_t loc);
long double strtold_l(const char* str, char** endptr, locale_t loc);
int snprintf_l(char* str, size_t size, locale_t loc, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int asprintf_l(char** ret, locale_t loc, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int sscanf_l(const char* str, locale_t loc, const char* format, ...)
    __attribute__((format(scanf, 3, 4)));

#ifdef __cplusplus
}
#endif
