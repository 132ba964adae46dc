// Declarations of lib/'s routines under the names they carry in this build.
// In the image they are the C names (memcpy, ...); host builds compile the
// same code as kestu_memcpy, ... so that tests can set them beside the C
// library's.
#pragma once

#include <stddef.h>

#if defined(KESTU_HOST)
#define KLIB(name) kestu_##name
#else
#define KLIB(name) name
#endif

extern "C" {
void *KLIB(memcpy)(void *dest, const void *src, size_t n);
void *KLIB(memmove)(void *dest, const void *src, size_t n);
void *KLIB(memset)(void *s, int c, size_t n);
int KLIB(memcmp)(const void *a, const void *b, size_t n);
void *KLIB(memchr)(const void *s, int c, size_t n);
size_t KLIB(strlen)(const char *s);
size_t KLIB(strnlen)(const char *s, size_t maxlen);
int KLIB(strcmp)(const char *a, const char *b);
int KLIB(strncmp)(const char *a, const char *b, size_t n);
char *KLIB(strrchr)(const char *s, int c);
char *KLIB(strstr)(const char *haystack, const char *needle);
}
