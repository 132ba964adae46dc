// Text helpers: the character-class table, the number reader and the prefix
// test.
#include "efi_stub/core/text.h"

#include <string.h>

namespace {

uint32_t hex_digit_value(uint8_t byte)
{
  if (byte >= '0' && byte <= '9')
    return byte - '0';
  if (byte >= 'a' && byte <= 'f')
    return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F')
    return byte - 'A' + 10;
  // The NUL gets this answer too. It ends the digit loop in parse_unsigned_number only while base
  // is at most 16, so callers must keep to that limit.
  return 16;  // no hexadecimal digit
}

constexpr uint8_t S = CTYPE_SPACE;

}  // namespace

const uint8_t ctype_table[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, S, S, S, S, S, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    S, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x90
    S, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xA0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xB0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xC0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xD0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xE0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xF0
};

int has_prefix(const char *text, const char *prefix)
{
  // At most the prefix's length is compared, so an empty prefix matches any text.
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

uint64_t parse_unsigned_number(const char *text, const char **end, uint32_t base)
{
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  // The && order keeps an empty text from being read past its NUL.
  bool hex_prefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (base == 0) {
    if (p[0] != '0') {
      // A leading 0 without a usable hex prefix means octal, so "08" gives 0 and stops at the 8.
      base = 10;
    } else if (hex_prefix && hex_digit_value(p[2]) < 16) {
      p += 2;
      base = 16;
    } else {
      base = 8;
    }
  } else if (base == 16 && hex_prefix) {
    p += 2;
  }
  uint64_t value = 0;
  // Digits at or above base end the loop like any other byte. "1f" in base 16 gives 1, then 1 * 16
  // + 15 = 31.
  for (uint32_t digit; (digit = hex_digit_value(*p)) < base; p++)
    value = value * base + digit;
  if (end != nullptr)
    *end = reinterpret_cast<const char *>(p);
  return value;
}
