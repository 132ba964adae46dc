// Boot options: the tokeniser, the comma-list test and the options a
// command line sets.
#include "efi_stub/core/options.h"

#include "efi_stub/core/log.h"
#include "efi_stub/providers/video.h"
#include "efi_stub/tests/pool_firmware.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Tests boot-option parsing from the bottom up: splitting text into names and values, matching one
// item in a comma list, then whole command lines and the globals they set. Those globals keep
// their values between calls, so this function puts them back to their defaults around each
// fixture test and before each row of the option table. The fixture's pool_firmware supplies the
// allocations for the parser's working copy, which lets the tests check its size, its release and
// a failed allocation.
void reset_option_globals()
{
  log_level = 7;
  novamap_flag = 0;
  noinitrd_flag = 0;
  disable_pci_dma_flag = 0;
  video_request = {};
}

// Splits the whole text into (name, value) pairs; "<null>" for no value.
std::vector<std::pair<std::string, std::string>> split_all(std::string text)
{
  // The splitter ends names and values with NULs inside the text, so it needs a writable,
  // terminated copy.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  std::vector<std::pair<std::string, std::string>> tokens;
  // Leading blanks must be skipped by the caller. The splitter returns a position already past the
  // blanks after a token, so trailing blanks end the loop without an empty token.
  char *position = skip_whitespace(buffer.data());
  while (*position != 0) {
    char *name;
    char *value;
    position = split_next_parameter(position, &name, &value);
    // Keeps a missing value apart from an empty one: "a" yields "<null>", "a=" yields "".
    tokens.emplace_back(name, value == nullptr ? "<null>" : value);
  }
  return tokens;
}

