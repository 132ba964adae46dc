// The formatter: the edge cases of each conversion, cutting at the buffer's
// size, and a differential check against the host's snprintf where the two
// are meant to agree.
#include "efi_stub/core/format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The result is kept beside the text because it counts the full output, which can be longer than
// what the buffer held.
struct formatted {
  std::string text;  // the stored bytes up to the result's length
  int32_t result;
};

// Formats into a buffer prefilled with 0x5a, so the NUL expected at the end of the stored text
// must have been written by the formatter. A result past the buffer is clamped to its last byte
// and a negative one to 0, which keeps the index in range. The text is copied by length, so a NUL
// produced by the conversion itself survives.
template <typename... Args>
formatted fmt(const char *format, Args... args)
{
  char buffer[512];
  memset(buffer, 0x5a, sizeof buffer);
  int32_t result = format_string(buffer, sizeof buffer, format, args...);
  size_t stored = result < 0 ? 0 : std::min<size_t>(static_cast<size_t>(result), sizeof buffer - 1);
  EXPECT_EQ(buffer[stored], 0) << format;
  return {std::string(buffer, stored), result};
}

// The length comes from sizeof, so the expected text must be a string literal, not a pointer. That
// lets "\0" stand for one stored byte, where strlen would give 0.
#define EXPECT_FORMAT(expected, ...)                                                  \
  do {                                                                                \
    formatted f_ = fmt(__VA_ARGS__);                                                  \
    EXPECT_EQ(f_.text, std::string(expected, sizeof(expected) - 1)) << #__VA_ARGS__;  \
    EXPECT_EQ(f_.result, static_cast<int32_t>(sizeof(expected) - 1)) << #__VA_ARGS__; \
  } while (0)

TEST(Format, IntegerEdgeCases)
{
  EXPECT_FORMAT("0x0", "%#x", 0);
  // Precision 0 prints no digits for the value 0, and the prefix goes with them. Octal differs
  // below: '#' there still demands a leading zero, so "0" remains.
  EXPECT_FORMAT("", "%#.0x", 0);
  EXPECT_FORMAT("", "%.0d", 0);
  EXPECT_FORMAT("+", "%+.0d", 0);
  EXPECT_FORMAT("0", "%#o", 0);
  EXPECT_FORMAT("010", "%#o", 8);
  EXPECT_FORMAT("0", "%#.0o", 0);
  EXPECT_FORMAT("", "%.0hhu", 0);
  EXPECT_FORMAT("24", "%.0hhu", 24);
  EXPECT_FORMAT("-0042", "%05d", -42);
  EXPECT_FORMAT("42   |", "%-5d|", 42);
  // A precision cancels the '0' flag: three digits give 007, and blanks fill the width of 8.
  EXPECT_FORMAT("     007", "%08.3u", 7);
  EXPECT_FORMAT("+5", "%+ d", 5);
  EXPECT_FORMAT(" 5", "% d", 5);
  EXPECT_FORMAT("00001234", "%p", reinterpret_cast<void *>(0x1234));
  EXPECT_FORMAT("0x00001234", "%#p", reinterpret_cast<void *>(0x1234));
  // A length modifier leaves the pointer conversion at eight digits.
  EXPECT_FORMAT("0x00001234", "%#llp", reinterpret_cast<void *>(0x1234));
  EXPECT_FORMAT("abc", "%x", 0xABC);
  EXPECT_FORMAT("0XFF", "%#X", 255);
  // The prefix counts towards the width: 0x takes two of the six places, leaving four for 00ff.
  EXPECT_FORMAT("0x00ff", "%#06x", 255);
  // The modifier narrows the argument before the sign is read: the low 16 bits of 0x18000 are
  // 0x8000, which is -32768.
  EXPECT_FORMAT("-32768", "%hd", 0x18000);
  EXPECT_FORMAT("255", "%hhu", 0x1FF);
  EXPECT_FORMAT("-1", "%hhd", 0xFF);
  EXPECT_FORMAT("-2147483648", "%d", INT32_MIN);
  EXPECT_FORMAT("-2147483648", "%ld", INT32_MIN);
  EXPECT_FORMAT("4294967295", "%u", UINT32_MAX);
  EXPECT_FORMAT("18446744073709551615", "%llu", UINT64_MAX);
  EXPECT_FORMAT("-9223372036854775808", "%lld", INT64_MIN);
  // The longest digit string of any base here: 64 bits make 21 octal digits of three bits each and
  // one leading bit, 22 in all.
  EXPECT_FORMAT("1777777777777777777777", "%llo", UINT64_MAX);
  EXPECT_FORMAT("ffffffffffffffff", "%llx", UINT64_MAX);
  EXPECT_FORMAT("    7", "%*d", 5, 7);
  EXPECT_FORMAT("7    |", "%*d|", -5, 7);
  EXPECT_FORMAT("00007", "%0*d", 5, 7);
  EXPECT_FORMAT("7    |", "%0*d|", -5, 7);  // a negative width sets '-', which cancels '0'
  EXPECT_FORMAT("00007", "%05.*d", -1, 7);  // a negative precision is none and keeps '0'
  EXPECT_FORMAT("   07", "%05.*d", 2, 7);
  EXPECT_FORMAT("", "%.d", 0);
  EXPECT_FORMAT("12", "%i", 12);
}

