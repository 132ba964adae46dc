// Memory and string routines with the C library's semantics, for an image
// that has no C library.
//
// This file is built with -fno-builtin and -fno-tree-loop-distribute-patterns:
// without them the compiler recognises the loops below as memcpy/memset and
// turns each routine into a call to itself.
//
// The copies move words only when source and destination share their
// alignment: the image runs with the MMU off at first, where an unaligned word
// access faults on real cores.

#include "lib/kstring.h"

#include <stdint.h>

namespace {

constexpr size_t WORD = sizeof(uint32_t);

inline bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (WORD - 1)) == 0; }

inline bool co_aligned(const void *a, const void *b)
{
  return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & (WORD - 1)) == 0;
}

// Forward copy; safe for overlapping ranges with dest below src.
void copy_forward(unsigned char *d, const unsigned char *s, size_t n)
{
  if (n >= 2 * WORD && co_aligned(d, s)) {
    while (!aligned(d)) {
      *d++ = *s++;
      n--;
    }
    uint32_t *dw = reinterpret_cast<uint32_t *>(d);
    const uint32_t *sw = reinterpret_cast<const uint32_t *>(s);
    for (; n >= 4 * WORD; n -= 4 * WORD) {
      uint32_t a = sw[0], b = sw[1], c = sw[2], e = sw[3];
      dw[0] = a;
      dw[1] = b;
      dw[2] = c;
      dw[3] = e;
      dw += 4;
      sw += 4;
    }
    for (; n >= WORD; n -= WORD)
      *dw++ = *sw++;
    d = reinterpret_cast<unsigned char *>(dw);
    s = reinterpret_cast<const unsigned char *>(sw);
  }
  while (n--)
    *d++ = *s++;
}

// Backward copy; safe for overlapping ranges with dest above src.
void copy_backward(unsigned char *d, const unsigned char *s, size_t n)
{
  d += n;
  s += n;
  if (n >= 2 * WORD && co_aligned(d, s)) {
    while (!aligned(d)) {
      *--d = *--s;
      n--;
    }
    uint32_t *dw = reinterpret_cast<uint32_t *>(d);
    const uint32_t *sw = reinterpret_cast<const uint32_t *>(s);
    for (; n >= WORD; n -= WORD)
      *--dw = *--sw;
    d = reinterpret_cast<unsigned char *>(dw);
    s = reinterpret_cast<const unsigned char *>(sw);
  }
  while (n--)
    *--d = *--s;
}

}  // namespace

extern "C" {

void *KLIB(memcpy)(void *dest, const void *src, size_t n)
{
  copy_forward(static_cast<unsigned char *>(dest), static_cast<const unsigned char *>(src), n);
  return dest;
}

void *KLIB(memmove)(void *dest, const void *src, size_t n)
{
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  // Unsigned distance: dest lies inside [src, src + n) exactly when d - s < n.
  if (static_cast<size_t>(reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s)) < n)
    copy_backward(d, s, n);
  else
    copy_forward(d, s, n);
  return dest;
}

void *KLIB(memset)(void *s, int c, size_t n)
{
  unsigned char *d = static_cast<unsigned char *>(s);
  const unsigned char b = static_cast<unsigned char>(c);
  if (n >= 2 * WORD) {
    while (!aligned(d)) {
      *d++ = b;
      n--;
    }
    const uint32_t w = b * 0x01010101u;
    uint32_t *dw = reinterpret_cast<uint32_t *>(d);
    for (; n >= WORD; n -= WORD)
      *dw++ = w;
    d = reinterpret_cast<unsigned char *>(dw);
  }
  while (n--)
    *d++ = b;
  return s;
}

int KLIB(memcmp)(const void *a, const void *b, size_t n)
{
  const unsigned char *p = static_cast<const unsigned char *>(a);
  const unsigned char *q = static_cast<const unsigned char *>(b);
  for (; n; n--, p++, q++)
    if (*p != *q)
      return *p < *q ? -1 : 1;
  return 0;
}

void *KLIB(memchr)(const void *s, int c, size_t n)
{
  const unsigned char *p = static_cast<const unsigned char *>(s);
  const unsigned char b = static_cast<unsigned char>(c);
  for (; n; n--, p++)
    if (*p == b)
      return const_cast<unsigned char *>(p);
  return nullptr;
}

size_t KLIB(strlen)(const char *s)
{
  const char *p = s;
  while (*p)
    p++;
  return static_cast<size_t>(p - s);
}

size_t KLIB(strnlen)(const char *s, size_t maxlen)
{
  size_t i = 0;
  while (i < maxlen && s[i])
    i++;
  return i;
}

int KLIB(strcmp)(const char *a, const char *b)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
  while (*p && *p == *q) {
    p++;
    q++;
  }
  return *p == *q ? 0 : (*p < *q ? -1 : 1);
}

int KLIB(strncmp)(const char *a, const char *b, size_t n)
{
  const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
  for (; n; n--, p++, q++) {
    if (*p != *q)
      return *p < *q ? -1 : 1;
    if (!*p)
      return 0;
  }
  return 0;
}

char *KLIB(strrchr)(const char *s, int c)
{
  const char ch = static_cast<char>(c);
  const char *last = nullptr;
  for (;; s++) {
    if (*s == ch)
      last = s;
    if (!*s)
      return const_cast<char *>(last);
  }
}

char *KLIB(strstr)(const char *haystack, const char *needle)
{
  if (!*needle)
    return const_cast<char *>(haystack);
  for (; *haystack; haystack++) {
    const char *h = haystack, *n = needle;
    while (*n && *h == *n) {
      h++;
      n++;
    }
    if (!*n)
      return const_cast<char *>(haystack);
  }
  return nullptr;
}

}  // extern "C"
