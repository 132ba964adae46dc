// The shared text helpers: the character classes, the number reader and
// the prefix test.
#include "efi_stub/core/text.h"

#include <gtest/gtest.h>

namespace {

TEST(CtypeTable, SpaceClass)
{
  // Every byte value is checked for equality, so a stray bit on a non-space byte fails too.
  for (int byte = 0; byte < 256; byte++) {
    bool space = (byte >= 9 && byte <= 13) || byte == ' ' || byte == 0xA0;
    EXPECT_EQ(ctype_table[byte], space ? CTYPE_SPACE : 0) << byte;
  }
}

TEST(ParseUnsignedNumber, Bases)
{
  struct row {
    const char *text;
    uint32_t base;
    uint64_t value;
    // Offset of the first byte not used, 0 when no digit was read.
    size_t end;
  };
  // "0xg" shows how the bases differ: base 0 finds no digit after the x, reads the 0 as octal and
  // ends at 1, while base 16 skips the prefix unconditionally and ends at 2.
  const row rows[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"017", 0, 15, 3},
      {"08", 0, 0, 1},
      {"12ab", 0, 12, 2},
      {"0", 0, 0, 1},
      {"", 0, 0, 0},
      {"0xg", 16, 0, 2},
      {"0x", 16, 0, 2},
      {"1f", 16, 31, 2},
      {"FFFFffff", 16, 0xFFFFFFFF, 8},
      {"ff", 10, 0, 0},
      {"019", 10, 19, 3},
      {" 5", 0, 0, 0},
      {"+5", 10, 0, 0},
      {"-5", 10, 0, 0},
      {"777", 8, 511, 3},
      {"999999999999999999999", 10, 0x35C9ADC5DE9FFFFFull, 21},  // 10^21 - 1 modulo 2^64
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},
  };
  for (const row &r : rows) {
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned_number(r.text, &end, r.base), r.value) << r.text;
    EXPECT_EQ(static_cast<size_t>(end - r.text), r.end) << r.text;
    // A null end must be accepted and leave the value the same.
    EXPECT_EQ(parse_unsigned_number(r.text, nullptr, r.base), r.value) << r.text;
  }
}

TEST(HasPrefix, ComparesThePrefixBytesOnly)
{
  struct row {
    const char *text;
    const char *prefix;
    int expect;
  };
  // "efifb" is shorter than its prefix: the comparison meets the NUL where ':' is expected and
  // stops there.
  const row rows[] = {
      {"efifb:list", "efifb:", 1},
      {"efifb:", "efifb:", 1},
      {"efifb", "efifb:", 0},
      {"EFIFB:x", "efifb:", 0},
      {"anything", "", 1},
      {"", "", 1},
      {"", "a", 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(has_prefix(r.text, r.prefix), r.expect) << r.text << " / " << r.prefix;
}

}  // namespace
