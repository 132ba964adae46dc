// Load options to command line, against the fake firmware: what is
// measured, the converted line, its size, the cut at 1024 bytes and the
// message that reports it. Load options and the line live in exactly sized
// heap blocks, so AddressSanitizer sees any access behind either.
#include "efi_stub/core/cmdline.h"

#include "efi_stub/tests/fake_firmware.h"
#include "platform/efi/proto/tcg2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct measured {
  uint64_t address;
  uint64_t size;
};
std::vector<measured> measurements;

EFI_STATUS EFIAPI record_hash_log_extend_event(EFI_TCG2_PROTOCOL *, uint64_t, uint64_t address,
                                               uint64_t size, EFI_TCG2_EVENT *)
{
  measurements.push_back({address, size});
  return EFI_SUCCESS;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override
  {
    measurements.clear();
    tcg2.HashLogExtendEvent = record_hash_log_extend_event;
    firmware.add_protocol(firmware.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2);
    firmware.install();
  }

  // Converts options of exactly `bytes` bytes (the units, cut or padded).
  std::string convert(const std::u16string &units, uint32_t bytes, uint32_t *size)
  {
    options.assign(bytes, 0);
    memcpy(options.data(), units.data(), std::min<size_t>(bytes, units.size() * 2));
    image.LoadOptionsSize = bytes;
    image.LoadOptions = bytes == 0 ? nullptr : options.data();
    char *line = load_options_to_utf8(&image, size);
    if (line == nullptr)
      return "<null>";
    std::string text(line);
    EXPECT_LT(text.size(), *size);
    lines.push_back(line);
    return text;
  }
  std::string convert(const std::u16string &units, uint32_t *size)
  {
    return convert(units, static_cast<uint32_t>(units.size() * 2), size);
  }

  fake_firmware firmware;
  EFI_TCG2_PROTOCOL tcg2 = {};
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  std::vector<uint8_t> options;
  std::vector<char *> lines;
};

std::u16string repeat(char16_t unit, size_t n) { return std::u16string(n, unit); }

TEST_F(CommandLine, Conversions)
{
  struct row {
    std::u16string units;
    std::string line;
    uint32_t size;
  };
  const row rows[] = {
      {u"quiet", "quiet", 6},
      {u"", "", 1},
      {u"ab\ncd", "ab", 3},
      {std::u16string(u"ab\0cd", 5), "ab", 3},
      {u"\"a b\" c", "\"a b\" c", 8},  // quotes are kept
      {u"a\xE9\x20AC", "a\xC3\xA9\xE2\x82\xAC", 7},
      {u"a\xD83D\xDE00", "a\xF0\x9F\x98\x80", 6},  // a pair
      {u"\xDC00", "\xEF\xBF\xBD", 4},              // a lone low surrogate
      {u"a\xD800x", "a\xEF\xBF\xBDx", 6},          // a lone high surrogate
      {u"ab\xD83D", "ab", 3},                      // high surrogate last: dropped
      // A lone high surrogate ending the count is counted, but the
      // conversion, which needs room for a pair there, stops before it.
      {u"a\xD800\n", "a", 5},
      {std::u16string(u"a\xD800\0", 3), "a", 5},
  };
  for (const row &r : rows) {
    uint32_t size = 0;
    std::string line = convert(r.units, &size);
    EXPECT_EQ(line, r.line);
    EXPECT_EQ(size, r.size);
  }
  EXPECT_EQ(firmware.console_text(), "");
}

