// The file loader against the fake firmware and fake volumes: the option
// walk, the concatenation and its page growth, names that are device paths,
// and every firmware call failing in turn with the books balanced.
#include "efi_stub/providers/files.h"

#include <string.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/tests/fake_volume.h"
#include "efi_stub/tests/firmware_test.h"

namespace {

// Drives load_files_from_option through a fixture that plugs fake volumes into the fake firmware:
// the image's own device and a second volume reached only through converted device paths. A
// typical test puts files on a volume, sets the load options, calls load() and compares the
// status, the names opened, the loaded bytes and what is still allocated. File contents come from
// pattern(), whose bytes vary with seed and position so that swapped or shifted pieces show. The
// converter callback finds the running test through `current`, and the cached converter protocol
// must be reset whenever the object behind it goes away.
std::vector<uint8_t> pattern(uint32_t size, uint8_t seed)
{
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; i++)
    v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return v;
}

// Takes `a` by value, so the append works on a copy and the caller's vector stays as it was. The
// order of the arguments is the expected order of the files in memory.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
std::string u8(const std::u16string &s) { return std::string(s.begin(), s.end()); }

// Device-path nodes as the fake converter builds them.
std::vector<uint8_t> node(uint8_t type, uint8_t subtype, std::vector<uint8_t> body)
{
  // The length counts the 4-byte header as well as the body and is stored low byte first: type 3,
  // subtype 11 and body {1, 2} give 03 0b 06 00 01 02.
  uint32_t length = 4 + body.size();
  std::vector<uint8_t> n = {type, subtype, (uint8_t)length, (uint8_t)(length >> 8)};
  return cat(n, body);
}
std::vector<uint8_t> file_path_node(const std::u16string &text)
{
  // The range runs one unit past the text to take in its NUL. "z" thus gives a 4-byte body and a
  // node length of 8.
  std::vector<uint8_t> body((const uint8_t *)text.c_str(),
                            (const uint8_t *)(text.c_str() + text.size() + 1));
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}
std::vector<uint8_t> end_node()
{
  return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

// The node that stands for the second volume in converted paths.
constexpr uint8_t VOLUME_NODE_TYPE = 0x01;
// convert() writes this type and subtype and locate() compares against them, so the two must keep
// using the same pair.
constexpr uint8_t VOLUME_NODE_SUBTYPE = 0xee;

class files_test : public firmware_test {
 protected:
  // The base class goes first because the handles are added to its firmware. Only the own volume
  // is offered here; the text converter and the second volume appear when a test calls
  // with_device_paths(), so the other tests run on plain names alone.
  void SetUp() override
  {
    firmware_test::SetUp();
    current = this;
    dp_from_text_cache = nullptr;
    own_device = fw.add_handle();
    fw.add_protocol(own_device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &own.sfs);
    image.DeviceHandle = own_device;
    from_text.ConvertTextToDevicePath = convert;
    fw.locate_device_path = [this](const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                   EFI_HANDLE *device) { return locate(guid, path, device); };
  }
  // The cache can hold a pointer to `from_text`, a member that dies with this fixture, so it is
  // cleared before the next test builds another one.
  void TearDown() override
  {
    dp_from_text_cache = nullptr;
    current = nullptr;
    firmware_test::TearDown();
  }

  // Offers the device-path-from-text protocol and a second volume that
  // texts beginning with "VOL2" reach.
  void with_device_paths()
  {
    fw.add_protocol(fw.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &from_text);
    second_device = fw.add_handle();
    fw.add_protocol(second_device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &second.sfs);
  }

  // "VOL2" then "/rest": the volume node and a file-path node of "rest";
  // "VOL2?" the volume node and a node of another kind; anything else one
  // file-path node of the whole text, as firmware converts a plain name.
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert(const CHAR16 *text)
  {
    std::u16string t(text);
    // Recorded before the null answer is given, so `converted` lists a text even when its
    // conversion yields nothing.
    current->converted.push_back(t);
    if (current->convert_to_null)
      return nullptr;
    std::vector<uint8_t> bytes;
    // For an ordinary name the five units "VOL2/" are cut off: "VOL2/boot/x.img" leaves
    // "boot/x.img" for the file-path node. The size check there is needed because substr(5) on the
    // four units of "VOL2" alone would throw.
    if (t.rfind(u"VOL2", 0) == 0) {
      bytes = node(VOLUME_NODE_TYPE, VOLUME_NODE_SUBTYPE, {});
      if (t == u"VOL2?")
        bytes = cat(bytes, node(3, 11, {1, 2}));
      else if (!current->node_override.empty())
        bytes = cat(bytes, current->node_override);
      else
        bytes = cat(bytes, file_path_node(t.size() > 5 ? t.substr(5) : u""));
    } else {
      bytes = file_path_node(t);
    }
    bytes = cat(bytes, end_node());
    // Taken from the firmware installed at the moment, not from `fw`: EachCallFailing installs one
    // of its own for each row. The loader has to free the block, and the tests' checks for an
    // empty pool catch a path that it kept.
    void *p = fake_firmware::current->pool_block(bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    return (EFI_DEVICE_PATH_PROTOCOL *)p;
  }

  // Stands in for LocateDevicePath. On a match it hands back the second volume and moves `*path`
  // on to the part the volume did not consume, which is what the loader then reads the file name
  // from.
  EFI_STATUS locate(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device)
  {
    if (!(*guid == EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID))
      return EFI_NOT_FOUND;
    EFI_DEVICE_PATH_PROTOCOL *p = *path;
    // Only the first node is compared, so a plain name, which starts with a file-path node, is not
    // found here. The volume node has no body, so one 4-byte header further on is exactly the next
    // node.
    if (p->Type != VOLUME_NODE_TYPE || p->SubType != VOLUME_NODE_SUBTYPE)
      return EFI_NOT_FOUND;
    *path = p + 1;
    *device = second_device;
    return EFI_SUCCESS;
  }

  // The text is copied into a member because LoadOptions points into it and must stay valid until
  // load() runs. By default the size covers the text without its NUL, 24 bytes for "initrd=a.img";
  // a non-negative `bytes` overrides it to cut the options short.
  void set_options(const std::u16string &text, int32_t bytes = -1)
  {
    options = text;
    image.LoadOptions = options.data();
    image.LoadOptionsSize = bytes < 0 ? text.size() * 2 : bytes;
  }

  // `option_bytes` is the option's length in bytes without the NUL: 7 units of 2 bytes make 14 for
  // "initrd=". The default limits leave the whole 32-bit range open. Results land in the members
  // `address` and `size`, where the helpers below look for them.
  EFI_STATUS load(const CHAR16 *option = u"initrd=", uint32_t option_bytes = 14,
                  uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff)
  {
    return load_files_from_option(&image, option, option_bytes, soft, hard, &address, &size);
  }

  // Meaningful only after a successful load, since before that `address` and `size` still hold
  // their fill values and the pointer would lead nowhere.
  std::vector<uint8_t> loaded() const
  {
    const uint8_t *p = (const uint8_t *)phys_to_ptr(address);
    return std::vector<uint8_t>(p, p + size);
  }

  // Nothing left behind: no pages, no pool, no open file, outputs untouched.
  void expect_clean_failure()
  {
    EXPECT_TRUE(fw.pages.empty());
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(own.open_handles(), 0u);
    EXPECT_EQ(second.open_handles(), 0u);
    // These are the members' starting values, so the check needs a test in which no earlier load
    // has written them. It tells a real failure from EFI_NOT_READY, where both outputs become 0.
    EXPECT_EQ(address, 0xaaaaaaaau);
    EXPECT_EQ(size, 0xbbbbbbbbu);
  }

  // The result pages exactly: one allocation of the loaded size.
  void expect_one_allocation()
  {
    // An assertion rather than an expectation, because the lines below dereference begin(). It
    // leaves only this helper; the calling test carries on.
    ASSERT_EQ(fw.pages.size(), 1u);
    EXPECT_EQ(fw.pages.begin()->first, address);
    EXPECT_EQ(fw.pages.begin()->second.pages, pages_for(size));
    EXPECT_EQ(fw.pages.begin()->second.type, EfiLoaderData);
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(own.open_handles(), 0u);
    EXPECT_EQ(second.open_handles(), 0u);
  }

  // The converter is a plain function pointer without a context argument, so a static is its only
  // way to the test's switches and records.
  static inline files_test *current = nullptr;
  fake_volume own, second;
  EFI_HANDLE own_device = nullptr, second_device = nullptr;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text{};
  std::vector<std::u16string> converted;
  bool convert_to_null = false;
  std::vector<uint8_t> node_override;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  std::u16string options;
  uint32_t address = 0xaaaaaaaa, size = 0xbbbbbbbb;
};

// ---- the option walk ----------------------------------------------------------

TEST_F(files_test, OptionWalk)
{
  // 255 units is the longest name the loader uses, so this file is found only if neither more nor
  // fewer units are taken.
  const std::u16string long_name(255, u'x');
  own.files[u"a.img"] = {pattern(10, 1)};
  own.files[u"b.img"] = {pattern(20, 2)};
  own.files[u"boot\\initrd.img"] = {pattern(30, 3)};
  own.files[u"a.im"] = {pattern(5, 4)};
  own.files[long_name] = {pattern(7, 5)};
  // Belongs to the 300-unit row: 255 x's, the 12 units of "initrd=b.img" and 33 y's. The first
  // name stops after the x's and the search resumes right there, so the second option is found and
  // its name is "b.img" plus the y's. The sizes add up to 7 + 9 = 16.
  own.files[u"b.img" + std::u16string(33, u'y')] = {pattern(9, 6)};
  own.files[u"a.img\""] = {pattern(3, 7)};

  struct row {
    const char *what;
    std::u16string text;
    // The size is in bytes while the walk counts 2-byte units. For "initrd=a.img", 14 bytes end
    // right after the option, 22 leave 11 units and the name "a.im", and 25 round down to the full
    // 12 units.
    int32_t bytes;  // LoadOptionsSize; -1: the whole text
    std::vector<std::u16string> opened;
    // EFI_NOT_READY means that nothing was loaded because no usable option was found.
    // EFI_NOT_FOUND comes from the volume: an option with an empty name still leads to an Open,
    // which ends the walk even if a good name follows.
    EFI_STATUS status;
    uint32_t size;
  } rows[] = {
      {"no option", u"console=ttyAMA0 root=/dev/vda", -1, {}, EFI_NOT_READY, 0},
      {"empty options", u"", -1, {}, EFI_NOT_READY, 0},
      {"one file", u"initrd=a.img", -1, {u"a.img"}, EFI_SUCCESS, 10},
      {"two files in order",
       u"initrd=a.img initrd=b.img",
       -1,
       {u"a.img", u"b.img"},
       EFI_SUCCESS,
       30},
      {"between other words", u"quiet initrd=b.img rw", -1, {u"b.img"}, EFI_SUCCESS, 20},
      {"slashes", u"initrd=/boot/initrd.img", -1, {u"boot\\initrd.img"}, EFI_SUCCESS, 30},
      {"leading separators",
       u"initrd=\\/\\boot/initrd.img",
       -1,
       {u"boot\\initrd.img"},
       EFI_SUCCESS,
       30},
      {"inside another word", u"xinitrd=a.img", -1, {u"a.img"}, EFI_SUCCESS, 10},
      {"case counts", u"INITRD=a.img", -1, {}, EFI_NOT_READY, 0},
      {"inside quotes", u"x=\"initrd=a.img b\"", -1, {u"a.img"}, EFI_SUCCESS, 10},
      {"quote kept in the name", u"\"initrd=a.img\"", -1, {u"a.img\""}, EFI_SUCCESS, 3},
      {"line feed and NUL end names",
       u"initrd=a.img\ninitrd=b.img" + std::u16string(1, 0) + u"initrd=a.img",
       -1,
       {u"a.img", u"b.img", u"a.img"},
       EFI_SUCCESS,
       40},
      {"option last: not found", u"root=x initrd=", -1, {}, EFI_NOT_READY, 0},
      {"option last of the counted units", u"initrd=a.img", 14, {}, EFI_NOT_READY, 0},
      {"name cut by the size", u"initrd=a.img", 22, {u"a.im"}, EFI_SUCCESS, 5},
      {"odd size rounds down", u"initrd=a.img", 25, {u"a.img"}, EFI_SUCCESS, 10},
      {"empty name is opened", u"initrd= initrd=a.img", -1, {u""}, EFI_NOT_FOUND, 0},
      {"only separators", u"initrd=//", -1, {u""}, EFI_NOT_FOUND, 0},
      {"300-unit name: 255 used, the rest searched",
       u"initrd=" + long_name + u"initrd=b.img" + std::u16string(33, u'y'),
       -1,
       {long_name, u"b.img" + std::u16string(33, u'y')},
       EFI_SUCCESS,
       16},
      {"255-unit name then a blank",
       u"initrd=" + long_name + u" initrd=a.img",
       -1,
       {long_name, u"a.img"},
       EFI_SUCCESS,
       17},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The rows share one volume and one pair of outputs, so the list of opened names and both fill
    // values are put back before each load.
    own.opened.clear();
    address = 0xaaaaaaaa;
    size = 0xbbbbbbbb;
    set_options(r.text, r.bytes);
    EFI_STATUS status = load();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(own.opened, r.opened);
    EXPECT_EQ(own.open_handles(), 0u);
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(size, r.size);
      expect_one_allocation();
      // Freed within the row because expect_one_allocation() counts all pages of the firmware; a
      // leftover would make the next successful row fail.
      free_pages_sized(size, address);
    } else if (status == EFI_NOT_READY) {
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(size, 0u);
    }
    EXPECT_TRUE(fw.pages.empty());
  }
}

TEST_F(files_test, DtbOption)
{
  // a.img is deliberately not on the volume: if the walk for "dtb=" picked up the initrd option as
  // well, the load would fail.
  own.files[u"board.dtb"] = {pattern(100, 9)};
  set_options(u"initrd=a.img dtb=board.dtb");
  ASSERT_EQ(load(u"dtb=", 8), EFI_SUCCESS);
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"board.dtb"});
  EXPECT_EQ(loaded(), pattern(100, 9));
}

