// Graphics output against the fake firmware's graphics outputs, console
// input and timers: the mask routines, the display-information record byte
// by byte, the choice of graphics output and of mode for every request, the
// mode list with its key wait, and every firmware call failing in turn.
#include "efi_stub/providers/graphics.h"

#include <string.h>

#include "efi_stub/core/table_guids.h"
#include "efi_stub/providers/video.h"
#include "efi_stub/tests/firmware_test.h"

namespace {

// It lies below 4 GiB, so a mode built with this default yields a zero high address word. Tests
// that care about the high word pass their own address.
constexpr uint64_t FRAME_BUFFER = 0x90000000;
// With PixelBitMask these masks give a depth of 0. For the other formats the depth is fixed, so
// the builders can leave them at zero.
constexpr EFI_PIXEL_BITMASK NO_MASKS = {0, 0, 0, 0};
// The sizes 5, 6 and 5 fill bits 0 to 15 without a gap, so the sum of the sizes and the span both
// give 16 bits.
constexpr EFI_PIXEL_BITMASK MASKS_565 = {0xf800, 0x07e0, 0x001f, 0};
constexpr EFI_PIXEL_BITMASK MASKS_888 = {0xff0000, 0x00ff00, 0x0000ff, 0};
// The reserved byte is what raises the depth from the 24 of MASKS_888 to 32, since reserved bits
// count as part of the pixel.
constexpr EFI_PIXEL_BITMASK MASKS_8888 = {0xff0000, 0x00ff00, 0x0000ff, 0xff000000};
// One past PixelBltOnly, the last format the specification defines. The tests expect it to be
// refused as unusable, just like PixelBltOnly.
constexpr uint32_t FORMAT_4 = 4;
// Negative when the format is read as a signed 32-bit number. The tests expect such a format to
// count as usable, unlike FORMAT_4, so the two values pin down both sides of the comparison.
constexpr uint32_t FORMAT_TOP_BIT = 0x80000000;

// Builds one entry for a fake output's mode list. The format is a plain integer so that values
// outside the enumeration can be passed, and a per_line of 0 means that lines have no padding.
fake_graphics_mode mode(uint32_t width, uint32_t height, uint32_t format,
                        EFI_PIXEL_BITMASK masks = NO_MASKS, uint32_t per_line = 0,
                        uint64_t frame_buffer = FRAME_BUFFER)
{
  fake_graphics_mode m{};
  m.info.HorizontalResolution = width;
  m.info.VerticalResolution = height;
  m.info.PixelFormat = (EFI_GRAPHICS_PIXEL_FORMAT)format;
  m.info.PixelInformation = masks;
  // A scan line may be longer than the visible width. Rows that pass their own value, such as 832
  // for a width of 800, show that the line length comes from this field and not from the width.
  m.info.PixelsPerScanLine = per_line ? per_line : width;
  m.frame_buffer = frame_buffer;
  return m;
}

fake_graphics_mode rgb(uint32_t w, uint32_t h)
{
  return mode(w, h, PixelRedGreenBlueReserved8BitPerColor);
}
fake_graphics_mode bgr(uint32_t w, uint32_t h)
{
  return mode(w, h, PixelBlueGreenRedReserved8BitPerColor);
}
fake_graphics_mode bitmask(uint32_t w, uint32_t h, EFI_PIXEL_BITMASK masks)
{
  return mode(w, h, PixelBitMask, masks);
}
// A block-transfer-only mode has no frame buffer that can be written directly, which is why the
// provider must neither choose nor keep it.
fake_graphics_mode blt(uint32_t w, uint32_t h) { return mode(w, h, PixelBltOnly); }

// The console as the firmware receives it: a carriage return before every
// line feed.
std::string crlf(const std::string &text)
{
  // Needed for expected text that the mode list prints. Messages built with logged() are compared
  // as they are and must not go through here again.
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// Fixture around the fake firmware fw and the global video_request. graphics_step works on
// whatever firmware system_table points at, so it also serves tests that install a local fake;
// expect_books and set_modes look at fw alone.
class graphics_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    // video_request is a global that the set-up reads, so it is cleared on both sides of a test. A
    // request left behind would change the mode in the next one.
    video_request = {};
  }
  void TearDown() override
  {
    video_request = {};
    firmware_test::TearDown();
  }

  // The mode number travels in the same field that carries the width of a resolution request, so
  // the kind decides how it is read. The other fields are zeroed first to drop an earlier request.
  void request_mode(uint32_t n)
  {
    video_request = {};
    video_request.kind = VIDEO_REQUEST_MODE;
    video_request.mode_or_width = n;
  }
  // A format of -1 accepts any pixel format and a depth of 0 accepts any depth. Otherwise the
  // format is the numeric pixel format: 0 for rgb, 1 for bgr, 2 for bitmask.
  void request_resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0)
  {
    video_request = {VIDEO_REQUEST_RESOLUTION, w, h, format, depth};
  }
  // For kinds that take no arguments, such as the list and the automatic choice.
  void request(video_request_kind kind)
  {
    video_request = {};
    video_request.kind = kind;
  }

  // What the boot sequence does: the size probe, the record, the set-up, and
  // the record withdrawn when the set-up fails. Returns the record kept.
  display_info *graphics_step()
  {
    // With a size of 0 and no buffer, LocateHandle can only answer EFI_BUFFER_TOO_SMALL when
    // handles exist, and it then stores the bytes needed in size. Another answer ends the step
    // before anything is allocated.
    UINTN size = 0;
    if (system_table->BootServices->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                 nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
      return nullptr;
    // Created only after the probe has found a handle, so a machine without graphics output never
    // sees an allocation or a table entry.
    display_info *info = create_display_info_table();
    if (info == nullptr)
      return nullptr;
    // Kept in the fixture because a null return alone cannot tell a failed set-up from one that
    // was never reached; in the latter case the status stays EFI_ABORTED.
    setup_status = setup_graphics_output(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, (uint32_t)size);
    if (setup_status != EFI_SUCCESS) {
      // The record was already published as a configuration table, so it must be taken out of the
      // table list as well as freed.
      remove_display_info_table(info);
      return nullptr;
    }
    return info;
  }

  // The books after the step: the kept record is the only pool block and is
  // the installed table; without a record, no table and no pool; no event
  // left open.
  void expect_books(const display_info *info)
  {
    // Call this only when fw is the installed firmware, since a local fake keeps its own pool,
    // tables and events.
    if (info) {
      // This has to be an ASSERT: the lines below dereference the first pool entry, which an empty
      // pool does not have. A size other than 1 also reveals a handle buffer or QueryMode record
      // that was not given back.
      ASSERT_EQ(fw.pool.size(), 1u);
      EXPECT_EQ(fw.pool.begin()->first, (const void *)info);
      // The firmware hands this memory type on to the operating system, which may read the record
      // after boot services have ended.
      EXPECT_EQ(fw.pool.begin()->second.type, EfiACPIReclaimMemory);
      EXPECT_EQ(fw.pool.begin()->second.size, 64u);
      EXPECT_EQ(fw.table(KESTU_DISPLAY_INFO_TABLE_GUID), (const void *)info);
    } else {
      EXPECT_TRUE(fw.pool.empty());
      EXPECT_EQ(fw.table(KESTU_DISPLAY_INFO_TABLE_GUID), nullptr);
    }
    EXPECT_TRUE(fw.events.empty());
  }

  // Returns the mode numbers passed to SetMode in call order, failed calls included. An empty
  // result means the mode was never touched.
  std::vector<uint32_t> set_modes() const
  {
    std::vector<uint32_t> out;
    for (const fake_call &c : fw.calls_of(fake_service::SetMode))
      out.push_back((uint32_t)c.arg[0]);
    return out;
  }

  EFI_STATUS setup_status = EFI_ABORTED;  // not run
};

