// lib/'s routines against the C library, over tables of cases: overlapping
// ranges, zero lengths, every alignment of source and destination.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/kstring.h"

namespace {

// Bytes that depend on both position and seed, so a misplaced copy shows up. The i >> 3 term
// breaks the 256-byte period that i * 131 has alone: with seed 0, byte 0 is 0 but byte 256 is 32.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 3)) ^ seed);
  return v;
}

// The C library fixes only the sign of a comparison result, not its size, so both results are
// reduced to -1, 0 or 1 before they are compared.
int sign(int x) { return (x > 0) - (x < 0); }

TEST(LibString, MemcpyEveryAlignmentAndLength)
{
  for (size_t so = 0; so < 8; so++)
    for (size_t dof = 0; dof < 8; dof++)
      for (size_t n : std::initializer_list<size_t>{0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 64u,
                                                    100u, 1000u}) {
        auto src = pattern(n + 16, static_cast<unsigned>(so * 8 + dof));
        // Whole vectors are compared, so a stray write outside the copied range shows too: offsets
        // reach 7, which leaves at least 9 filler bytes behind the copy.
        std::vector<unsigned char> a(n + 16, 0xee), b(n + 16, 0xee);
        void *r = kestu_memcpy(a.data() + dof, src.data() + so, n);
        std::memcpy(b.data() + dof, src.data() + so, n);
        EXPECT_EQ(r, a.data() + dof);
        EXPECT_EQ(a, b) << "so=" << so << " do=" << dof << " n=" << n;
      }
}

TEST(LibString, MemmoveOverlapsBothWays)
{
  // Shifts that are multiples of 4 keep both pointers co-aligned and reach the word loops once n
  // is 8 or more; the others stay on the byte loops.
  for (size_t n : std::initializer_list<size_t>{0u, 1u, 2u, 5u, 8u, 13u, 32u, 77u, 256u})
    for (int shift = -9; shift <= 9; shift++)
      for (size_t base = 0; base < 4; base++) {
        auto a = pattern(400, static_cast<unsigned>(n + shift + 20));
        auto b = a;
        // The sum is made in signed long so that a negative shift moves dst down. dst stays within
        // 7 to 28, so even 256 bytes end inside the 400.
        size_t src = 16 + base, dst = static_cast<size_t>(static_cast<long>(src) + shift);
        void *r = kestu_memmove(a.data() + dst, a.data() + src, n);
        std::memmove(b.data() + dst, b.data() + src, n);
        EXPECT_EQ(r, a.data() + dst);
        EXPECT_EQ(a, b) << "n=" << n << " shift=" << shift << " base=" << base;
      }
}

TEST(LibString, MemsetValuesAlignmentsLengths)
{
  for (int c : {0, 0x5a, 0xff, 0x1ab /* only the low byte counts */, -1})
    for (size_t off = 0; off < 8; off++)
      for (size_t n : std::initializer_list<size_t>{0u, 1u, 4u, 7u, 8u, 9u, 33u, 500u}) {
        std::vector<unsigned char> a(n + 16, 0x11), b(n + 16, 0x11);
        EXPECT_EQ(kestu_memset(a.data() + off, c, n), a.data() + off);
        std::memset(b.data() + off, c, n);
        EXPECT_EQ(a, b);
      }
}

TEST(LibString, MemcmpAndMemchr)
{
  // Bytes from 0x80 up must compare as unsigned. "\x00" makes an empty std::string, whose
  // terminator supplies the one byte compared.
  struct Case {
    std::string a, b;
    size_t n;
  } cases[] = {
      {"", "", 0},         {"abc", "abd", 3},   {"abc", "abd", 2}, {"a\x80", "a\x01", 2},
      {"\xff", "\x00", 1}, {"same", "same", 4}, {"x", "y", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sign(kestu_memcmp(c.a.data(), c.b.data(), c.n)),
              sign(std::memcmp(c.a.data(), c.b.data(), c.n)))
        << c.a << " / " << c.b << " n=" << c.n;

  // The embedded zero must not end the search: looking for 0 gives null with n = 5 and buf + 5
  // with n = 6.
  const char buf[] = "hello\0world\xff";
  for (int ch :
       {int('h'), int('o'), 0, int('w'), int('d'), 0xff, -1, int('z'), 0x168 /* low byte 'h' */})
    for (size_t n : std::initializer_list<size_t>{0u, 1u, 5u, 6u, sizeof buf})
      EXPECT_EQ(kestu_memchr(buf, ch, n), std::memchr(buf, ch, n)) << ch << " n=" << n;
}

TEST(LibString, LengthsAndComparisons)
{
  const char *strs[] = {"", "a", "ab", "abc", "abd", "abcd", "\x80", "\x7f", "b"};
  for (const char *s : strs) {
    EXPECT_EQ(kestu_strlen(s), std::strlen(s));
    for (size_t m : std::initializer_list<size_t>{0u, 1u, 2u, 3u, 10u})
      EXPECT_EQ(kestu_strnlen(s, m), strnlen(s, m));
    for (const char *t : strs) {
      EXPECT_EQ(sign(kestu_strcmp(s, t)), sign(std::strcmp(s, t))) << s << " " << t;
      for (size_t n : std::initializer_list<size_t>{0u, 1u, 2u, 3u, 4u, 9u})
        EXPECT_EQ(sign(kestu_strncmp(s, t, n)), sign(std::strncmp(s, t, n)))
            << s << " " << t << " " << n;
    }
  }
  // strnlen must not read past maxlen: a buffer with no terminator.
  char raw[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(kestu_strnlen(raw, 4), 4u);
}

TEST(LibString, StrrchrAndStrstr)
{
  const char *s = "a/b/c//d";
  // Searching for 0 must find the terminator, at s + 8.
  for (int ch : {int('/'), int('a'), int('d'), int('z'), 0})
    EXPECT_EQ(kestu_strrchr(s, ch), std::strrchr(s, ch)) << ch;
  const char *hay[] = {"", "a", "aaab", "abcabcabd", "mississippi", "needle"};
  // "issip" in "mississippi" fails on its fifth character from index 1 and must still be found at
  // index 4.
  const char *needles[] = {"", "a", "ab", "abd", "issip", "ssippi", "needle!", "x"};
  for (const char *h : hay)
    for (const char *n : needles)
      EXPECT_EQ(kestu_strstr(h, n), std::strstr(h, n)) << h << " / " << n;
}

}  // namespace