TEST_F(CommandLine, MeasuresTheRawOptionsFirst)
{
  uint32_t size = 0;
  EXPECT_EQ(convert(u"a b\nrest", 15, &size), "a b");  // odd size: the last byte is not converted
  ASSERT_EQ(measurements.size(), 1u);
  EXPECT_EQ(measurements[0].address, fake_phys(options.data()));
  EXPECT_EQ(measurements[0].size, 15u);

  measurements.clear();
  EXPECT_EQ(convert(u"", 0, &size), "");
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(measurements.empty());

  // Null options: the empty line, and no bytes to measure even with a size.
  image.LoadOptions = nullptr;
  image.LoadOptionsSize = 8;
  char *line = load_options_to_utf8(&image, &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(measurements.empty());
}

TEST_F(CommandLine, OddSizes)
{
  uint32_t size = 0;
  EXPECT_EQ(convert(u"abc", 5, &size), "ab");
  EXPECT_EQ(convert(u"abc", 1, &size), "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(convert(u"a\xD83D\xDE00", 5, &size), "a");  // the low half is cut to one byte
  EXPECT_EQ(size, 2u);
}

TEST_F(CommandLine, LongLinesAreCut)
{
  struct row {
    std::u16string units;
    size_t kept;   // leading units kept (all ASCII)
    int reported;  // -1: no message
  };
  const row rows[] = {
      {repeat('a', 1023), 1023, -1},
      {repeat('a', 1024), 0, 0},
      {repeat('a', 600) + u" " + repeat('b', 1399), 600, 600},
      {repeat('a', 1023) + u" b", 1023, 1023},  // the blank is the 1024th byte
      {repeat('a', 1022) + u" bc", 1022, 1022},
      {u"x y\t" + repeat('a', 1100), 3, 3},
      {u"\"" + repeat('a', 100) + u" " + repeat('a', 1000) + u"\"", 0, 0},  // blank inside quotes
      {u"\"open " + repeat('c', 1100), 0, 0},                               // quote left open
      {repeat('a', 500) + u"\xA0" + repeat('b', 600), 0, 0},                // U+00A0 is no cut
      {repeat('a', 1023) + u"\n" + repeat('b', 100), 1023, -1},
  };
  for (const row &r : rows) {
    firmware.clear_console();
    uint32_t size = 0;
    std::string line = convert(r.units, &size);
    std::string expect(r.units.begin(), r.units.begin() + r.kept);
    EXPECT_EQ(line, expect) << r.kept;
    EXPECT_EQ(size, r.kept + 1);
    if (r.reported < 0)
      EXPECT_EQ(firmware.console_text(), "");
    else
      EXPECT_EQ(firmware.console_text(),
                "EFI stub: ERROR: Command line is too long: truncated to " +
                    std::to_string(r.reported) + " bytes\r\n");
  }

  // Non-ASCII characters count their UTF-8 length.
  auto utf8_repeat = [](const char *character, int n) {
    std::string text;
    for (int i = 0; i < n; i++)
      text += character;
    return text;
  };
  uint32_t size = 0;
  EXPECT_EQ(convert(repeat(0xE9, 400), &size), utf8_repeat("\xC3\xA9", 400));
  EXPECT_EQ(size, 801u);
  EXPECT_EQ(convert(repeat(0xE9, 600), &size), "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(convert(u"x " + repeat(0x20AC, 340) + u" " + repeat(0x20AC, 10), &size),
            "x " + utf8_repeat("\xE2\x82\xAC", 340));
  EXPECT_EQ(size, 1023u);
}

TEST_F(CommandLine, LineIsLoaderDataPool)
{
  uint32_t size = 0;
  convert(u"quiet", &size);
  auto allocations = firmware.calls_of(fake_service::AllocatePool);
  ASSERT_FALSE(allocations.empty());
  EXPECT_EQ(allocations.back().arg[0], EfiLoaderData);
  EXPECT_EQ(allocations.back().arg[1], 6u);
  EXPECT_EQ(firmware.count(fake_service::FreePool), 1u);  // only the measurement's event record
}

TEST_F(CommandLine, AllocationFailure)
{
  // The measurement allocates its event record first.
  firmware.fail_on(fake_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  uint32_t size = 77;
  EXPECT_EQ(convert(u"quiet", &size), "<null>");
  EXPECT_EQ(size, 77u);
}

}  // namespace