TEST_F(files_test, NullOutPointers)
{
  set_options(u"initrd=a.img");
  EXPECT_EQ(load_files_from_option(&image, u"initrd=", 14, ~0u, ~0u, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_from_option(&image, u"initrd=", 14, ~0u, ~0u, &address, nullptr),
            EFI_INVALID_PARAMETER);
  // The outputs are checked before anything else: not a single firmware service has been called
  // and no file was opened.
  EXPECT_TRUE(fw.calls.empty());
  EXPECT_EQ(own.opened.size(), 0u);
}

// ---- concatenation and growth ----------------------------------------------------

TEST_F(files_test, TwoFilesConcatenatedGrowOnePageToTwo)
{
  // The first file fills its page to the last byte, so a single further byte forces the buffer to
  // grow. That makes the sequence visible: allocate 1 page, allocate 2, copy, free the old one.
  own.files[u"a.img"] = {pattern(4096, 1)};
  own.files[u"b.img"] = {pattern(1, 2)};
  set_options(u"initrd=a.img initrd=b.img");
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(size, 4097u);
  EXPECT_EQ(loaded(), cat(pattern(4096, 1), pattern(1, 2)));
  // The recorded arguments are in the order of the service's parameters: allocation type, memory
  // type, page count, then the address ceiling, which the Limits test reads as arg[3].
  auto allocs = fw.calls_of(fake_service::AllocatePages);
  ASSERT_EQ(allocs.size(), 2u);
  EXPECT_EQ(allocs[0].arg[0], (uint64_t)AllocateMaxAddress);
  EXPECT_EQ(allocs[0].arg[1], (uint64_t)EfiLoaderData);
  EXPECT_EQ(allocs[0].arg[2], 1u);
  EXPECT_EQ(allocs[1].arg[2], 2u);
  auto frees = fw.calls_of(fake_service::FreePages);
  ASSERT_EQ(frees.size(), 1u);  // the 1-page allocation, after the copy
  EXPECT_EQ(frees[0].arg[1], 1u);
  EXPECT_NE(frees[0].arg[0], address);
  expect_one_allocation();
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(files_test, FilesSharingPagesAllocateOnce)
{
  // 5000 bytes take two pages, 8192 bytes, and both files together need 8000. The second file fits
  // into the slack of the first allocation, so nothing is allocated or copied again.
  own.files[u"a.img"] = {pattern(5000, 1)};
  own.files[u"b.img"] = {pattern(3000, 2)};
  set_options(u"initrd=a.img initrd=b.img");
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), cat(pattern(5000, 1), pattern(3000, 2)));
  EXPECT_EQ(fw.count(fake_service::AllocatePages), 1u);
  EXPECT_EQ(fw.count(fake_service::FreePages), 0u);
  expect_one_allocation();
}