TEST(Format, StringAndCharacterEdgeCases)
{
  const char *null_text = nullptr;
  EXPECT_FORMAT("(null)", "%s", null_text);
  // The replacement text is shown whole or not at all: a precision below its six characters gives
  // nothing instead of a cut "(null".
  EXPECT_FORMAT("", "%.5s", null_text);
  EXPECT_FORMAT("(null)", "%.6s", null_text);
  EXPECT_FORMAT("  (null)", "%8s", null_text);
  EXPECT_FORMAT("   he", "%5.2s", "hello");
  EXPECT_FORMAT("x   |", "%-4c|", 'x');
  EXPECT_FORMAT("   x", "%04c", 'x');  // '0' and '+' do not apply to characters
  EXPECT_FORMAT("ab", "%+#0s", "ab");
  // A NUL character is stored and counted as one byte, while the wide form %lc of 0 further down
  // yields nothing.
  EXPECT_FORMAT("\0", "%c", 0);
  EXPECT_FORMAT("A", "%hhc", 0x141);
  EXPECT_FORMAT("hi", "%hs", "hi");
  EXPECT_FORMAT("hi", "%lls", "hi");
  EXPECT_FORMAT("", "%lc", 0);
  // A lone surrogate is no character, so U+FFFD takes its place, three bytes in UTF-8.
  EXPECT_FORMAT("\xEF\xBF\xBD", "%lc", 0xD800);
  EXPECT_FORMAT("\xE2\x82\xAC", "%lc", 0x20AC);
  EXPECT_FORMAT("  \xC3\xA9", "%4lc", 0xE9);
  const char16_t *null_units = nullptr;
  EXPECT_FORMAT("(null)", "%ls", null_units);
  EXPECT_FORMAT("", "%.3ls", null_units);

  // a, U+20AC, U+1F600 as a pair, b
  static const char16_t mixed[] = {'a', 0x20AC, 0xD83D, 0xDE00, 'b', 0};
  // The literal is split because a hex escape takes in every hex digit that follows: "\x80b" would
  // be read as a single escape.
  EXPECT_FORMAT(
      "a\xE2\x82\xAC\xF0\x9F\x98\x80"
      "b",
      "%ls", mixed);
  // For %ls the precision limits the UTF-8 bytes, and a character that does not fit whole is left
  // out. Here 'a' takes one byte and U+20AC three, so a limit of 3 stops after the 'a'.
  EXPECT_FORMAT("a", "%.3ls", mixed);
  // The pair needs four bytes after the first four, so limits of 4 to 7 all end at the same place
  // and only 8 lets it in.
  for (const char *format : {"%.4ls", "%.5ls", "%.6ls", "%.7ls"})
    EXPECT_FORMAT("a\xE2\x82\xAC", format, mixed);
  EXPECT_FORMAT("a\xE2\x82\xAC\xF0\x9F\x98\x80", "%.8ls", mixed);
  EXPECT_FORMAT("a\xE2\x82\xAC\xF0\x9F\x98\x80", "%.*ls", 8, mixed);
  EXPECT_FORMAT("  a\xE2\x82\xAC|", "%6.5ls|", mixed);  // the width counts bytes
  EXPECT_FORMAT(
      "a\xE2\x82\xAC\xF0\x9F\x98\x80"
      "b",
      "%.*ls", -1, mixed);

  // A low half with no high half before it, a high half followed by 'x' and a high half at the end
  // each become U+FFFD. The 'x' must survive: the failed pairing may not consume it.
  static const char16_t stray[] = {0xDC00, 0xD800, 'x', 0xD800, 0};
  EXPECT_FORMAT("\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD", "%ls", stray);
  // The units on both sides of each change in encoded length: one byte up to 0x7F, two up to
  // 0x7FF, three from 0x800.
  static const char16_t two_byte[] = {0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0};
  EXPECT_FORMAT("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF", "%ls", two_byte);
}