// ---- the mask routines ----------------------------------------------------------

TEST(mask_to_pos_size, Cases)
{
  // Position is the lowest set bit. Size runs from there to the highest set bit, so 0x07e0 gives
  // position 5 and size 10 - 5 + 1 = 6, and 0x0f0f gives 12 although only 8 bits are set.
  struct row {
    uint32_t mask;
    uint8_t pos, size;
  } rows[] = {
      {0, 0, 0},           {0x07e0, 5, 6},      {0xf800, 11, 5},     {0x001f, 0, 5},  {1, 0, 1},
      {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0xff000000, 24, 8}, {0x0f0f, 0, 12},  // a gap
                                                                                       // counts
  };
  for (const row &r : rows) {
    // Neither result occurs in the rows, so a routine that left an output unwritten, for instance
    // on a mask of 0, would be caught.
    uint8_t pos = 0xaa, size = 0xaa;
    mask_to_pos_size(r.mask, &pos, &size);
    EXPECT_EQ(pos, r.pos) << std::hex << r.mask;
    EXPECT_EQ(size, r.size) << std::hex << r.mask;
  }
}

TEST(pixel_bits_for_format, Cases)
{
  // For PixelBitMask the depth is the span from the lowest to the highest bit set in the four
  // masks together. The lone mask 0x80000000 therefore gives 1, not 32, because the empty bits
  // below it do not count.
  struct row {
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint8_t bits;
  } rows[] = {
      {PixelBitMask, MASKS_565, 16},
      {PixelBitMask, MASKS_8888, 32},
      {PixelBitMask, MASKS_888, 24},
      {PixelBitMask, NO_MASKS, 0},
      {PixelBitMask, {0xff, 0, 0xff0000, 0}, 24},  // span over the gap
      {PixelBitMask, {0, 0, 0, 0x80000000}, 1},
      // Every other format is 32, whatever its masks say.
      {PixelRedGreenBlueReserved8BitPerColor, MASKS_565, 32},
      {PixelBlueGreenRedReserved8BitPerColor, NO_MASKS, 32},
      {PixelBltOnly, MASKS_565, 32},
      {FORMAT_4, NO_MASKS, 32},
      {FORMAT_TOP_BIT, MASKS_888, 32},
  };
  for (const row &r : rows) {
    const EFI_PIXEL_BITMASK &m = r.masks;
    // This span is what mode requests compare against. The record's bits_per_pixel is a sum of
    // mask sizes instead, and the two differ when there is a gap between the masks.
    EXPECT_EQ(pixel_bits_for_format(r.format, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask),
              r.bits)
        << r.format << " " << std::hex << m.RedMask << " " << m.GreenMask << " " << m.BlueMask
        << " " << m.ReservedMask;
  }
}

// ---- the record and its table ------------------------------------------------------

TEST_F(graphics_test, CreateInstallsAZeroFilledReclaimRecord)
{
  display_info *info = create_display_info_table();
  ASSERT_NE(info, nullptr);
  // Type and size are part of what the consumer of the table relies on: 64 bytes in memory that
  // outlives boot services.
  EXPECT_EQ(fw.pool[info].type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.pool[info].size, 64u);
  EXPECT_EQ(fw.table(KESTU_DISPLAY_INFO_TABLE_GUID), (void *)info);
  // The set-up fills in only some fields, so the others must already be zero when the record is
  // handed out.
  uint8_t zero[64] = {};
  EXPECT_EQ(memcmp(info, zero, 64), 0);  // the fake's pool arrives as 0xcd
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(graphics_test, RemoveTakesTheEntryOutAndFreesTheRecord)
{
  display_info *info = create_display_info_table();
  ASSERT_NE(info, nullptr);
  remove_display_info_table(info);
  expect_books(nullptr);
  // Creation makes the first call and removal the second. Installing a null pointer under the same
  // GUID is how UEFI deletes a configuration table entry.
  auto installs = fw.calls_of(fake_service::InstallConfigurationTable);
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[1].arg[0], 0u);  // the null table
  EXPECT_TRUE(installs[1].guid == KESTU_DISPLAY_INFO_TABLE_GUID);

  // Removing a null record must do nothing, so the total number of firmware calls is compared and
  // not just those of one service.
  size_t before = fw.calls.size();
  remove_display_info_table(nullptr);
  EXPECT_EQ(fw.calls.size(), before);
}

