// Text helpers shared by the stub's parsers (core and providers alike): the
// character classes, the number reader and the prefix test. Pure
// computation over NUL-terminated bytes; no firmware call.
#pragma once

#include <stdint.h>

// Character classes, indexed by the unsigned byte value.
constexpr uint8_t CTYPE_SPACE = 0x20;  // tab, LF, VT, FF, CR, blank and 0xA0
extern const uint8_t ctype_table[256];

static inline bool is_space(char byte)
{
  return (ctype_table[static_cast<uint8_t>(byte)] & CTYPE_SPACE) != 0;
}

// Reads the digits of base from text and stores the position of the first
// byte not used in *end (when end is not null). Base 0 takes "0x" followed by
// a hexadecimal digit as base 16, another leading '0' as base 8, else base
// 10; base 16 skips a leading "0x". No blank is skipped and no sign is read;
// the value wraps modulo 2^64.
uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base);

// 1 when text begins with prefix (compared as strncmp does), else 0.
int has_prefix(const char *text, const char *prefix);