TEST(Format, StopsAtUnsupportedConversions)
{
  // Output ends for good at a conversion the formatter does not know: the rest of the format, here
  // "cd", is not copied either, and the result counts only what came before.
  EXPECT_FORMAT("ab", "ab%5%cd", 'x');
  EXPECT_FORMAT("abc", "abc%");
  EXPECT_FORMAT("n=", "n=%zu", static_cast<size_t>(3));
  EXPECT_FORMAT("", "%-08.3");
  // The "%d" behind each bad conversion has a valid argument, so a formatter that carried on would
  // print a 1 after the x.
  for (char conversion : std::string("efghjklmnqrtvwyzLAB[{")) {
    std::string format = std::string("x%") + conversion + "%d";
    EXPECT_FORMAT("x", format.c_str(), 1);
  }
  EXPECT_FORMAT("50%", "50%%");
  EXPECT_FORMAT("\x01\xff", "\x01\xff");
}

TEST(Format, StoresOnlyWhatFits)
{
  // size 0 stores nothing at all, size 1 only the NUL.
  char byte = 'q';
  EXPECT_EQ(format_string(&byte, 0, "hello %d", 42), 8);
  EXPECT_EQ(byte, 'q');
  // With size 0 the buffer is not touched, so a null pointer serves to measure the length.
  EXPECT_EQ(format_string(nullptr, 0, "%s", "abc"), 3);
  EXPECT_EQ(format_string(&byte, 1, "hello"), 5);
  EXPECT_EQ(byte, 0);

  // Exactly sized heap buffers, so ASan sees any store behind them.
  for (uint32_t size = 1; size <= 12; size++) {
    std::vector<char> buffer(size, 'Z');
    EXPECT_EQ(format_string(buffer.data(), size, "%s-%05d", "abc", 17), 9);
    // The result stays 9 at each size, while the text keeps size - 1 characters: size 5 leaves
    // "abc-", and from size 10 on all of it fits.
    std::string expect = std::string("abc-00017").substr(0, size - 1);
    EXPECT_EQ(std::string(buffer.data()), expect) << size;
  }

  static const char16_t euro[] = {0x20AC, 0};
  char three[3] = {'Z', 'Z', 'Z'};
  // The three bytes of U+20AC and the NUL need four. With three, the text ends at byte 0 and the
  // last byte is also cleared, while the byte between keeps its fill.
  EXPECT_EQ(format_string(three, 3, "%ls", euro), 3);
  EXPECT_EQ(three[0], 0);
  EXPECT_EQ(three[1], 'Z');
  EXPECT_EQ(three[2], 0);
  char four[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(format_string(four, 4, "%ls", euro), 3);
  EXPECT_EQ(std::string(four), "\xE2\x82\xAC");

  // A character cut at the end is not stored in part, and nothing after it.
  static const char16_t pair_then_a[] = {'x', 0xD83D, 0xDE00, 'a', 0};
  // The 'x', the four-byte character and the NUL need six bytes. At sizes 3 to 5 the final 'a'
  // would fit in the room left, but it must not follow a character that was dropped.
  for (uint32_t size = 2; size <= 6; size++) {
    std::vector<char> buffer(size, 'Z');
    EXPECT_EQ(format_string(buffer.data(), size, "%ls", pair_then_a), 6);
    EXPECT_EQ(std::string(buffer.data()), size == 6 ? "x\xF0\x9F\x98\x80" : "x") << size;
  }
}

// Decimal printing against a reference built by repeated division, for
// values spread over the whole 64-bit range.
std::string reference_decimal(uint64_t value)
{
  std::string digits;
  // The test comes after the first digit, so 0 gives "0" and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

TEST(Format, SixtyFourBitDecimal)
{
  std::vector<uint64_t> values;
  uint64_t power = 1;
  for (int k = 0; k < 20; k++) {
    // Values around each power of ten, where the digit count changes. The subtraction wraps at the
    // first one: 1 - 2 gives UINT64_MAX, which is a valid value to print.
    for (uint64_t delta : {0, 1, 2})
      values.insert(values.end(), {power - delta, power + delta});
    // The last power is 10^19; another multiplication would overflow 64 bits.
    if (k < 19)
      power *= 10;
  }
  for (int bit = 0; bit < 64; bit++) {
    uint64_t p = uint64_t{1} << bit;
    // The last entry sets this bit and all below it: for bit 3, 8 | 7 is 15.
    values.insert(values.end(), {p - 1, p, p + 1, p | (p - 1)});
  }
  for (uint32_t g : {0u, 1u, 9999u, 10000u, 65535u, 65536u})
    for (int shift : {0, 16, 32, 48})
      values.push_back(uint64_t{g} << shift);
  std::mt19937_64 random(12345);
  for (int i = 0; i < 200000; i++) {
    // A width of 1 to 64 bits keeps the shift at 0 to 63, since a shift by 64 is undefined.
    // Choosing the width first gives short numbers as often as long ones.
    int bits = 1 + static_cast<int>(random() % 64);
    values.push_back(random() >> (64 - bits));
  }
  values.push_back(UINT64_MAX);

  for (uint64_t value : values) {
    formatted u = fmt("%llu", value);
    ASSERT_EQ(u.text, reference_decimal(value)) << value;
    int64_t s = static_cast<int64_t>(value);
    // The magnitude is negated as unsigned, so INT64_MIN gives 2^63 without signed overflow.
    std::string expect = s < 0 ? "-" + reference_decimal(0 - value) : reference_decimal(value);
    ASSERT_EQ(fmt("%lld", s).text, expect) << s;
    uint32_t low = static_cast<uint32_t>(value);
    ASSERT_EQ(fmt("%u", low).text, reference_decimal(low));
  }
}

// Random formats of the conversions where the formatter follows C: every
// flag, width and precision combination that C defines, compared with the
// host's snprintf byte for byte, result included, over several buffer sizes.
TEST(Format, AgreesWithSnprintf)
{
  // The fixed seed repeats the same formats on each run, so a failure can be reproduced.
  std::mt19937_64 random(2024);
  auto pick = [&](uint64_t n) { return random() % n; };
  static const char CONVERSIONS[] = "diuoxXsc";
  static const char *const MODIFIERS[] = {"", "hh", "h", "l", "ll"};
  static const char *const WORDS[] = {"", "a", "hello", "with blank", "0123456789abcdefghij"};
  int compared = 0;
  for (int round = 0; round < 200000; round++) {
    char conversion = CONVERSIONS[pick(sizeof CONVERSIONS - 1)];
    bool text = conversion == 's' || conversion == 'c';
    const char *modifier = text ? "" : MODIFIERS[pick(5)];
    std::string flags;
    for (char flag : std::string("-0+ #"))
      if (pick(3) == 0)
        flags += flag;
    // C leaves '0' and '#' undefined for %s and %c, so only '-' is kept for them; '#' is likewise
    // taken out for decimal just below.
    if (text)
      flags = flags.find('-') != std::string::npos ? "-" : "";
    if (conversion == 'd' || conversion == 'i' || conversion == 'u')
      flags.erase(std::remove(flags.begin(), flags.end(), '#'), flags.end());

    std::string width, precision;
    int star_width = 0, star_precision = 0;
    bool use_star_width = false, use_star_precision = false;
    switch (pick(4)) {
    case 0:
      break;
    case 1:
      width = std::to_string(1 + pick(24));
      break;
    case 2:
      width = "*";
      use_star_width = true;
      // From -24 to 24: a negative width from an argument means left alignment.
      star_width = static_cast<int>(pick(49)) - 24;
      break;
    default:
      width = std::to_string(pick(8));
      // A written width of 0 would be read as the '0' flag, so it becomes no width.
      if (width == "0")
        width.clear();
      break;
    }
    // C does not define a precision for %c.
    if (conversion != 'c') {
      switch (pick(5)) {
      case 0:
      case 1:
        break;
      case 2:
        precision = ".";
        break;
      case 3:
        precision = "." + std::to_string(pick(24));
        break;
      default:
        precision = ".*";
        use_star_precision = true;
        // From -5 to 24; a negative precision counts as none.
        star_precision = static_cast<int>(pick(30)) - 5;
        break;
      }
    }

    // The random shift spreads the values over all magnitudes; the next steps add many zeros,
    // small numbers and small negatives.
    uint64_t value = random() >> pick(64);
    if (pick(4) == 0)
      value = pick(3);
    if (pick(5) == 0)
      value = 0 - value;
    bool wide = std::string(modifier) == "ll";
    // The value as the conversion sees it, needed only to spot a zero: 0x100 under "hh" narrows to
    // 0 although the argument is not 0.
    uint64_t narrowed = wide ? value : static_cast<uint32_t>(value);
    if (std::string(modifier) == "hh")
      narrowed &= 0xFF;
    else if (std::string(modifier) == "h")
      narrowed &= 0xFFFF;
    // '#' with hexadecimal differs on 0 by design: "0x0", where C prints "0".
    if ((conversion == 'x' || conversion == 'X') && narrowed == 0 &&
        flags.find('#') != std::string::npos)
      continue;

    std::string spec = "%" + flags + width + precision;
    std::string ours = "<" + spec + modifier + conversion + ">";
    // "l" is 32-bit here as on the 32-bit processor; the host's long may be wider.
    std::string reference_modifier = std::string(modifier) == "l" ? "" : modifier;
    std::string theirs = "<" + spec + reference_modifier + conversion + ">";
    const char *word = WORDS[pick(5)];
    // From '!' to 'z', so never a NUL.
    int character = static_cast<int>('!' + pick(90));
    // One round in three gets a size of 0 to 39, which often cuts the output; 256 holds any output
    // made here.
    uint32_t size = pick(3) == 0 ? static_cast<uint32_t>(pick(40)) : 256;

    // The extra byte lies behind the size passed on, so a store past the end shows up in the
    // comparison.
    std::vector<char> a(size + 1, 'Z'), b(size + 1, 'Z');
    int32_t ra, rb;
#define BOTH(...)                                                  \
  do {                                                             \
    ra = format_string(a.data(), size, ours.c_str(), __VA_ARGS__); \
    rb = snprintf(b.data(), size, theirs.c_str(), __VA_ARGS__);    \
  } while (0)
// Star arguments go before the value, the width first, in the order the format consumes them.
#define WITH_STARS(arg)                       \
  do {                                        \
    if (use_star_width && use_star_precision) \
      BOTH(star_width, star_precision, arg);  \
    else if (use_star_width)                  \
      BOTH(star_width, arg);                  \
    else if (use_star_precision)              \
      BOTH(star_precision, arg);              \
    else                                      \
      BOTH(arg);                              \
  } while (0)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (conversion == 's')
      WITH_STARS(word);
    else if (conversion == 'c')
      WITH_STARS(character);
    else if (wide)
      WITH_STARS(static_cast<unsigned long long>(value));
    else
      WITH_STARS(static_cast<unsigned>(value));
#pragma GCC diagnostic pop
#undef WITH_STARS
#undef BOTH
    ASSERT_EQ(ra, rb) << ours << " value " << value;
    // The whole buffers are compared, including the fill behind the NUL, so a stray store counts
    // as a difference too.
    ASSERT_EQ(0, memcmp(a.data(), b.data(), size + 1))
        << ours << " value " << value << " size " << size;
    compared++;
  }
  // Skipped rounds are not counted, so this fails if the skip for zero ever grows to swallow half
  // of the rounds.
  EXPECT_GT(compared, 100000);
}

}  // namespace