// A removal that the firmware refuses would leave the entry pointing at
// freed pool: the record then stays allocated and installed. An entry that
// is already gone (EFI_NOT_FOUND) lets the record go.
TEST_F(graphics_test, RemoveKeepsARecordThatIsStillInstalled)
{
  display_info *info = create_display_info_table();
  ASSERT_NE(info, nullptr);
  // Call 1 was the installation in create_display_info_table, so the second call is the removal.
  fw.fail_on(fake_service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
  remove_display_info_table(info);
  EXPECT_EQ(fw.table(KESTU_DISPLAY_INFO_TABLE_GUID), (void *)info);
  EXPECT_EQ(fw.pool.count(info), 1u);

  // The refused removal still counted as call 2, so the next attempt is number 3. The old failure
  // is cleared first to leave a single rule in force.
  fw.failures.clear();
  fw.fail_on(fake_service::InstallConfigurationTable, 3, EFI_NOT_FOUND);
  remove_display_info_table(info);
  EXPECT_EQ(fw.pool.count(info), 0u);
}

// One PixelRedGreenBlueReserved8BitPerColor record, byte by byte.
TEST_F(graphics_test, RecordBytesForAnRgbMode)
{
  // The address has four different bytes, so a swapped byte or half word in the record would show.
  fw.add_graphics_output(
      {mode(1920, 1080, PixelRedGreenBlueReserved8BitPerColor, NO_MASKS, 1920, 0x12345678)}, 0);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(setup_status, EFI_SUCCESS);
  // The expectation is built from raw offsets and not from display_info, so a moved or resized
  // field in the structure fails here even if all the code that uses it agrees.
  uint8_t expected[64] = {};
  expected[0x0f] = 0x70;
  // Writes the low byte first, whatever the alignment of the offset.
  auto put16 = [&](int at, uint16_t v) {
    expected[at] = (uint8_t)v;
    expected[at + 1] = (uint8_t)(v >> 8);
  };
  auto put32 = [&](int at, uint32_t v) {
    put16(at, (uint16_t)v);
    put16(at + 2, (uint16_t)(v >> 16));
  };
  put16(0x12, 1920);
  put16(0x14, 1080);
  put16(0x16, 32);
  put32(0x18, 0x12345678);
  // Line length times height: 1920 pixels * 4 bytes = 7680 per line, and 7680 * 1080 = 8294400
  // bytes.
  put32(0x1c, 7680 * 1080);
  put16(0x24, 7680);
  // Pairs of size and position for red, green, blue and reserved. In this format red is the lowest
  // byte, hence positions 0, 8, 16 and 24.
  const uint8_t colours[8] = {8, 0, 8, 8, 8, 16, 8, 24};
  memcpy(expected + 0x26, colours, 8);
  put16(0x32, 1);
  put32(0x36, 1);
  // Comparing the whole record also proves that the bytes not set above stayed zero.
  EXPECT_EQ(memcmp(info, expected, 64), 0);
  expect_books(info);
  EXPECT_EQ(fw.console_text(), "");
  // Without a request the current mode is described as found, and no mode is set.
  EXPECT_TRUE(set_modes().empty());
}

TEST_F(graphics_test, RecordFieldsByFormat)
{
  // The line length is pixels per scan line times bits per pixel, divided by 8. For 565 that is
  // 803 * 16 / 8 = 1606, so the padding of three pixels counts although the width is 800.
  struct row {
    const char *name;
    fake_graphics_mode m;
    uint8_t colours[8];  // red size/pos, green, blue, reserved
    uint16_t bits, line;
  } rows[] = {
      {"bgr",
       mode(800, 600, PixelBlueGreenRedReserved8BitPerColor, NO_MASKS, 832),
       {8, 16, 8, 8, 8, 0, 8, 24},
       32,
       832 * 4},
      // A top-bit format is usable and described like bgr.
      {"top bit",
       mode(800, 600, FORMAT_TOP_BIT, MASKS_565, 800),
       {8, 16, 8, 8, 8, 0, 8, 24},
       32,
       3200},
      {"565", mode(800, 600, PixelBitMask, MASKS_565, 803), {5, 11, 6, 5, 5, 0, 0, 0}, 16, 1606},
      {"888", mode(640, 480, PixelBitMask, MASKS_888, 641), {8, 16, 8, 8, 8, 0, 0, 0}, 24, 641 * 3},
      // Bits per pixel is the sum of the sizes (24), not the span (32).
      {"gaps",
       mode(640, 480, PixelBitMask, {0xff, 0xff00, 0xff000000, 0}, 640),
       {8, 0, 8, 8, 8, 24, 0, 0},
       24,
       1920},
      // The remainder of the division by 8 is dropped: 3 * 15 / 8.
      {"odd bits",
       mode(3, 1, PixelBitMask, {0x7, 0x38, 0x1c0, 0x7e00}, 3),
       {3, 0, 3, 3, 3, 6, 6, 9},
       15,
       5},
      {"all masks 0", mode(640, 480, PixelBitMask, NO_MASKS, 640), {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a firmware of its own, so pool blocks, call counts and handles from the
    // previous row cannot influence it.
    fake_firmware local;
    local.install();
    local.add_graphics_output({r.m}, 0);
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    // The eight colour bytes are compared in one go from their fixed offset, which checks their
    // order as well as their values.
    EXPECT_EQ(memcmp((uint8_t *)info + 0x26, r.colours, 8), 0);
    EXPECT_EQ(info->bits_per_pixel, r.bits);
    EXPECT_EQ(info->line_length, r.line);
    // The product uses the line length after its division by 8. For the odd-bits row that is 5 * 1
    // and not a byte count worked out afresh from the bits.
    EXPECT_EQ(info->size, (uint32_t)r.line * r.m.info.VerticalResolution);
    EXPECT_EQ(info->width, r.m.info.HorizontalResolution);
    EXPECT_EQ(info->height, r.m.info.VerticalResolution);
    // Points the system table back at the fixture's firmware before local is destroyed. Left out,
    // later code would call through a table that no longer exists.
    fw.install();
  }
}

TEST_F(graphics_test, SixteenBitFieldsKeepTheirLowBits)
{
  // 16384 pixels per line in a 32-bit format: 65536 bytes, kept as 0.
  fw.add_graphics_output(
      {mode(0x10000 + 640, 0x10000 + 480, PixelRedGreenBlueReserved8BitPerColor, NO_MASKS, 16384)},
      0);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  // 0x10000 + 640 does not fit in 16 bits; the upper part is dropped and 640 remains. The value is
  // not clamped to 65535.
  EXPECT_EQ(info->width, 640);
  EXPECT_EQ(info->height, 480);
  EXPECT_EQ(info->line_length, 0);
  // The size is multiplied from the stored 16-bit line length, which is 0 here. Taken from the
  // full 65536 bytes per line it would not be 0.
  EXPECT_EQ(info->size, 0u);
}

TEST_F(graphics_test, FrameBufferAddressWords)
{
  // The 64-bit address is split into two 32-bit words: 0x1234567890 becomes low 0x34567890 and
  // high 0x12. The capabilities value is 3 when the high word is non-zero and 1 otherwise.
  struct row {
    uint64_t base;
    uint32_t low, high, capabilities;
  } rows[] = {
      {0x100000000ull, 0, 1, 3},
      {0xfffff000ull, 0xfffff000, 0, 1},
      {0x1234567890ull, 0x34567890, 0x12, 3},
      {0, 0, 0, 1},
  };
  for (const row &r : rows) {
    fake_firmware local;
    local.install();
    // The pitch argument is 0 here, which makes the helper use the width; only the address varies
    // between rows.
    local.add_graphics_output(
        {mode(640, 480, PixelRedGreenBlueReserved8BitPerColor, NO_MASKS, 0, r.base)}, 0);
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->base_low, r.low) << std::hex << r.base;
    EXPECT_EQ(info->base_high, r.high) << std::hex << r.base;
    // The row 0xfffff000 is just below the 4 GiB boundary and 0x100000000 exactly on it, so
    // together they fix where the value changes.
    EXPECT_EQ(info->capabilities, r.capabilities) << std::hex << r.base;
    fw.install();
  }
}

// ---- choice of the graphics output ----------------------------------------------------

TEST_F(graphics_test, NoHandleAtAll)
{
  EXPECT_EQ(graphics_step(), nullptr);
  // No allocation means that the record was never created, so there is nothing to withdraw.
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);  // the probe ends it
  expect_books(nullptr);

  // Called anyway, the set-up hands back LocateHandle's answer.
  display_info record{};
  // A record on the stack will do, because the set-up only writes into it; publishing and freeing
  // belong to the create and remove functions. The size of 4 stands in for a probe result.
  EXPECT_EQ(setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), EFI_NOT_FOUND);
  // The set-up allocates its handle buffer before it asks for the handles, so the buffer must be
  // freed on this failure path too.
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(graphics_test, OnlyABltOutputGivesNotFoundSilently)
{
  // Mode 1 would be usable, but an output is judged by its current mode alone. The set-up does not
  // search a PixelBltOnly output for a better mode, nor does the console-out tag rescue it.
  fw.add_graphics_output({blt(1024, 768), rgb(800, 600)}, 0, true);
  EXPECT_EQ(graphics_step(), nullptr);
  EXPECT_EQ(setup_status, EFI_NOT_FOUND);
  expect_books(nullptr);
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_TRUE(set_modes().empty());
  EXPECT_EQ(fw.count(fake_service::QueryMode), 0u);
}

TEST_F(graphics_test, ChoiceAmongHandles)
{
  // The rule under test: the first usable output tagged as console-out wins; if no usable output
  // has the tag, the first usable one does. Usability is decided first, so in the last row the
  // tagged 720 output with format 3 loses to the tagged 800 one.
  struct output {
    uint32_t width, format;
    bool console_out;
  };
  struct row {
    const char *name;
    std::vector<output> outputs;
    uint32_t chosen_width;
  } rows[] = {
      {"console-out second", {{640, 0, false}, {800, 0, true}}, 800},
      {"neither carries it", {{640, 0, false}, {800, 1, false}}, 640},
      {"both carry it", {{640, 0, true}, {800, 0, true}}, 640},
      {"unusable console-out", {{640, PixelBltOnly, true}, {800, 0, false}}, 800},
      {"format 4 passed over", {{640, FORMAT_4, false}, {800, 2, false}}, 800},
      {"top bit is usable", {{640, FORMAT_TOP_BIT, true}, {800, 0, true}}, 640},
      {"third of three", {{640, 0, false}, {720, 3, true}, {800, 1, true}}, 800},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_firmware local;
    local.install();
    // Outputs are added in row order, which is the order in which the handles are examined. Each
    // has one mode with its own width, so the width in the record tells which output was chosen.
    for (const output &o : r.outputs)
      local.add_graphics_output({mode(o.width, 480, o.format, MASKS_888)}, 0, o.console_out);
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->width, r.chosen_width);
    // Passing over an unusable output is normal and must not print an error.
    EXPECT_EQ(local.console_text(), "");
    fw.install();
  }
}

