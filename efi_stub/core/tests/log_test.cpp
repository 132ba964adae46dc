// Console output and the levelled log: the exact UTF-16 pieces that reach
// OutputString, the level filter, the prefix and the truncation note.
#include "efi_stub/core/log.h"

#include "platform/efi/proto/simple_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A console that records every OutputString call as one piece.
std::vector<std::u16string> pieces;

// Copies the text up to its NUL, so the caller may reuse its buffer for the next piece. Because
// each call answers an error, the tests that expect two or three pieces also show that writing
// goes on after a failed call.
EFI_STATUS EFIAPI capture_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
  pieces.emplace_back(text);
  return EFI_DEVICE_ERROR;  // nobody looks at it
}

// Points the global system_table at a table whose console is the recorder, and starts each test
// with no pieces and log_level 7. The recorder is a plain function pointer and can't reach the
// fixture, which is why the pieces are kept in a global.
class Console : public ::testing::Test {
 protected:
  void SetUp() override
  {
    pieces.clear();
    con_out.OutputString = capture_output_string;
    table.ConOut = &con_out;
    // The fake table and console are members that die with the fixture, so the old pointer has to
    // be put back in TearDown or the global would dangle.
    saved_table = system_table;
    system_table = &table;
    log_level = 7;
  }
  void TearDown() override
  {
    system_table = saved_table;
    // LevelFilter leaves the level at 10, and the level is a global that later tests would
    // inherit.
    log_level = 7;
  }

  // Everything written, joined.
  static std::u16string all()
  {
    std::u16string joined;
    for (const auto &piece : pieces)
      joined += piece;
    return joined;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out = {};
  EFI_SYSTEM_TABLE table = {};
  EFI_SYSTEM_TABLE *saved_table = nullptr;
};

std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

// Valid UTF-8 becomes UTF-16; in a malformed sequence each byte becomes one unit of the same
// value, so nothing is dropped. F0 9F 98 80 is U+1F600: less 0x10000 that is 0xF600, whose top ten
// bits give D83D and low ten bits DE00.
TEST_F(Console, Utf8Decoding)
{
  struct row {
    const char *text;
    std::u16string expect;
  };
  // A line feed gains a CR even when one already stands before it, hence the doubled CR in the
  // first row. In the last row the line feed can't continue C3, so C3 goes out alone and the line
  // feed is still expanded.
  const row rows[] = {
      {"a\r\nb", u"a\r\r\nb"},  // CR before every LF
      {"\n\n", u"\r\n\r\n"},
      {"\xC3\xA9", units({0x00E9})},
      {"\xE2\x82\xAC", units({0x20AC})},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},      // U+10FFFF
      {"\xC0\x80", units({0x00C0, 0x0080})},              // overlong NUL
      {"\xE0\x9F\xBF", units({0x00E0, 0x009F, 0x00BF})},  // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", units({0xF0, 0x8F, 0xBF, 0xBF})},
      {"\xED\xA0\x80", units({0x00ED, 0x00A0, 0x0080})},      // surrogate in UTF-8
      {"\xF4\x90\x80\x80", units({0xF4, 0x90, 0x80, 0x80})},  // above U+10FFFF
      {"\x80"
       "a",
       units({0x0080, 'a'})},  // stray continuation
      {"\xF8\x88\x80\x80\x80", units({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {"\xFF\xFE", units({0xFF, 0xFE})},
      {"\xE2\x82", units({0xE2, 0x82})},  // cut short by the NUL
      {"\xE2(", units({0xE2, '('})},
      {"\xC3\n", units({0xC3, 0x0D, 0x0A})},
  };
  for (const row &r : rows) {
    pieces.clear();
    console_write_utf8(r.text);
    EXPECT_EQ(all(), r.expect) << r.text;
    EXPECT_EQ(pieces.size(), 1u) << r.text;
  }
}

TEST_F(Console, EmptyStringWritesNothing)
{
  console_write_utf8("");
  EXPECT_TRUE(pieces.empty());
}

// A piece leaves once it holds at least 126 units, tested between characters. A character that
// adds two units can therefore take it to 127, but is never split over two calls.
TEST_F(Console, Pieces)
{
  // 300 units leave as 126 + 126 + 48.
  console_write_utf8(std::string(300, 'x').c_str());
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 126u);
  EXPECT_EQ(pieces[1].size(), 126u);
  EXPECT_EQ(pieces[2].size(), 48u);

  // A line feed with 125 units pending makes a piece of 127 units.
  pieces.clear();
  console_write_utf8((std::string(125, 'x') + "\nyz").c_str());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::u16string(125, u'x') + u"\r\n");
  EXPECT_EQ(pieces[1], u"yz");

  // So does a pair: both halves leave together.
  pieces.clear();
  console_write_utf8((std::string(125, 'x') + "\xF0\x9F\x98\x80"
                                              "z")
                         .c_str());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], std::u16string(125, u'x') + units({0xD83D, 0xDE00}));
  EXPECT_EQ(pieces[1], u"z");

  // 126 pending and a line feed: the pending piece leaves first.
  pieces.clear();
  console_write_utf8((std::string(126, 'x') + "\n").c_str());
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 126u);
  EXPECT_EQ(pieces[1], u"\r\n");
}