TEST(SplitNextParameter, Tokens)
{
  using tokens = std::vector<std::pair<std::string, std::string>>;
  struct row {
    const char *text;
    tokens expect;
  };
  // The first '=' after the first character splits name from value, so "=a=b" gives "=a" and "b".
  // A quote at the start of a token or value groups blanks and is dropped; in "\"a b\"=c" the
  // closing quote stays in the name. An unclosed quote runs to the end of the text.
  const row rows[] = {
      {"a=b c", {{"a", "b"}, {"c", "<null>"}}},
      {"  lead\t\ttrail  ", {{"lead", "<null>"}, {"trail", "<null>"}}},
      {"\"quiet\"", {{"quiet", "<null>"}}},
      {"a=\"b c\" quiet", {{"a", "b c"}, {"quiet", "<null>"}}},
      {"video=\"efifb:list\"", {{"video", "efifb:list"}}},
      {"=quiet", {{"=quiet", "<null>"}}},
      {"=a=b", {{"=a", "b"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=", {{"a", ""}}},
      {"a=\"", {{"a", ""}}},
      {"\"a b\"=c", {{"a b\"", "c"}}},
      {"x\"y z\"w", {{"x\"y z\"w", "<null>"}}},  // quotes inside a token stay
      {"\"", {{"", "<null>"}}},
      {"\"\"", {{"", "<null>"}}},
      {"\"open quote", {{"open quote", "<null>"}}},
      {"a=\"open", {{"a", "open"}}},
      {"a\vb\fc\rd\ne",
       {{"a", "<null>"}, {"b", "<null>"}, {"c", "<null>"}, {"d", "<null>"}, {"e", "<null>"}}},
      {"x\xC3\xA0y", {{"x\xC3", "<null>"}, {"y", "<null>"}}},  // 0xA0 is a blank
      {"", {}},
      {"   ", {}},
  };
  for (const row &r : rows)
    EXPECT_EQ(split_all(r.text), r.expect) << r.text;
}

// An item matches only a whole element between commas, with case respected. A partial match must
// not end the search: "debugx,debug" still contains "debug".
TEST(ListContainsItem, Elements)
{
  struct row {
    const char *list;
    const char *item;
    int expect;
  };
  const row rows[] = {
      {"debug", "debug", 1},
      {"debug,", "debug", 1},
      {"a,novamap", "novamap", 1},
      {"novamapx", "novamap", 0},
      {"Novamap", "novamap", 0},
      {"nova", "novamap", 0},
      {"", "debug", 0},
      {",debug", "debug", 1},
      {"x,,debug", "debug", 1},
      {"debugx,debug", "debug", 1},
      {"a,b,", "c", 0},
      {",,,", "debug", 0},
  };
  for (const row &r : rows)
    EXPECT_EQ(list_contains_item(r.list, r.item), r.expect) << r.list << " / " << r.item;
}

class BootOptions : public ::testing::Test {
 protected:
  void SetUp() override { reset_option_globals(); }
  void TearDown() override { reset_option_globals(); }
  pool_firmware firmware;
};

TEST_F(BootOptions, OptionsSetTheGlobals)
{
  struct row {
    std::string line;
    int32_t level;
    uint8_t novamap, noinitrd, pci_dma;
    uint32_t video_kind;
  };
  // Of "quiet" (level 4) and "efi=debug" (level 10) the later one wins, but inside one efi list
  // no_disable_early_pci_dma wins in either order. A bare "--" ends parsing; "--=1" has a value
  // and does not. "noinitrd=0" still sets the flag, since its value is ignored. The long rows meet
  // the 1023-byte limit: 1017 + 6 bytes just fit, while 1019 + 6 cuts the option to "qui".
  const row rows[] = {
      {"quiet efi=debug", 10, 0, 0, 0, 0},
      {"efi=debug quiet", 4, 0, 0, 0, 0},
      {"efi=novamap,disable_early_pci_dma", 7, 1, 0, 1, 0},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", 7, 0, 0, 0, 0},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", 7, 0, 0, 0, 0},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", 7, 0, 0, 0, 0},
      {"efi=nochunk,novamap", 7, 1, 0, 0, 0},
      {"efi=novamapx", 7, 0, 0, 0, 0},
      {"efi=Novamap", 7, 0, 0, 0, 0},
      {"efi=debug,", 10, 0, 0, 0, 0},
      {"efi", 7, 0, 0, 0, 0},
      {"efi=", 7, 0, 0, 0, 0},
      {"noinitrd=0", 7, 0, 1, 0, 0},
      {"QUIET", 7, 0, 0, 0, 0},
      {"nokaslr", 7, 0, 0, 0, 0},
      {"-- noinitrd", 7, 0, 0, 0, 0},
      {"--=1 noinitrd", 7, 0, 1, 0, 0},
      {"root=/dev/sda1 quiet -- quiet=0 efi=debug", 4, 0, 0, 0, 0},
      {"video=\"efifb:list\"", 7, 0, 0, 0, 4},
      {"video=efifb:auto", 7, 0, 0, 0, 3},
      {"video=vesafb:x", 7, 0, 0, 0, 0},
      {"video", 7, 0, 0, 0, 0},
      {"video=", 7, 0, 0, 0, 0},
      {"video=efifb:auto video=efifb:list", 7, 0, 0, 0, 4},
      {"\"quiet\"", 4, 0, 0, 0, 0},
      {"a=\"b c\" quiet", 4, 0, 0, 0, 0},
      {"a=\"b quiet\"", 7, 0, 0, 0, 0},
      {"=quiet", 7, 0, 0, 0, 0},
      {"\xC3\xA0quiet", 4, 0, 0, 0, 0},
      {"quiet\xC3\xA0", 7, 0, 0, 0, 0},
      {"", 7, 0, 0, 0, 0},
      {" \t  ", 7, 0, 0, 0, 0},
      {std::string(1019, 'a') + " quiet", 7, 0, 0, 0, 0},
      {std::string(1017, 'a') + " quiet", 4, 0, 0, 0, 0},
      {std::string(1017, 'a') + " quietx", 4, 0, 0, 0, 0},  // the 'x' is past the 1023 bytes
  };
  for (const row &r : rows) {
    reset_option_globals();
    std::string before = r.line;
    EXPECT_EQ(parse_boot_options(r.line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_level, r.level) << r.line;
    EXPECT_EQ(novamap_flag, r.novamap) << r.line;
    EXPECT_EQ(noinitrd_flag, r.noinitrd) << r.line;
    EXPECT_EQ(disable_pci_dma_flag, r.pci_dma) << r.line;
    EXPECT_EQ(video_request.kind, r.video_kind) << r.line;
    EXPECT_EQ(r.line, before);  // works on a copy
  }
  // Holds over the whole table, so lines without a known option must free their copy too.
  EXPECT_EQ(firmware.allocations, firmware.frees);
}

TEST_F(BootOptions, CopyIsAtMost1024Bytes)
{
  std::string line(5000, 'a');
  EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
  // 1023 bytes of text and a NUL; the short line below asks only for its own length, 5 + 1.
  EXPECT_EQ(firmware.last_size, 1024u);
  EXPECT_EQ(parse_boot_options("quiet"), EFI_SUCCESS);
  EXPECT_EQ(firmware.last_size, 6u);
  EXPECT_EQ(firmware.allocations, 2u);
  EXPECT_EQ(firmware.frees, 2u);
}

TEST_F(BootOptions, NullLineAndAllocationFailure)
{
  EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
  // A null line counts as no options and succeeds before anything is allocated.
  EXPECT_EQ(firmware.allocations, 0u);

  firmware.allocate_status = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(parse_boot_options("quiet noinitrd"), EFI_OUT_OF_RESOURCES);
  // Without a working copy nothing is parsed, so neither option in the line has taken effect.
  EXPECT_EQ(log_level, 7);
  EXPECT_EQ(noinitrd_flag, 0);
}

// A call changes only what its own options name, so flags set from one source survive the parsing
// of the next.
TEST_F(BootOptions, OptionsAccumulateOverCalls)
{
  EXPECT_EQ(parse_boot_options(""), EFI_SUCCESS);
  EXPECT_EQ(parse_boot_options("efi=novamap"), EFI_SUCCESS);
  EXPECT_EQ(parse_boot_options("noinitrd"), EFI_SUCCESS);
  EXPECT_EQ(novamap_flag, 1);
  EXPECT_EQ(noinitrd_flag, 1);
}

}  // namespace