// ---- the mode for each request ------------------------------------------------------

// Four modes, 2 current, 3 PixelBltOnly.
std::vector<fake_graphics_mode> four_modes()
{
  // The widths are all different, so the width in the record is enough to tell which mode ended up
  // current.
  return {rgb(640, 480), bgr(800, 600), rgb(1024, 768), blt(1280, 1024)};
}

TEST_F(graphics_test, NoRequestKeepsTheCurrentMode)
{
  // Kinds that the set-up does not know, here 5 and the largest value, must behave like no request
  // at all and must not be reported as errors.
  for (uint32_t kind : {0u, 5u, 0xffffffffu}) {
    fake_firmware local;
    local.install();
    local.add_graphics_output(four_modes(), 2);
    video_request = {};
    video_request.kind = (video_request_kind)kind;
    video_request.mode_or_width = 1;  // not read for these kinds
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->width, 1024) << kind;
    EXPECT_EQ(local.count(fake_service::SetMode), 0u);
    // The current mode is described from the protocol's Mode structure, so no query, and no pool
    // record to free, is needed.
    EXPECT_EQ(local.count(fake_service::QueryMode), 0u);
    EXPECT_EQ(local.console_text(), "");
    fw.install();
  }
}

TEST_F(graphics_test, ModeNumberRequests)
{
  // A refused number is reported but is not fatal: the current mode of width 1024 is kept and
  // described. Valid numbers run from 0 to MaxMode - 1, so 4 is the first one out of range.
  struct row {
    uint32_t n;
    const char *message;  // "" for none
    std::vector<uint32_t> set;
    uint16_t width;
  } rows[] = {
      {1, "", {1}, 800},
      {0, "", {0}, 640},
      {2, "", {}, 1024},                                    // the current mode: no SetMode
      {4, "ERROR: Requested mode is invalid\n", {}, 1024},  // MaxMode
      {0xffffffff, "ERROR: Requested mode is invalid\n", {}, 1024},
      {3, "ERROR: Invalid PixelFormat\n", {}, 1024},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.n);
    fake_firmware local;
    local.install();
    local.add_graphics_output(four_modes(), 2);
    request_mode(r.n);
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    // Even the refused requests end in success, because an error here would make the caller
    // withdraw a record that still describes a working mode.
    EXPECT_EQ(setup_status, EFI_SUCCESS);
    EXPECT_EQ(local.console_text(), *r.message ? logged(r.message) : "");
    // Collected by hand because the calls went to local, while set_modes() reads fw.
    std::vector<uint32_t> set;
    for (const fake_call &c : local.calls_of(fake_service::SetMode))
      set.push_back((uint32_t)c.arg[0]);
    EXPECT_EQ(set, r.set);
    EXPECT_EQ(info->width, r.width);
    // QueryMode returns its information in a pool block that the caller must free. One remaining
    // block is the display record itself.
    EXPECT_EQ(local.pool.size(), 1u);  // every QueryMode record given back
    fw.install();
  }
}

TEST_F(graphics_test, ModeNumberWhoseQueryFails)
{
  fake_graphics_output &g = fw.add_graphics_output(four_modes(), 2);
  // Holds mode numbers, not call counts: each query of mode 1 fails, whenever it comes.
  g.query_fails = {1};
  request_mode(1);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fw.console_text(), logged("ERROR: Couldn't get mode information\n"));
  EXPECT_TRUE(set_modes().empty());
  EXPECT_EQ(info->width, 1024);
  expect_books(info);
}