// A level prefix is removed, and the message appears behind "EFI stub: " only if the threshold
// admits it: at 4 an error passes and a warning does not. Text without a prefix is written as it
// is, even at threshold 0. The digits 8 and 9 are not levels, so the marker byte stays in the
// output.
TEST_F(Console, LevelFilter)
{
  struct row {
    int32_t threshold;
    const char *format;
    const char16_t *expect;  // nullptr: suppressed
    // Counts the formatted bytes after a recognised level prefix, without "EFI stub: " or added
    // CRs; 0 when suppressed. "Booting\n" gives 8, and the unrecognised "9nine" gives 6 because
    // its marker byte counts.
    int32_t result;
  };
  const row rows[] = {
      {7, LOG_DEBUG "DEBUG: x\n", nullptr, 0},
      {10, LOG_DEBUG "DEBUG: x\n", u"EFI stub: DEBUG: x\r\n", 9},
      {7, LOG_INFO "Booting\n", u"EFI stub: Booting\r\n", 8},
      {4, LOG_WARNING "WARNING: w\n", nullptr, 0},
      {4, LOG_ERROR "ERROR: e\n", u"EFI stub: ERROR: e\r\n", 9},
      {4,
       LOG_PREFIX "0"
                  "zero",
       u"EFI stub: zero", 4},
      {4, "plain\n", u"plain\r\n", 6},
      {7, "plain", u"plain", 5},
      {10, "plain", u"plain", 5},
      {0, "plain", u"plain", 5},
      {4, LOG_CONTINUATION "cont", u"cont", 4},
      {4,
       LOG_PREFIX "9"
                  "nine",
       u"\x0001"
       "9nine",
       6},
      {4, LOG_PREFIX "8",
       u"\x0001"
       "8",
       2},
      {10, LOG_PREFIX, u"\x0001", 1},
  };
  for (const row &r : rows) {
    pieces.clear();
    log_level = r.threshold;
    EXPECT_EQ(log_message(r.format), r.result) << r.format;
    if (r.expect == nullptr)
      EXPECT_TRUE(pieces.empty()) << r.format;
    else
      EXPECT_EQ(all(), std::u16string(r.expect)) << r.format;
  }
}

TEST_F(Console, FormatsArguments)
{
  // The count is in UTF-8 bytes: "ERROR: file 3 of " is 17, the character 0x20AC takes 3 and the
  // line feed 1, which makes 21.
  EXPECT_EQ(log_message(LOG_ERROR "ERROR: %s %d of %lc\n", "file", 3, 0x20AC), 21);
  EXPECT_EQ(all(), u"EFI stub: ERROR: file 3 of \x20AC\r\n");
}

TEST_F(Console, Truncation)
{
  std::string exact(255, 'a');
  // 255 bytes is the longest message that fits; "EFI stub: " is written besides and takes none of
  // that room.
  EXPECT_EQ(log_message(LOG_ERROR "%s", exact.c_str()), 255);
  EXPECT_EQ(all(), u"EFI stub: " + std::u16string(255, u'a'));

  pieces.clear();
  std::string over(256, 'b');
  // One byte more returns -1, yet the first 255 bytes are still shown, followed by the note.
  EXPECT_EQ(log_message("%s", over.c_str()), -1);
  EXPECT_EQ(all(), std::u16string(255, u'b') + u"[Message truncated]\r\n");

  // A multi-byte character that does not fit whole is left out.
  pieces.clear();
  // 253 + 3 bytes would be 256, one too many, so the last two free bytes stay unused instead of
  // holding part of the character.
  EXPECT_EQ(log_message("%s%ls", std::string(253, 'c').c_str(), u"\x20AC"), -1);
  EXPECT_EQ(all(), std::u16string(253, u'c') + u"[Message truncated]\r\n");
}

TEST_F(Console, NulByteEndsTheShownText)
{
  // The formatter counts the NUL as one of 5 bytes, but the console takes a NUL-terminated string
  // and stops after "ab".
  EXPECT_EQ(log_message("ab%ccd", 0), 5);
  EXPECT_EQ(all(), u"ab");
}

}  // namespace