TEST_F(files_test, EmptyFilesAddNothing)
{
  own.files[u"empty"] = {{}};
  own.files[u"a.img"] = {pattern(10, 1)};
  set_options(u"initrd=empty");
  // The file exists and opens, yet with no bytes gathered the result is the same as with no option
  // at all: zeroed outputs, no pages and no Read.
  EXPECT_EQ(load(), EFI_NOT_READY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fw.count(fake_service::AllocatePages), 0u);
  EXPECT_EQ(own.calls[(int)volume_op::Read], 0u);

  set_options(u"initrd=empty initrd=a.img initrd=empty");
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10, 1));
  // The count runs over both loads of this test. The first one allocated nothing, so the single
  // call belongs to a.img, and the empty files around it added none.
  EXPECT_EQ(fw.count(fake_service::AllocatePages), 1u);
}

TEST_F(files_test, ReadsInPieces)
{
  own.files[u"a.img"] = {pattern(10000, 1)};
  own.read_chunk = 999;
  set_options(u"initrd=a.img");
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10000, 1));
  // Ten reads of 999 bytes give 9990 and the eleventh brings the last 10. The loader stops at the
  // size it was told and does not read once more to see the end.
  EXPECT_EQ(own.calls[(int)volume_op::Read], 11u);
}

TEST_F(files_test, Limits)
{
  own.files[u"a.img"] = {pattern(10, 1)};
  set_options(u"initrd=a.img");
  // Limits as offsets from the arena's base; ~0u: no limit.
  const uint32_t base = fw.arena_base();
  // Limits are inclusive, so the last byte of the arena is itself an allowed address.
  const uint32_t top = base + fw.arena_bytes() - 1;
  struct row {
    const char *what;
    uint32_t soft, hard;
    // The answer decides about the second attempt: EFI_OUT_OF_RESOURCES below the soft limit leads
    // to a retry with the hard one, while EFI_NOT_FOUND is returned at once. When soft is not
    // below hard there is just one attempt, at the hard limit.
    EFI_STATUS first_answer;  // of the first AllocatePages (success: none injected)
    // The ceilings expected in AllocatePages, in call order. A limit is lowered to the last byte
    // of a whole page: base + 0x5234 lies inside a page, so the ceiling becomes base + 0x4fff,
    // while base + 0x1fff already ends a page and stays.
    std::vector<uint64_t> ceilings;
    EFI_STATUS status;
  } rows[] = {
      {"soft below hard: soft first",
       base + 0x1fff,
       top,
       EFI_SUCCESS,
       {base + 0x1fff},
       EFI_SUCCESS},
      {"no room below soft: hard",
       base + 0x1fff,
       top,
       EFI_OUT_OF_RESOURCES,
       {base + 0x1fff, top},
       EFI_SUCCESS},
      {"soft not found: no retry",
       base + 0x1fff,
       top,
       EFI_NOT_FOUND,
       {base + 0x1fff},
       EFI_NOT_FOUND},
      {"soft equal to hard: hard alone",
       top,
       top,
       EFI_OUT_OF_RESOURCES,
       {top},
       EFI_OUT_OF_RESOURCES},
      {"soft above hard: hard alone, rounded to a page",
       ~0u,
       base + 0x5234,
       EFI_SUCCESS,
       {base + 0x4fff},
       EFI_SUCCESS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fw.calls.clear();
    fw.failures.clear();
    fw.clear_console();
    // The call counters start over as well, so that occurrence 1 in fail_on means this row's first
    // AllocatePages and not the first of the whole test.
    for (auto &s : fw.seen)
      s = 0;
    if (r.first_answer != EFI_SUCCESS)
      fw.fail_on(fake_service::AllocatePages, 1, r.first_answer);
    EXPECT_EQ(load(u"initrd=", 14, r.soft, r.hard), r.status);
    std::vector<uint64_t> ceilings;
    for (auto &c : fw.calls_of(fake_service::AllocatePages))
      ceilings.push_back(c.arg[3]);
    EXPECT_EQ(ceilings, r.ceilings);
    if (r.status == EFI_SUCCESS) {
      EXPECT_LE(address + size - 1, r.ceilings.back());
      free_pages_sized(size, address);
    } else {
      EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to allocate memory for files\n"));
    }
    EXPECT_TRUE(fw.pages.empty());
  }
}

TEST_F(files_test, LargerThanMemoryBelowTheCeiling)
{
  // The second value is the size the file claims, without bytes to back it. 64 MiB cannot come out
  // of the arena, and as the memory is obtained before the data is read, no Read happens.
  own.files[u"big"] = {pattern(10, 1), 64u << 20};  // the arena holds 8 MiB
  set_options(u"initrd=big");
  EXPECT_EQ(load(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to allocate memory for files\n"));
  EXPECT_EQ(own.calls[(int)volume_op::Read], 0u);
  expect_clean_failure();
}

TEST_F(files_test, SizesPastFourGiBAreRefused)
{
  own.files[u"huge"] = {pattern(10, 1), 0x100000001ull};  // would read as 1 byte
  set_options(u"initrd=huge");
  EXPECT_EQ(load(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to allocate memory for files\n"));
  // Unlike the file that is merely too large for the arena, this one is turned down before the
  // firmware is asked for pages.
  EXPECT_EQ(fw.count(fake_service::AllocatePages), 0u);
  expect_clean_failure();
}

// ---- names that are device paths ---------------------------------------------------

TEST_F(files_test, NamedVolume)
{
  with_device_paths();
  second.files[u"boot\\x.img"] = {pattern(50, 1)};
  second.files[u"y.img"] = {pattern(60, 2)};
  own.files[u"a.img"] = {pattern(10, 3)};
  set_options(u"initrd=VOL2/boot/x.img initrd=a.img initrd=VOL2/y.img");
  ASSERT_EQ(load(), EFI_SUCCESS);
  // Each name goes through the converter, the plain one too, and with its slashes as written in
  // the options; they become backslashes only for the Open.
  EXPECT_EQ(converted, (std::vector<std::u16string>{u"VOL2/boot/x.img", u"a.img", u"VOL2/y.img"}));
  EXPECT_EQ(second.opened, (std::vector<std::u16string>{u"boot\\x.img", u"y.img"}));
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"a.img"});  // plain name: own volume
  EXPECT_EQ(loaded(), cat(cat(pattern(50, 1), pattern(10, 3)), pattern(60, 2)));
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 1u);  // kept for every later name
  expect_one_allocation();                                // every converted path freed
}

TEST_F(files_test, NamedVolumeCornerCases)
{
  with_device_paths();
  std::u16string long_text(300, u'p');
  second.files[long_text.substr(0, 255)] = {pattern(8, 1)};
  second.files[u"z"] = {pattern(4, 2)};
  // The own volume could serve this name, so the empty own_opened of its row proves that an
  // unexpected node ends the load instead of falling back.
  own.files[u"VOL2?"] = {pattern(4, 3)};
  own.files[u"z"] = {pattern(6, 4)};
  struct row {
    const char *what;
    std::u16string name;
    // Replaces the file-path node. {4, 4, 2, 0} states a length of 2, less than the 4-byte header,
    // and must be rejected. node(4, 4, {'z', 0}) holds one unit and no NUL, so the name has to end
    // with the node's length.
    std::vector<uint8_t> node;  // the node behind the volume; empty: a file path
    bool to_null;
    EFI_STATUS status;
    std::vector<std::u16string> second_opened, own_opened;
    std::string console;
    EFI_STATUS open_volume = EFI_SUCCESS;  // the named volume's OpenVolume answer
  } rows[] = {
      {"other node after the volume",
       u"VOL2?",
       {},
       false,
       EFI_LOAD_ERROR,
       {},
       {},
       logged("WARNING: Unexpected device path node type: (3, b)\n")},
      {"node shorter than its header",
       u"VOL2/z",
       {4, 4, 2, 0},
       false,
       EFI_LOAD_ERROR,
       {},
       {},
       logged("WARNING: Unexpected device path node type: (4, 4)\n")},
      {"path text cut to 255 units",
       u"VOL2",
       file_path_node(long_text),
       false,
       EFI_SUCCESS,
       {long_text.substr(0, 255)},
       {},
       ""},
      {"path text without NUL", u"VOL2", node(4, 4, {'z', 0}), false, EFI_SUCCESS, {u"z"}, {}, ""},
      {"text that converts to nothing", u"VOL2/z", {}, true, EFI_SUCCESS, {}, {u"VOL2\\z"}, ""},
      // The own volume holds both names: the fallback opens the path the
      // node gave, not the text.
      {"volume that does not open: the node's path on the own volume",
       u"VOL2/z",
       {},
       false,
       EFI_SUCCESS,
       {},
       {u"z"},
       logged("ERROR: Failed to open volume\n"),
       EFI_UNSUPPORTED},
  };
  own.files[u"VOL2\\z"] = {pattern(6, 4)};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    second.opened.clear();
    own.opened.clear();
    fw.clear_console();
    node_override = r.node;
    convert_to_null = r.to_null;
    // Returning true with `*answer` set makes the refusal the result of OpenVolume; false leaves
    // the operation to the volume. The status is captured by value and the observer is replaced in
    // each row, so no refusal carries over.
    second.observer = [refusal = r.open_volume](volume_op op, EFI_STATUS *answer) {
      if (op != volume_op::OpenVolume || refusal == EFI_SUCCESS)
        return false;
      *answer = refusal;
      return true;
    };
    set_options(u"initrd=" + r.name);
    EFI_STATUS status = load();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(second.opened, r.second_opened);
    EXPECT_EQ(own.opened, r.own_opened);
    EXPECT_EQ(fw.console_text(), r.console);
    if (status == EFI_SUCCESS)
      free_pages_sized(size, address);
    EXPECT_TRUE(fw.pages.empty());
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(second.open_handles(), 0u);
  }
}

// ---- every call failing in turn --------------------------------------------------

TEST_F(files_test, EachCallFailing)
{
  struct row {
    const char *what;
    bool device_paths;
    fake_service service;  // Count: none
    volume_op op;          // Count: none
    bool on_second_volume;
    uint32_t nth;
    EFI_STATUS inject;
    // Differs from `inject` where the loader recovers. Failing to convert, locate or handle the
    // named volume leads to the own volume, as do EFI_UNSUPPORTED and EFI_NOT_FOUND from its
    // OpenVolume; EFI_NO_MEDIA there ends the load. Refusals of FreePages and Close are ignored.
    EFI_STATUS status;  // of the load
    std::string console;
  } rows[] = {
      // The own volume: "initrd=a.img initrd=d/b.img", 4096 and 1 bytes.
      {"HandleProtocol on the own device", false, fake_service::HandleProtocol, volume_op::Count,
       false, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto\n"},
      {"OpenVolume", false, fake_service::Count, volume_op::OpenVolume, false, 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
      {"Open", false, fake_service::Count, volume_op::Open, false, 1, EFI_ACCESS_DENIED,
       EFI_ACCESS_DENIED, "ERROR: Failed to open file: a.img\n"},
      {"GetInfo", false, fake_service::Count, volume_op::GetInfo, false, 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {"AllocatePages", false, fake_service::AllocatePages, volume_op::Count, false, 1,
       EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
      {"Read", false, fake_service::Count, volume_op::Read, false, 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
      {"second HandleProtocol", false, fake_service::HandleProtocol, volume_op::Count, false, 2,
       EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, "ERROR: Failed to handle fs_proto\n"},
      {"second OpenVolume", false, fake_service::Count, volume_op::OpenVolume, false, 2,
       EFI_MEDIA_CHANGED, EFI_MEDIA_CHANGED, "ERROR: Failed to open volume\n"},
      {"second Open frees the first file", false, fake_service::Count, volume_op::Open, false, 2,
       EFI_NOT_FOUND, EFI_NOT_FOUND, "ERROR: Failed to open file: d\\b.img\n"},
      {"second GetInfo", false, fake_service::Count, volume_op::GetInfo, false, 2,
       EFI_VOLUME_CORRUPTED, EFI_VOLUME_CORRUPTED, "ERROR: Failed to get file info\n"},
      {"growth", false, fake_service::AllocatePages, volume_op::Count, false, 2, EFI_NOT_FOUND,
       EFI_NOT_FOUND, "ERROR: Failed to allocate memory for files\n"},
      {"second Read (after the growth)", false, fake_service::Count, volume_op::Read, false, 2,
       EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
      {"FreePages of the outgrown pages", false, fake_service::FreePages, volume_op::Count, false,
       1, EFI_DEVICE_ERROR, EFI_SUCCESS, ""},
      {"Close", false, fake_service::Count, volume_op::Close, false, 0, EFI_DEVICE_ERROR,
       EFI_SUCCESS, ""},
      // Through device paths: "initrd=VOL2/a.img initrd=VOL2/d/b.img".
      {"LocateProtocol: own volume", true, fake_service::LocateProtocol, volume_op::Count, false, 0,
       EFI_NOT_FOUND, EFI_SUCCESS, ""},
      {"LocateDevicePath: own volume", true, fake_service::LocateDevicePath, volume_op::Count,
       false, 0, EFI_NOT_FOUND, EFI_SUCCESS, ""},
      {"HandleProtocol on the volume: own volume", true, fake_service::HandleProtocol,
       volume_op::Count, false, 1, EFI_UNSUPPORTED, EFI_SUCCESS, ""},
      {"OpenVolume unsupported: own volume", true, fake_service::Count, volume_op::OpenVolume, true,
       1, EFI_UNSUPPORTED, EFI_SUCCESS, "ERROR: Failed to open volume\n"},
      {"OpenVolume not found: own volume", true, fake_service::Count, volume_op::OpenVolume, true,
       1, EFI_NOT_FOUND, EFI_SUCCESS, "ERROR: Failed to open volume\n"},
      {"OpenVolume other: fails", true, fake_service::Count, volume_op::OpenVolume, true, 1,
       EFI_NO_MEDIA, EFI_NO_MEDIA, "ERROR: Failed to open volume\n"},
      {"Open on the volume", true, fake_service::Count, volume_op::Open, true, 2, EFI_NOT_FOUND,
       EFI_NOT_FOUND, "ERROR: Failed to open file: d\\b.img\n"},
      {"Read on the volume", true, fake_service::Count, volume_op::Read, true, 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A firmware of its own for each row, so that call counts, pool and pages start empty and the
    // nth call is counted from this load alone.
    fake_firmware f;
    f.install();
    fake_volume own_volume, second_volume;
    EFI_HANDLE device = f.add_handle();
    f.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &own_volume.sfs);
    EFI_HANDLE vol2 = nullptr;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL converter{};
    converter.ConvertTextToDevicePath = convert;
    dp_from_text_cache = nullptr;
    // Both volumes hold the same contents under the same names, so a load that falls back yields
    // the same 4097 bytes as one that does not.
    for (fake_volume *v : {&own_volume, &second_volume}) {
      v->files[u"a.img"] = {pattern(4096, 1)};
      v->files[u"d\\b.img"] = {pattern(1, 2)};
    }
    if (r.device_paths) {
      f.add_protocol(f.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &converter);
      vol2 = f.add_handle();
      f.add_protocol(vol2, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &second_volume.sfs);
      // The own volume knows the names as the text gave them.
      own_volume.files[u"VOL2\\a.img"] = {pattern(4096, 1)};
      own_volume.files[u"VOL2\\d\\b.img"] = {pattern(1, 2)};
    }
    // locate() hands out this member, so it must name the handle in the row's own firmware rather
    // than one from `fw`. It stays null in the plain rows.
    second_device = vol2;
    f.locate_device_path = [this](const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **p, EFI_HANDLE *d) {
      return locate(g, p, d);
    };
    if (r.service != fake_service::Count)
      f.fail_on(r.service, r.nth, r.inject);
    if (r.op != volume_op::Count)
      (r.on_second_volume ? second_volume : own_volume).fail_on(r.op, r.nth, r.inject);

    image.DeviceHandle = device;
    set_options(r.device_paths ? u"initrd=VOL2/a.img initrd=VOL2/d/b.img"
                               : u"initrd=a.img initrd=d/b.img");
    address = 0xaaaaaaaa;
    size = 0xbbbbbbbb;
    EFI_STATUS status = load();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(f.console_text(), r.console.empty() ? "" : logged(r.console));
    EXPECT_EQ(own_volume.open_handles(), 0u);
    EXPECT_EQ(second_volume.open_handles(), 0u);
    EXPECT_TRUE(f.pool.empty());  // converted paths are freed
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(size, 4097u);
      EXPECT_EQ(loaded(), cat(pattern(4096, 1), pattern(1, 2)));
      // An unfreed outgrown allocation is the firmware's refusal, not ours.
      EXPECT_EQ(f.pages.count(address), 1u);
      free_pages_sized(size, address);
      // In the row that makes FreePages fail, the outgrown page remains allocated after the result
      // is freed, so only the other rows can demand an empty list.
      if (r.service != fake_service::FreePages)
        EXPECT_TRUE(f.pages.empty());
    } else {
      EXPECT_TRUE(f.pages.empty());
      EXPECT_EQ(address, 0xaaaaaaaau);
      EXPECT_EQ(size, 0xbbbbbbbbu);
    }
    // The cache may point to `converter`, which ends with this pass of the loop. The fixture's
    // firmware is installed again for the same reason: `f` is about to go away.
    dp_from_text_cache = nullptr;
    fw.install();
  }
}

TEST_F(files_test, BrokenReads)
{
  // Holds 100 bytes but claims 200, so the data runs out while the loader still expects more. That
  // is reported as EFI_END_OF_FILE and not accepted as a shorter file.
  own.files[u"a.img"] = {pattern(100, 1), 200};  // shorter than it says
  set_options(u"initrd=a.img");
  EXPECT_EQ(load(), EFI_END_OF_FILE);
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to read file\n"));
  expect_clean_failure();

  fw.clear_console();
  own.files[u"a.img"] = {pattern(100, 1)};
  own.read_chunk = 40;
  // The first Read delivers 40 bytes but reports 40 + 61 = 101, more than was asked for. Believing
  // it would carry the position past the end of the file's room, so the loader must answer with
  // EFI_DEVICE_ERROR.
  own.read_overclaim = 61;  // claims 101 of 100 on the first Read
  EXPECT_EQ(load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to read file\n"));
  expect_clean_failure();
}

}  // namespace