TEST_F(graphics_test, ResolutionRequests)
{
  // 0 current: 800x600 rgb; the others in order.
  std::vector<fake_graphics_mode> modes = {
      rgb(800, 600),                                       // 0 (current)
      bitmask(800, 600, MASKS_8888),                       // 1
      bgr(1024, 768),                                      // 2
      bitmask(1024, 768, MASKS_888),                       // 3: depth 24
      rgb(1024, 768),                                      // 4
      blt(1280, 1024),                                     // 5: unusable
      bitmask(1280, 1024, MASKS_565),                      // 6: depth 16
      bitmask(1600, 1200, {0xff, 0xff00, 0xff000000, 0}),  // 7: span 32 over a gap
      rgb(1920, 1080),                                     // 8: its QueryMode fails
      bgr(1920, 1080),                                     // 9
  };
  // The current mode is tested first and then the others in ascending order; the first match is
  // taken. Asking for 1024x768 with depth 32 thus gives mode 2, skips the 24-bit mode 3 and never
  // gets as far as mode 4.
  struct row {
    const char *name;
    uint32_t w, h;
    int32_t format;
    uint8_t depth;
    std::vector<uint32_t> set;  // empty: the current mode stays
    bool not_found;
  } rows[] = {
      {"current matches", 800, 600, -1, 0, {}, false},
      {"current matches with depth 32", 800, 600, -1, 32, {}, false},
      {"current matches with rgb", 800, 600, 0, 0, {}, false},
      {"first match", 1024, 768, -1, 0, {2}, false},
      {"rgb", 1024, 768, 0, 0, {4}, false},
      {"bgr", 1024, 768, 1, 0, {2}, false},
      {"depth 24", 1024, 768, -1, 24, {3}, false},
      {"depth 32 takes bgr", 1024, 768, -1, 32, {2}, false},
      {"bitmask of depth 32", 800, 600, 2, 0, {1}, false},
      {"unusable mode passed over", 1280, 1024, -1, 0, {6}, false},
      {"span with a gap counts 32", 1600, 1200, -1, 32, {7}, false},
      {"span with a gap is not 24", 1600, 1200, -1, 24, {}, true},
      {"failed query passed over", 1920, 1080, -1, 0, {9}, false},
      {"failed query, rgb", 1920, 1080, 0, 0, {}, true},
      {"no such resolution", 640, 480, -1, 0, {}, true},
      {"no such depth", 1280, 1024, -1, 32, {}, true},
      {"format 2 never matches bgr", 1280, 1024, 1, 0, {}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_firmware local;
    local.install();
    fake_graphics_output &g = local.add_graphics_output(modes, 0);
    g.query_fails = {8};
    request_resolution(r.w, r.h, r.format, r.depth);
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    // A request with no match prints one message and leaves the mode alone; the modes passed over
    // on the way are not reported.
    EXPECT_EQ(local.console_text(),
              r.not_found ? logged("ERROR: Couldn't find requested mode\n") : "");
    std::vector<uint32_t> set;
    for (const fake_call &c : local.calls_of(fake_service::SetMode))
      set.push_back((uint32_t)c.arg[0]);
    EXPECT_EQ(set, r.set);
    // Row 0 of the list is the current mode, so an empty set of calls means that mode 0 must be
    // the one described.
    uint32_t now = r.set.empty() ? 0 : r.set[0];
    EXPECT_EQ(info->width, modes[now].info.HorizontalResolution);
    EXPECT_EQ(local.pool.size(), 1u);
    // The current mode is tested from Mode's Info and never queried.
    for (const fake_call &c : local.calls_of(fake_service::QueryMode))
      EXPECT_NE(c.arg[0], 0u);
    fw.install();
  }
}

TEST_F(graphics_test, AutoRequests)
{
  // The larger area wins, then the greater depth; only a strictly better mode replaces the best so
  // far. The current mode starts as the best, so it survives a tie, and among other equals the
  // lowest number stays. 1280x1024 at 16 bits (1310720 pixels) beats 1024x768 at 32 bits (786432).
  struct row {
    const char *name;
    std::vector<fake_graphics_mode> modes;
    uint32_t current;
    std::vector<uint32_t> query_fails;
    int32_t chosen;  // -1: the current mode stays
  } rows[] = {
      {"largest area", {rgb(640, 480), rgb(1920, 1080), rgb(1024, 768)}, 0, {}, 1},
      {"current is largest", {rgb(640, 480), rgb(1920, 1080)}, 1, {}, -1},
      {"greater depth on equal area",
       {bitmask(1024, 768, MASKS_565), bitmask(1024, 768, MASKS_888), bgr(1024, 768)},
       0,
       {},
       2},
      {"equal depth: current stays", {rgb(800, 600), bgr(1024, 768), rgb(1024, 768)}, 2, {}, -1},
      {"equal depth: lower number", {rgb(640, 480), bgr(1024, 768), rgb(1024, 768)}, 0, {}, 1},
      {"area beats depth", {bitmask(1280, 1024, MASKS_565), rgb(1024, 768)}, 1, {}, 0},
      {"unusable passed over",
       {rgb(640, 480), blt(4096, 2160), mode(4096, 2160, FORMAT_4)},
       0,
       {},
       -1},
      {"failed query passed over", {rgb(640, 480), rgb(1920, 1080), rgb(800, 600)}, 0, {1}, 2},
      // Areas compare as 32-bit products: 65536 x 65536 wraps to 0.
      {"area wraps", {rgb(640, 480), rgb(65536, 65536)}, 0, {}, -1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_firmware local;
    local.install();
    fake_graphics_output &g = local.add_graphics_output(r.modes, r.current);
    // A failed query just removes that mode from the competition: with mode 1 unreadable, 800x600
    // is the largest left and mode 2 is chosen.
    g.query_fails.insert(r.query_fails.begin(), r.query_fails.end());
    request(VIDEO_REQUEST_AUTO);
    display_info *info = graphics_step();
    ASSERT_NE(info, nullptr);
    std::vector<uint32_t> set;
    for (const fake_call &c : local.calls_of(fake_service::SetMode))
      set.push_back((uint32_t)c.arg[0]);
    // No SetMode call is expected when the best mode is already current, which avoids a needless
    // mode change on screen.
    EXPECT_EQ(set,
              r.chosen < 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{(uint32_t)r.chosen});
    uint32_t now = r.chosen < 0 ? r.current : (uint32_t)r.chosen;
    // The fake's own state is checked besides the call list, so a call that did not take effect
    // would be noticed.
    EXPECT_EQ(g.mode.Mode, now);
    // The cast mirrors the 16-bit width field of the record, which keeps only the low bits.
    EXPECT_EQ(info->width, (uint16_t)r.modes[now].info.HorizontalResolution);
    EXPECT_EQ(local.console_text(), "");
    EXPECT_EQ(local.pool.size(), 1u);
    fw.install();
  }
}

TEST_F(graphics_test, FailedSetModeKeepsTheCurrentMode)
{
  fw.add_graphics_output(four_modes(), 2);
  // The query of mode 1 succeeds and only the switch fails, so this covers the last step of a mode
  // request.
  fw.fail_on(fake_service::SetMode, 1, EFI_DEVICE_ERROR);
  request_mode(1);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  // A failed switch is survivable as long as a usable mode is still active, so the step goes on
  // with the old mode.
  EXPECT_EQ(setup_status, EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to set requested mode\n"));
  EXPECT_EQ(info->width, 1024);
  expect_books(info);
}

// The record describes whatever is current after the failed call.
TEST_F(graphics_test, FailedSetModeThatSwitchedAnyway)
{
  fake_graphics_output &g = fw.add_graphics_output(four_modes(), 2);
  fw.fail_on(fake_service::SetMode, 1, EFI_DEVICE_ERROR);
  // The hook runs before the injected failure is returned, so the firmware moves to mode 0 while
  // reporting an error. The request was for mode 1 and mode 2 was current, which makes the three
  // outcomes distinguishable.
  fw.before_call = [&](fake_service s, uint32_t) {
    if (s == fake_service::SetMode)
      g.switch_to(0);
  };
  request_resolution(800, 600);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(set_modes(), std::vector<uint32_t>{1});
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to set requested mode\n"));
  // 640 can only come from reading the Mode structure after SetMode. Values saved beforehand would
  // give 1024, and those of the requested mode 800.
  EXPECT_EQ(info->width, 640);
  EXPECT_EQ(info->blue_pos, 16);  // rgb
}

// ---- the mode list and the key wait ----------------------------------------------------

std::vector<fake_graphics_mode> list_modes()
{
  // One mode for each way a line can look: the named formats, a bitmask depth, an empty depth,
  // unusable formats and a query that fails.
  return {
      rgb(640, 480),                   // 0
      bgr(800, 600),                   // 1
      rgb(1024, 768),                  // 2 (current)
      rgb(1152, 864),                  // 3: QueryMode fails, no line
      bitmask(800, 600, MASKS_888),    // 4
      bitmask(1280, 1024, NO_MASKS),   // 5: depth 0 prints nothing
      blt(1600, 1200),                 // 6
      mode(320, 200, FORMAT_4),        // 7
      mode(320, 240, FORMAT_TOP_BIT),  // 8
      bitmask(800, 600, MASKS_565),    // 9
  };
}

// A star marks the current mode and a dash an unusable one. Modes 7 and 8 both print xxx for an
// unknown format, but only 7 has the dash, because the top-bit format counts as usable. Mode 3 is
// skipped without a message.
const char LIST_TEXT[] =
    "Available graphics modes are 0-9\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0   : Resolution 640x480-rgb\n"
    "Mode   1   : Resolution 800x600-bgr\n"
    "Mode   2 * : Resolution 1024x768-rgb\n"
    "Mode   4   : Resolution 800x600-24\n"
    "Mode   5   : Resolution 1280x1024-\n"
    "Mode   6  -: Resolution 1600x1200-blt\n"
    "Mode   7  -: Resolution 320x200-xxx\n"
    "Mode   8   : Resolution 320x240-xxx\n"
    "Mode   9   : Resolution 800x600-16\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

// 10 seconds * 10000000 units per second.
constexpr uint64_t TEN_SECONDS = 100000000;  // in 100-nanosecond units

TEST_F(graphics_test, ListWithAKeyThatArrives)
{
  // The current mode is number 2, so the star has to follow the mode number and not simply the
  // first line.
  fake_graphics_output &g = fw.add_graphics_output(list_modes(), 2);
  g.query_fails = {3};
  fw.keys = {{0, u'x'}};
  fw.key_ready_at = 30000000;  // after 3 seconds
  log_level = 4;               // the list prints at every level
  request(VIDEO_REQUEST_LIST);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fw.console_text(), crlf(LIST_TEXT));
  // The clock stands at exactly 3 seconds, so the wait ended with the key and did not run on to
  // the time-out.
  EXPECT_EQ(fw.clock_100ns, 30000000u);
  EXPECT_TRUE(fw.keys.empty());  // the key was read
  // Stalling is the fallback for when keys cannot be read; a working key wait must not be followed
  // by a second delay.
  EXPECT_EQ(fw.count(fake_service::Stall), 0u);
  EXPECT_TRUE(set_modes().empty());
  // Listing is display only: the mode that was current is the one described.
  EXPECT_EQ(info->width, 1024);
  expect_books(info);  // every QueryMode record freed, the timer closed
}

TEST_F(graphics_test, ListWithoutAKeyWaitsTenSeconds)
{
  fake_graphics_output &g = fw.add_graphics_output(list_modes(), 2);
  g.query_fails = {3};
  fw.keys = {{0, u'x'}};
  fw.key_ready_at = TEN_SECONDS + 1;  // one tick too late
  request(VIDEO_REQUEST_LIST);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fw.console_text(), crlf(LIST_TEXT));
  // The time-out ends the wait at exactly ten seconds, before the key becomes ready.
  EXPECT_EQ(fw.clock_100ns, TEN_SECONDS);
  // The key stays queued, because after a time-out the keystroke must not be read.
  EXPECT_EQ(fw.keys.size(), 1u);
  EXPECT_EQ(fw.count(fake_service::ReadKeyStroke), 0u);
  // EFI_TIMEOUT is an ordinary end of the wait. If it were treated as an error, the user would
  // wait another ten seconds.
  EXPECT_EQ(fw.count(fake_service::Stall), 0u);
  expect_books(info);
}

TEST_F(graphics_test, ListWithNoModes)
{
  fake_graphics_output &g = fw.add_graphics_output({rgb(640, 480)}, 0);
  // Changed after the output was added, so the current mode information is still valid and the
  // record can be filled. The upper bound is printed as MaxMode - 1 in unsigned 32-bit arithmetic,
  // which turns 0 into 4294967295.
  g.mode.MaxMode = 0;
  request(VIDEO_REQUEST_LIST);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(fw.console_text(), crlf("Available graphics modes are 0-4294967295\n"
                                    "  * = current mode\n"
                                    "  - = unusable mode\n"
                                    "\n"
                                    "Press any key to continue (or wait 10 seconds)\n"));
  EXPECT_EQ(fw.count(fake_service::QueryMode), 0u);
  // An empty list still ends in the prompt, and so in one wait.
  EXPECT_EQ(fw.count(fake_service::WaitForEvent), 1u);
  expect_books(info);
}

TEST_F(graphics_test, ListWithoutConsoleInputStallsTenSeconds)
{
  fw.add_graphics_output({rgb(640, 480)}, 0);
  // Without a console input there is no key event to wait for, so the list must fall back to a
  // fixed delay.
  fw.st.ConIn = nullptr;
  request(VIDEO_REQUEST_LIST);
  display_info *info = graphics_step();
  ASSERT_NE(info, nullptr);
  std::string text = fw.console_text();
  std::string tail = logged("ERROR: Unable to read key, continuing in 10 seconds\n");
  // Guards the subtraction below: the sizes are unsigned, and a shorter text would wrap around and
  // make substr throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The missing input is noticed before the timer is made, so there is no event to clean up.
  EXPECT_EQ(fw.count(fake_service::CreateEvent), 0u);
  // Stall counts in microseconds, so 10000000 is the ten seconds that the message announces.
  EXPECT_EQ(fw.stalled_us, 10000000u);
  expect_books(info);
}

TEST_F(graphics_test, KeyWaitCalls)
{
  // A key with a scan code and no character, ready at once; finding the code in key shows that the
  // keystroke is handed through to the caller.
  fw.keys = {{0x17, 0}};
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_timeout(2500000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);

  auto create = fw.calls_of(fake_service::CreateEvent);
  ASSERT_EQ(create.size(), 1u);
  // A plain timer event without a notify function: it is only ever waited on.
  EXPECT_EQ(create[0].arg[0], EVT_TIMER);
  EXPECT_EQ(create[0].arg[1], 0u);  // notify level 0
  auto timer = fw.calls_of(fake_service::SetTimer);
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_EQ(timer[0].arg[1], (uint64_t)TimerRelative);
  // The time-out arrives in microseconds and SetTimer takes 100-nanosecond units, so 2500000
  // becomes 25000000.
  EXPECT_EQ(timer[0].arg[2], 25000000u);
  auto wait = fw.calls_of(fake_service::WaitForEvent);
  ASSERT_EQ(wait.size(), 1u);
  EXPECT_EQ(wait[0].arg[0], 2u);
  // WaitForEvent reports the first signalled event in the list. With the key in front, a key that
  // arrives together with the time-out still counts as a key.
  EXPECT_EQ(wait[0].arg[1], fake_phys(fw.con_in.WaitForKey));  // the key first
  EXPECT_EQ(wait[0].arg[2], timer[0].arg[0]);                  // then the timer
  auto close = fw.calls_of(fake_service::CloseEvent);
  ASSERT_EQ(close.size(), 1u);
  // The event closed is the one that was armed, recognised by its handle in the SetTimer call.
  EXPECT_EQ(close[0].arg[0], timer[0].arg[0]);
  EXPECT_TRUE(fw.events.empty());
  EXPECT_EQ(fw.calls.back().service, fake_service::CloseEvent);  // after ReadKeyStroke

  // The largest time-out still fits: 4294967295 us as 100 ns units.
  EXPECT_EQ(wait_for_key_timeout(0xffffffff, &key), EFI_TIMEOUT);
  // 4294967295 * 10 needs more than 32 bits, so the product must be computed in 64 bits; a
  // truncated one would end the wait far too early. The only key was read above, hence the
  // time-out.
  EXPECT_EQ(fw.calls_of(fake_service::SetTimer)[1].arg[2], 42949672950ull);
}

TEST_F(graphics_test, KeyWaitResults)
{
  // A firmware error is returned to the caller unchanged, and the steps after it are skipped. The
  // reads column shows how far the function got: only a wait that reports the key leads to a read.
  struct row {
    const char *name;
    fake_service service;  // Count: nothing fails
    bool key;
    EFI_STATUS result;
    uint32_t reads;
  } rows[] = {
      {"key", fake_service::Count, true, EFI_SUCCESS, 1},
      {"time-out", fake_service::Count, false, EFI_TIMEOUT, 0},
      {"CreateEvent", fake_service::CreateEvent, true, EFI_OUT_OF_RESOURCES, 0},
      {"SetTimer", fake_service::SetTimer, true, EFI_OUT_OF_RESOURCES, 0},
      {"WaitForEvent", fake_service::WaitForEvent, true, EFI_OUT_OF_RESOURCES, 0},
      {"ReadKeyStroke", fake_service::ReadKeyStroke, true, EFI_OUT_OF_RESOURCES, 1},
      // CloseEvent's own answer changes nothing.
      {"CloseEvent", fake_service::CloseEvent, true, EFI_SUCCESS, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_firmware local;
    local.install();
    if (r.key)
      local.keys = {{0, u'k'}};
    if (r.service != fake_service::Count)
      local.fail_on(r.service, 1, EFI_OUT_OF_RESOURCES);
    EFI_INPUT_KEY key{};
    // The key is ready at once in the failure rows, so an error status can only come from the
    // injected failure and not from the time-out.
    EXPECT_EQ(wait_for_key_timeout(1000000, &key), r.result);
    EXPECT_EQ(local.count(fake_service::ReadKeyStroke), r.reads);
    // Every timer that was made is closed again (a failed CloseEvent aside).
    EXPECT_EQ(local.count(fake_service::CloseEvent),
              local.count(fake_service::CreateEvent) - (r.service == fake_service::CreateEvent));
    // When the fake refuses CloseEvent the event remains on its books, so that row cannot expect
    // an empty list.
    if (r.service != fake_service::CloseEvent)
      EXPECT_TRUE(local.events.empty());
    EXPECT_EQ(local.console_text(), "");
    fw.install();
  }

  // The loop has installed fw again, and since its rows ran on local fakes, fw has seen no calls
  // yet. An empty call list therefore proves that the missing console is detected before any
  // service is used.
  fw.st.ConIn = nullptr;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_timeout(1000000, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.calls.empty());
}

// ---- every firmware call of the step failing in turn ----------------------------------

// Two outputs: 640x480 rgb alone on the first handle; 800x600 bgr (current)
// and 1024x768 rgb on the second, which carries the console-out tag.
void two_outputs(fake_firmware &f)
{
  // The order fixes the HandleProtocol numbering used in the failure table: calls 1 and 2 fetch
  // the first handle's protocol and tag, calls 3 and 4 those of the second.
  f.add_graphics_output({rgb(640, 480)}, 0);
  f.add_graphics_output({bgr(800, 600), rgb(1024, 768)}, 0, true);
}

// Lists the second output only, as the tag makes it the chosen one.
const char TWO_MODE_LIST[] =
    "Available graphics modes are 0-1\n"
    "  * = current mode\n"
    "  - = unusable mode\n"
    "Mode   0 * : Resolution 800x600-bgr\n"
    "Mode   1   : Resolution 1024x768-rgb\n"
    "\n"
    "Press any key to continue (or wait 10 seconds)\n";

TEST_F(graphics_test, EachFirmwareCallFailing)
{
  const std::string list = crlf(TWO_MODE_LIST);
  const std::string no_key = logged("ERROR: Unable to read key, continuing in 10 seconds\n");
  // Each row names a service and which of its calls fails, counted per service over the whole
  // step. LocateHandle 1 is the probe and 2 the handle list; AllocatePool 1 is the record and 2
  // the handle buffer. A change in the order of calls shifts these numbers.
  struct row {
    const char *name;
    video_request_kind kind;  // MODE asks for mode 1
    fake_service service;
    uint32_t nth;
    // Failures up to the handle list cost the record, since no output can be chosen. Later ones
    // only affect the mode, so the record is kept.
    bool kept;         // the record stays installed
    EFI_STATUS setup;  // setup_graphics_output's status (EFI_ABORTED: not run)
    uint16_t width;    // of the kept record
    // Expected text exactly as the firmware receives it. Failures in allocation or handle lookup
    // are silent, while a request that cannot be met is reported.
    std::string console;
    // FreePool 1 returns the mode query's record and FreePool 2 the handle buffer. In the row
    // where the set-up fails no query is made, so FreePool 1 is the handle buffer and 2 the
    // display record.
    uint32_t leaked;  // pool blocks the firmware failed to take back
  } rows[] = {
      {"probe", VIDEO_REQUEST_MODE, fake_service::LocateHandle, 1, false, EFI_ABORTED, 0, "", 0},
      {"record pool", VIDEO_REQUEST_MODE, fake_service::AllocatePool, 1, false, EFI_ABORTED, 0, "",
       0},
      {"record install", VIDEO_REQUEST_MODE, fake_service::InstallConfigurationTable, 1, false,
       EFI_ABORTED, 0, "", 0},
      {"handle buffer", VIDEO_REQUEST_MODE, fake_service::AllocatePool, 2, false,
       EFI_OUT_OF_RESOURCES, 0, "", 0},
      {"handle list", VIDEO_REQUEST_MODE, fake_service::LocateHandle, 2, false,
       EFI_OUT_OF_RESOURCES, 0, "", 0},
      {"first output", VIDEO_REQUEST_MODE, fake_service::HandleProtocol, 1, true, EFI_SUCCESS, 1024,
       "", 0},
      {"first console-out tag", VIDEO_REQUEST_MODE, fake_service::HandleProtocol, 2, true,
       EFI_SUCCESS, 1024, "", 0},
      // Without the second output the first is used, which has one mode.
      {"second output", VIDEO_REQUEST_MODE, fake_service::HandleProtocol, 3, true, EFI_SUCCESS, 640,
       logged("ERROR: Requested mode is invalid\n"), 0},
      {"second console-out tag", VIDEO_REQUEST_MODE, fake_service::HandleProtocol, 4, true,
       EFI_SUCCESS, 640, logged("ERROR: Requested mode is invalid\n"), 0},
      {"mode query", VIDEO_REQUEST_MODE, fake_service::QueryMode, 1, true, EFI_SUCCESS, 800,
       logged("ERROR: Couldn't get mode information\n"), 0},
      {"mode record free", VIDEO_REQUEST_MODE, fake_service::FreePool, 1, true, EFI_SUCCESS, 1024,
       "", 1},
      {"set mode", VIDEO_REQUEST_MODE, fake_service::SetMode, 1, true, EFI_SUCCESS, 800,
       logged("ERROR: Failed to set requested mode\n"), 0},
      {"handle buffer free", VIDEO_REQUEST_MODE, fake_service::FreePool, 2, true, EFI_SUCCESS, 1024,
       "", 1},
      // A failed set-up withdraws the record; its FreePool failing leaks it.
      {"record free", VIDEO_REQUEST_MODE, fake_service::FreePool, 2, false, EFI_NOT_FOUND, 0, "",
       1},
      {"auto query", VIDEO_REQUEST_AUTO, fake_service::QueryMode, 1, true, EFI_SUCCESS, 800, "", 0},
      {"resolution query", VIDEO_REQUEST_RESOLUTION, fake_service::QueryMode, 1, true, EFI_SUCCESS,
       800, logged("ERROR: Couldn't find requested mode\n"), 0},
      {"list query", VIDEO_REQUEST_LIST, fake_service::QueryMode, 2, true, EFI_SUCCESS, 800, "", 0},
      {"timer event", VIDEO_REQUEST_LIST, fake_service::CreateEvent, 1, true, EFI_SUCCESS, 800,
       list + no_key, 0},
      {"timer set", VIDEO_REQUEST_LIST, fake_service::SetTimer, 1, true, EFI_SUCCESS, 800,
       list + no_key, 0},
      {"wait", VIDEO_REQUEST_LIST, fake_service::WaitForEvent, 1, true, EFI_SUCCESS, 800,
       list + no_key, 0},
      {"key read", VIDEO_REQUEST_LIST, fake_service::ReadKeyStroke, 1, true, EFI_SUCCESS, 800,
       list + no_key, 0},
      {"timer close", VIDEO_REQUEST_LIST, fake_service::CloseEvent, 1, true, EFI_SUCCESS, 800, list,
       0},
      {"stall", VIDEO_REQUEST_LIST, fake_service::Stall, 1, true, EFI_SUCCESS, 800, list + no_key,
       0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    fake_firmware local;
    local.install();
    two_outputs(local);
    if (r.kind == VIDEO_REQUEST_RESOLUTION)
      request_resolution(1024, 768, 1);  // no bgr mode of that size
    else if (r.kind == VIDEO_REQUEST_MODE)
      request_mode(1);
    else
      request(r.kind);
    // Ready at time 0, so the wait succeeds at once unless the row's failure interferes.
    if (r.kind == VIDEO_REQUEST_LIST)
      local.keys = {{0, u' '}};
    if (r.name == std::string("stall")) {
      local.st.ConIn = nullptr;  // so that the list stalls
    }
    if (r.name == std::string("record free")) {
      // The set-up fails (no usable output) and the withdrawal's FreePool
      // fails: the entry is gone, the 64 bytes stay with the firmware.
      for (auto &g : local.graphics_outputs)
        g->current_info.PixelFormat = PixelBltOnly;
    }
    // Armed last, when the outputs are in place, so the numbering refers to the calls of
    // graphics_step.
    local.fail_on(r.service, r.nth, EFI_OUT_OF_RESOURCES);
    // The member outlives each row. Without this reset, a step that ended before the set-up would
    // show the status of the previous row.
    setup_status = EFI_ABORTED;
    display_info *info = graphics_step();
    EXPECT_EQ(info != nullptr, r.kept);
    EXPECT_EQ(setup_status, r.setup);
    // The list queries the current mode as well, so the second query is the one for mode 1, and
    // only that line is missing.
    if (r.kind == VIDEO_REQUEST_LIST && r.service == fake_service::QueryMode) {
      // Mode 1 has no line.
      EXPECT_EQ(local.console_text(), crlf("Available graphics modes are 0-1\n"
                                           "  * = current mode\n"
                                           "  - = unusable mode\n"
                                           "Mode   0 * : Resolution 800x600-bgr\n"
                                           "\n"
                                           "Press any key to continue (or wait 10 seconds)\n"));
    } else {
      EXPECT_EQ(local.console_text(), r.console);
    }
    if (info) {
      // 800 means the current mode stayed, 1024 that mode 1 was set, and 640 that the first output
      // was used.
      EXPECT_EQ(info->width, r.width);
      EXPECT_EQ(local.table(KESTU_DISPLAY_INFO_TABLE_GUID), (void *)info);
    } else {
      EXPECT_EQ(local.table(KESTU_DISPLAY_INFO_TABLE_GUID), nullptr);
    }
    // One block for a kept record plus the ones whose FreePool was refused. Another block would be
    // a leak of the provider's own, caused by an error path that skipped its clean-up.
    EXPECT_EQ(local.pool.size(), (info ? 1u : 0u) + r.leaked);
    if (r.service != fake_service::CloseEvent)
      EXPECT_TRUE(local.events.empty());
    fw.install();
  }
}

}  // namespace
