// The initial ramdisk against the fake firmware: the LoadFile2 source on the
// media device path (measured through a fake TCG2), the "initrd=" files, the
// published record, and every call failing in turn with the books balanced.
#include "efi_stub/providers/initrd.h"

#include <string.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/providers/files.h"
#include "efi_stub/tests/fake_volume.h"
#include "efi_stub/tests/firmware_test.h"
#include "platform/efi/proto/file.h"
#include "platform/efi/proto/load_file2.h"
#include "platform/efi/proto/tcg2.h"

namespace {

// Byte i is seed ^ (i * 13) ^ (i >> 9), cut to 8 bits. The i * 13 part alone repeats every 256
// bytes; the i >> 9 part changes it from one 512-byte block to the next. With seed 1, byte 0 is 1
// and byte 512 is 0, so data copied to the wrong page or in the wrong order doesn't compare equal.
std::vector<uint8_t> pattern(uint32_t size, uint8_t seed)
{
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; i++)
    v[i] = (uint8_t)(seed ^ (i * 13) ^ (i >> 9));
  return v;
}

// The firmware's ramdisk behind LoadFile2.
struct fake_load_file2 {
  // Has to stay at offset 0: load() gets a pointer to this member and casts it straight back to
  // the whole fake.
  EFI_LOAD_FILE2_PROTOCOL proto{};  // first member
  std::vector<uint8_t> data;
  UINTN probe_size = (UINTN)-1;  // size the probe reports; (UINTN)-1: data.size()
  // Answer to a call with a null or too small buffer. Tests that replace it make the size probe
  // succeed or fail in a way the loader doesn't expect.
  EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS load_status = EFI_SUCCESS;
  struct call {
    const void *path;
    BOOLEAN boot_policy;
    UINTN size;
    void *buffer;
  };
  std::vector<call> calls;

  static EFI_STATUS EFIAPI load(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                                BOOLEAN boot_policy, UINTN *size, void *buffer)
  {
    fake_load_file2 *f = (fake_load_file2 *)self;
    // Recorded before *size is overwritten below, so the entry keeps what the caller passed in: 0
    // for a probe, the buffer length for a load.
    f->calls.push_back({path, boot_policy, *size, buffer});
    UINTN need = f->probe_size == (UINTN)-1 ? f->data.size() : f->probe_size;
    // A null buffer ends here even when need is 0, so an empty ramdisk still answers its probe
    // with probe_status and size 0. A non-null buffer of size 0 goes on, since 0 < 0 is false, and
    // is a successful load of nothing.
    if (buffer == nullptr || *size < need) {
      *size = need;
      return f->probe_status;
    }
    if (f->load_status != EFI_SUCCESS)
      return f->load_status;
    if (need != 0)  // an empty ramdisk has no bytes to copy from
      memcpy(buffer, f->data.data(), need);
    *size = need;
    return EFI_SUCCESS;
  }
};

struct hash_call {
  uint64_t address, length;
  std::vector<uint8_t> event;
};
struct fake_tcg2 {
  EFI_TCG2_PROTOCOL proto{};
  std::vector<hash_call> hashes;
  EFI_STATUS status = EFI_SUCCESS;
};
// The way from the plain callback to the running test's fake. tcg2_hash ignores its protocol
// argument and uses this pointer, so SetUp has to set it before anything is measured.
fake_tcg2 *tcg2;

EFI_STATUS EFIAPI tcg2_hash(EFI_TCG2_PROTOCOL *, uint64_t, uint64_t address, uint64_t length,
                            EFI_TCG2_EVENT *event)
{
  const uint8_t *b = (const uint8_t *)event;
  // The event belongs to the caller and may be gone after the call, so its bytes are copied. Size
  // counts the whole event, its own field included, which is why the copy starts at the event
  // itself.
  tcg2->hashes.push_back({address, length, std::vector<uint8_t>(b, b + event->Size)});
  return tcg2->status;
}

// The tagged event the ramdisk is measured with, byte by byte.
std::vector<uint8_t> initrd_event()
{
  std::vector<uint8_t> e = {39, 0, 0, 0, 14, 0,    0,    0,    1,    0,  9, 0, 0,
                            0,  6, 0, 0, 0,  0xec, 0x22, 0x3b, 0x8f, 13, 0, 0, 0};
  const char *text = "Kestu initrd";
  // 13 bytes are the 12 characters and the terminating zero. With the 26 bytes above that makes
  // 39, the total in the first byte; the 13 also stands in the last four bytes of the table.
  e.insert(e.end(), text, text + 13);
  return e;
}

const uint32_t NO_LIMIT = 0xffffffff;

// Fixture with all the sources at hand but not all of them visible. The volume is on the image's
// device from SetUp on, while the LoadFile2 and TCG2 fakes are found only after with_load_file2()
// and with_tcg2(). A test that calls neither sees a firmware with just a file system.
class initrd_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    // These globals of the code under test outlive a single test. They are reset here and again in
    // TearDown, so that a flag set by one test, or a pointer cached from its firmware, can't reach
    // the next.
    noinitrd_flag = 0;
    dp_from_text_cache = nullptr;
    tcg2 = &tpm;
    tpm.proto.HashLogExtendEvent = tcg2_hash;
    lf2.proto.LoadFile = fake_load_file2::load;
    device = fw.add_handle();
    fw.add_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.sfs);
    image.DeviceHandle = device;
    // Stands in for LocateDevicePath. It reads lf2_handle when called, not when set up, so
    // with_load_file2() may come later. On a match it moves *path past the vendor node, as the
    // real service does, and leaves the caller at the end node.
    fw.locate_device_path = [this](const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                   EFI_HANDLE *handle) {
      located_paths.push_back(*path);
      if (!(*guid == EFI_LOAD_FILE2_PROTOCOL_GUID) || lf2_handle == nullptr)
        return EFI_NOT_FOUND;
      // The whole path is compared, end node included, so a lookup with any other path gets
      // EFI_NOT_FOUND, just as if the firmware had no ramdisk.
      if (memcmp(*path, &initrd_media_device_path, sizeof initrd_media_device_path) != 0)
        return EFI_NOT_FOUND;
      *path = (EFI_DEVICE_PATH_PROTOCOL *)((uint8_t *)*path + sizeof(VENDOR_DEVICE_PATH));
      *handle = lf2_handle;
      return EFI_SUCCESS;
    };
  }
  void TearDown() override
  {
    noinitrd_flag = 0;
    dp_from_text_cache = nullptr;
    firmware_test::TearDown();
  }

  void with_load_file2(std::vector<uint8_t> data)
  {
    lf2.data = std::move(data);
    lf2_handle = fw.add_handle();
    fw.add_protocol(lf2_handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2.proto);
  }
  void with_tcg2() { fw.add_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tpm.proto); }
  void set_options(const std::u16string &text)
  {
    // The image only points at the text, so the string has to live in the fixture for as long as
    // the image is used.
    options = text;
    image.LoadOptions = options.data();
    // In bytes, two for each UTF-16 unit, with no terminator counted: "initrd=a.img" has 12 units
    // and gives 24.
    image.LoadOptionsSize = text.size() * 2;
  }

  // A null img selects the fixture's image. A test that wants no image at all therefore has to
  // call load_initial_ramdisk() itself.
  EFI_STATUS load(uint32_t hard = NO_LIMIT, EFI_LOADED_IMAGE_PROTOCOL *img = nullptr)
  {
    return load_initial_ramdisk(img ? img : &image, NO_LIMIT, hard, &record);
  }

  // The published ramdisk: table, record and pages as the kernel finds them.
  void expect_published(const std::vector<uint8_t> &bytes)
  {
    auto *table = (initrd_location_record *)fw.table(KESTU_EFI_INITRD_MEDIA_GUID);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, record);
    ASSERT_EQ(fw.pool.count(table), 1u);
    EXPECT_EQ(fw.pool[table].type, EfiLoaderData);
    EXPECT_EQ(fw.pool[table].size, 8u);
    // Only the record may be left in the pool. Any temporary buffer the loader takes on the way,
    // for the options or the event say, has to be freed by now.
    EXPECT_EQ(fw.pool.size(), 1u);
    EXPECT_EQ(table->size, bytes.size());
    const uint8_t *p = (const uint8_t *)phys_to_ptr(table->base);
    EXPECT_EQ(std::vector<uint8_t>(p, p + table->size), bytes);
    ASSERT_EQ(fw.pages.size(), 1u);
    EXPECT_EQ(fw.pages.begin()->first, table->base);
    // The allocation has to begin at the published base and be no larger than needed: 10000 bytes
    // take three 4 KiB pages.
    EXPECT_EQ(fw.pages.begin()->second.pages, pages_for(table->size));
    EXPECT_EQ(fw.pages.begin()->second.type, EfiLoaderData);
    EXPECT_EQ(volume.open_handles(), 0u);
  }
  // Nothing published and nothing left allocated.
  void expect_nothing()
  {
    EXPECT_EQ(fw.table(KESTU_EFI_INITRD_MEDIA_GUID), nullptr);
    EXPECT_TRUE(fw.tables.empty());
    EXPECT_TRUE(fw.pages.empty());
    EXPECT_TRUE(fw.pool.empty());
    EXPECT_EQ(volume.open_handles(), 0u);
    // The caller's pointer must keep its starting value when nothing is published, also where the
    // loader returns EFI_SUCCESS.
    EXPECT_EQ(record, (initrd_location_record *)0x1234);
  }

  fake_volume volume;
  fake_load_file2 lf2;
  fake_tcg2 tpm;
  EFI_HANDLE device = nullptr, lf2_handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  std::u16string options;
  std::vector<const void *> located_paths;
  // A marker that is neither null nor a real record, so a loader that stores null in the out
  // pointer without publishing is noticed too.
  initrd_location_record *record = (initrd_location_record *)0x1234;
};

TEST_F(initrd_test, MediaDevicePathBytes)
{
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  // Compares raw memory, so padding between the two nodes fails the test as surely as a wrong
  // byte.
  EXPECT_EQ(memcmp(&initrd_media_device_path, expected, 24), 0);
}

TEST_F(initrd_test, NoinitrdTouchesNothing)
{
  with_load_file2(pattern(100, 1));
  volume.files[u"a.img"] = {pattern(10, 2)};
  set_options(u"initrd=a.img");
  // Both sources are ready and would work, so the flag alone explains why no firmware call is made
  // and no file is opened.
  noinitrd_flag = 1;
  EXPECT_EQ(load(), EFI_SUCCESS);
  EXPECT_TRUE(fw.calls.empty());
  EXPECT_TRUE(lf2.calls.empty());
  EXPECT_TRUE(volume.opened.empty());
  expect_nothing();
}

TEST_F(initrd_test, LoadFile2MeasuredAndPublished)
{
  with_tcg2();
  with_load_file2(pattern(10000, 1));
  volume.files[u"a.img"] = {pattern(10, 2)};
  set_options(u"console=ttyAMA0 initrd=a.img");  // as EDK2 adds it for -initrd
  ASSERT_EQ(load(), EFI_SUCCESS);
  expect_published(pattern(10000, 1));
  EXPECT_EQ(fw.console_text(),
            logged("Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n") +
                logged("Measured initrd data into PCR 9\n"));
  // The probe and the load both get the rest of the path: the end node.
  const void *end = &initrd_media_device_path.end;
  ASSERT_EQ(lf2.calls.size(), 2u);
  EXPECT_EQ(lf2.calls[0].path, end);
  EXPECT_EQ(lf2.calls[0].boot_policy, 0);
  // The probe passes size 0 and a null buffer; the size the fake writes back, 10000, is what the
  // second call has to pass with the allocated pages.
  EXPECT_EQ(lf2.calls[0].size, 0u);
  EXPECT_EQ(lf2.calls[0].buffer, nullptr);
  EXPECT_EQ(lf2.calls[1].path, end);
  EXPECT_EQ(lf2.calls[1].size, 10000u);
  EXPECT_EQ(lf2.calls[1].buffer, phys_to_ptr(record->base));
  // The bytes and the event that reach the TPM.
  ASSERT_EQ(tpm.hashes.size(), 1u);
  // The published copy itself is hashed, so the measured bytes are the ones the kernel gets.
  EXPECT_EQ(tpm.hashes[0].address, record->base);
  EXPECT_EQ(tpm.hashes[0].length, 10000u);
  EXPECT_EQ(tpm.hashes[0].event, initrd_event());
  // The "initrd=" files are not looked at.
  EXPECT_TRUE(volume.opened.empty());
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 1u);  // TCG2 only
}

TEST_F(initrd_test, LoadFile2BelowTheHardLimit)
{
  with_load_file2(pattern(5000, 3));
  // This limit falls inside a page, but memory is handed out in whole pages, so the allocation
  // must be given page_ceiling(hard) and not the limit itself.
  uint32_t hard = fw.arena_base() + 0x3456;
  ASSERT_EQ(load(hard), EFI_SUCCESS);
  expect_published(pattern(5000, 3));
  auto allocs = fw.calls_of(fake_service::AllocatePages);
  ASSERT_EQ(allocs.size(), 1u);
  EXPECT_EQ(allocs[0].arg[3], page_ceiling(hard));
  // The limit is the highest address allowed, inclusive, hence the - 1 to get the last byte of the
  // ramdisk.
  EXPECT_LE(record->base + record->size - 1, hard);
  // Without a TPM: loaded, not measured, silently.
  EXPECT_EQ(fw.console_text(),
            logged("Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n"));
}

TEST_F(initrd_test, NullOutPointerAndNullImage)
{
  with_load_file2(pattern(64, 4));
  // The out pointer is optional and the table is installed without it. The null image does no harm
  // here, because the LoadFile2 source is found first and needs neither options nor a volume.
  EXPECT_EQ(load_initial_ramdisk(nullptr, NO_LIMIT, NO_LIMIT, nullptr), EFI_SUCCESS);
  ASSERT_NE(fw.table(KESTU_EFI_INITRD_MEDIA_GUID), nullptr);
  EXPECT_EQ(((initrd_location_record *)fw.table(KESTU_EFI_INITRD_MEDIA_GUID))->size, 64u);
}

TEST_F(initrd_test, EmptyProbeIsNotMeasured)
{
  // Firmware differ on the 0-page allocation that follows. Refused: the
  // ramdisk fails.
  with_tcg2();
  with_load_file2({});
  // The status comes from the refused allocation. It is printed as 0x80000002: the error bit, the
  // top one of a 32-bit status, plus code 2.
  EXPECT_EQ(load(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(tpm.hashes.empty());
  EXPECT_EQ(fw.console_text(), logged("ERROR: Failed to load initrd: 0x80000002\n"));
  expect_nothing();

  // Granted: the empty ramdisk is loaded and published, and still nothing
  // is measured.
  fw.clear_console();
  fw.grant_empty_allocations = true;
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_TRUE(tpm.hashes.empty());
  EXPECT_EQ(fw.console_text(),
            logged("Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n"));
  auto *table = (initrd_location_record *)fw.table(KESTU_EFI_INITRD_MEDIA_GUID);
  // expect_published() can't be used here, as it wants exactly one entry in fw.pages and a 0-page
  // allocation leaves none.
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, record);
  EXPECT_EQ(table->size, 0u);
  ASSERT_EQ(lf2.calls.size(), 3u);  // the first probe, then probe and load
  EXPECT_EQ(lf2.calls[2].size, 0u);
  EXPECT_EQ(lf2.calls[2].buffer, phys_to_ptr(table->base));
  EXPECT_TRUE(fw.pages.empty());
}

TEST_F(initrd_test, FailedMeasurementOnlyWarns)
{
  with_tcg2();
  tpm.status = EFI_DEVICE_ERROR;
  with_load_file2(pattern(300, 5));
  // By the time of the measurement the ramdisk is already loaded, and the TPM's error is reported
  // but not returned. A failing TPM must not cost the system its ramdisk.
  ASSERT_EQ(load(), EFI_SUCCESS);
  expect_published(pattern(300, 5));
  EXPECT_EQ(fw.console_text(),
            logged("Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n") +
                logged("WARNING: Failed to measure data for event 0: 0x80000007\n"));
}

TEST_F(initrd_test, FromFiles)
{
  with_tcg2();
  // The first file fills exactly one page and the second has 7 bytes, so the result is 4103 bytes
  // in two pages. The files must follow one another without a gap, in the order of the options.
  volume.files[u"a.img"] = {pattern(4096, 6)};
  volume.files[u"boot\\b.img"] = {pattern(7, 7)};
  // The second option is written with slashes and has to find the file whose key above has a
  // backslash.
  set_options(u"initrd=a.img initrd=/boot/b.img");
  ASSERT_EQ(load(), EFI_SUCCESS);
  std::vector<uint8_t> both = pattern(4096, 6);
  std::vector<uint8_t> second = pattern(7, 7);
  both.insert(both.end(), second.begin(), second.end());
  expect_published(both);
  EXPECT_EQ(fw.console_text(), logged("Loaded initrd from command line option\n"));
  EXPECT_TRUE(tpm.hashes.empty());  // files are not measured
}

TEST_F(initrd_test, FilesBelowTheHardLimit)
{
  volume.files[u"a.img"] = {pattern(100, 6)};
  set_options(u"initrd=a.img");
  // Already the last byte of a page, given a page-aligned arena, so the allocation gets the limit
  // unchanged, unlike the 0x3456 case above.
  uint32_t hard = fw.arena_base() + 0x2fff;
  ASSERT_EQ(load(hard), EFI_SUCCESS);
  auto allocs = fw.calls_of(fake_service::AllocatePages);
  ASSERT_EQ(allocs.size(), 1u);
  EXPECT_EQ(allocs[0].arg[3], hard);
  expect_published(pattern(100, 6));
}

TEST_F(initrd_test, NoSource)
{
  set_options(u"console=ttyAMA0");
  // Having no ramdisk at all is a success and prints nothing; the caller can tell it only by the
  // untouched out pointer.
  EXPECT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "");
  expect_nothing();

  // Without a loaded image the files are not tried.
  set_options(u"initrd=a.img");
  EXPECT_EQ(load_initial_ramdisk(nullptr, NO_LIMIT, NO_LIMIT, &record), EFI_SUCCESS);
  EXPECT_TRUE(volume.opened.empty());
  expect_nothing();
}

TEST_F(initrd_test, FileProblems)
{
  struct row {
    const char *what;
    std::u16string options;
    // When false, the image's device carries no file system. That counts as having no ramdisk and
    // not as a failure: the status is EFI_SUCCESS and only the message shows it.
    bool own_volume;
    EFI_STATUS status;
    std::string console;
  } rows[] = {
      {"missing file", u"initrd=missing.img", true, EFI_NOT_FOUND,
       logged("ERROR: Failed to open file: missing.img\n") +
           logged("ERROR: Failed to load initrd: 0x8000000e\n")},
      {"larger than memory below the ceiling", u"initrd=big.img", true, EFI_NOT_FOUND,
       logged("ERROR: Failed to allocate memory for files\n") +
           logged("ERROR: Failed to load initrd: 0x8000000e\n")},
      {"image not on a file system: no ramdisk", u"initrd=a.img", false, EFI_SUCCESS,
       logged("ERROR: Failed to handle fs_proto\n")},
      {"second of two missing: the first freed", u"initrd=a.img initrd=gone", true, EFI_NOT_FOUND,
       logged("ERROR: Failed to open file: gone\n") +
           logged("ERROR: Failed to load initrd: 0x8000000e\n")},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets its own firmware, so that console text, tables and allocations start empty.
    // install() makes it the active one in place of the fixture's.
    fake_firmware f;
    f.install();
    fake_volume v;
    v.files[u"a.img"] = {pattern(10, 1)};
    // The second value is the size the file claims, far above its 10 real bytes, so the allocation
    // fails without the test needing that much memory.
    v.files[u"big.img"] = {pattern(10, 1), 0x10000000};  // 256 MiB, the arena 8
    EFI_LOADED_IMAGE_PROTOCOL img{};
    img.DeviceHandle = f.add_handle();
    if (r.own_volume)
      f.add_protocol(img.DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.sfs);
    // A non-const copy, since LoadOptions can't take a pointer into the const row.
    std::u16string text = r.options;
    img.LoadOptions = text.data();
    img.LoadOptionsSize = text.size() * 2;
    record = (initrd_location_record *)0x1234;
    EXPECT_EQ(load_initial_ramdisk(&img, NO_LIMIT, NO_LIMIT, &record), r.status);
    EXPECT_EQ(f.console_text(), r.console);
    EXPECT_TRUE(f.tables.empty());
    EXPECT_TRUE(f.pages.empty());
    EXPECT_TRUE(f.pool.empty());
    EXPECT_EQ(v.open_handles(), 0u);
    EXPECT_EQ(record, (initrd_location_record *)0x1234);
    // The row's firmware is destroyed at the end of this pass, so the fixture's has to be active
    // again before that.
    fw.install();
  }
}

// Each firmware call of both sources failing in turn.
TEST_F(initrd_test, EachCallFailing)
{
  enum source { MEDIA, FILES };
  struct row {
    const char *what;
    // FILES leaves out the LoadFile2 handle. MEDIA rows have the file and its option as well, so a
    // fallback from one source to the other shows. Only EFI_NOT_FOUND from finding the protocol or
    // allocating its pages leads to the files; other errors end the load.
    source from;
    // Count stands for no injected failure; such rows fail through the two LoadFile2 statuses
    // below.
    fake_service service;
    uint32_t nth;
    EFI_STATUS inject;
    // EFI_BUFFER_TOO_SMALL is the one good answer to a probe. Anything else becomes
    // EFI_LOAD_ERROR, even EFI_NOT_FOUND, which would otherwise look like a missing source and
    // start the fallback.
    EFI_STATUS probe_status;  // of the LoadFile2 size probe
    EFI_STATUS load_status;   // of the LoadFile2 load
    EFI_STATUS status;
    bool published;
    bool files_tried;
    // The "Loaded" line is printed before the record is allocated and the table installed. Rows
    // failing at those steps therefore expect that line and the error after it.
    std::string console;
  } rows[] = {
      {"LocateDevicePath not found: files", MEDIA, fake_service::LocateDevicePath, 1, EFI_NOT_FOUND,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_SUCCESS, true, true,
       logged("Loaded initrd from command line option\n")},
      {"LocateDevicePath other", MEDIA, fake_service::LocateDevicePath, 1, EFI_DEVICE_ERROR,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_DEVICE_ERROR, false, false,
       logged("ERROR: Failed to load initrd: 0x80000007\n")},
      {"HandleProtocol not found: files", MEDIA, fake_service::HandleProtocol, 1, EFI_NOT_FOUND,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_SUCCESS, true, true,
       logged("Loaded initrd from command line option\n")},
      {"HandleProtocol unsupported", MEDIA, fake_service::HandleProtocol, 1, EFI_UNSUPPORTED,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_UNSUPPORTED, false, false,
       logged("ERROR: Failed to load initrd: 0x80000003\n")},
      {"probe answers success", MEDIA, fake_service::Count, 0, 0, EFI_SUCCESS, EFI_SUCCESS,
       EFI_LOAD_ERROR, false, false, logged("ERROR: Failed to load initrd: 0x80000001\n")},
      {"probe fails", MEDIA, fake_service::Count, 0, 0, EFI_NOT_FOUND, EFI_SUCCESS, EFI_LOAD_ERROR,
       false, false, logged("ERROR: Failed to load initrd: 0x80000001\n")},
      {"no room below the hard limit: files", MEDIA, fake_service::AllocatePages, 1, EFI_NOT_FOUND,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_SUCCESS, true, true,
       logged("Loaded initrd from command line option\n")},
      {"AllocatePages other", MEDIA, fake_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false, false,
       logged("ERROR: Failed to load initrd: 0x80000009\n")},
      {"load fails: pages freed", MEDIA, fake_service::Count, 0, 0, EFI_BUFFER_TOO_SMALL,
       EFI_DEVICE_ERROR, EFI_LOAD_ERROR, false, false,
       logged("ERROR: Failed to load initrd: 0x80000001\n")},
      {"record AllocatePool", MEDIA, fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false, false,
       logged("Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n") +
           logged("ERROR: Failed to load initrd: 0x80000009\n")},
      {"InstallConfigurationTable", MEDIA, fake_service::InstallConfigurationTable, 1,
       EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false, false,
       logged("Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n") +
           logged("ERROR: Failed to load initrd: 0x80000009\n")},
      {"files: record AllocatePool", FILES, fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false, true,
       logged("Loaded initrd from command line option\n") +
           logged("ERROR: Failed to load initrd: 0x80000009\n")},
      {"files: InstallConfigurationTable", FILES, fake_service::InstallConfigurationTable, 1,
       EFI_INVALID_PARAMETER, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_INVALID_PARAMETER, false, true,
       logged("Loaded initrd from command line option\n") +
           logged("ERROR: Failed to load initrd: 0x80000002\n")},
      {"files: page allocation", FILES, fake_service::AllocatePages, 1, EFI_OUT_OF_RESOURCES,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, false, true,
       logged("ERROR: Failed to allocate memory for files\n") +
           logged("ERROR: Failed to load initrd: 0x80000009\n")},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_firmware f;
    f.install();
    fake_volume v;
    v.files[u"a.img"] = {pattern(50, 8)};
    fake_load_file2 l;
    l.proto.LoadFile = fake_load_file2::load;
    // 70 bytes here against 50 in the file, so the published size tells which source was used.
    l.data = pattern(70, 9);
    l.probe_status = r.probe_status;
    l.load_status = r.load_status;
    EFI_LOADED_IMAGE_PROTOCOL img{};
    img.DeviceHandle = f.add_handle();
    f.add_protocol(img.DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.sfs);
    EFI_HANDLE lh = nullptr;
    if (r.from == MEDIA) {
      lh = f.add_handle();
      f.add_protocol(lh, EFI_LOAD_FILE2_PROTOCOL_GUID, &l.proto);
    }
    // Simpler than the fixture's version: it doesn't compare the path and answers with the end
    // node directly.
    f.locate_device_path = [lh](const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                EFI_HANDLE *handle) {
      if (!(*guid == EFI_LOAD_FILE2_PROTOCOL_GUID) || lh == nullptr)
        return EFI_NOT_FOUND;
      *path = (EFI_DEVICE_PATH_PROTOCOL *)&initrd_media_device_path.end;
      *handle = lh;
      return EFI_SUCCESS;
    };
    std::u16string text = u"initrd=a.img";
    img.LoadOptions = text.data();
    img.LoadOptionsSize = text.size() * 2;
    if (r.service != fake_service::Count)
      f.fail_on(r.service, r.nth, r.inject);
    // May still hold a pointer obtained from an earlier row's firmware, which no longer exists.
    dp_from_text_cache = nullptr;

    initrd_location_record *out = (initrd_location_record *)0x1234;
    EXPECT_EQ(load_initial_ramdisk(&img, NO_LIMIT, NO_LIMIT, &out), r.status);
    EXPECT_EQ(f.console_text(), r.console);
    EXPECT_EQ(v.opened.empty(), !r.files_tried);
    EXPECT_EQ(v.open_handles(), 0u);
    if (r.published) {
      auto *t = (initrd_location_record *)f.table(KESTU_EFI_INITRD_MEDIA_GUID);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t, out);
      EXPECT_EQ(t->size, 50u);  // the file, not the firmware's ramdisk
      EXPECT_EQ(f.pool.size(), 1u);
      EXPECT_EQ(f.pages.size(), 1u);
    } else {
      // A late failure has to undo the earlier steps: when installing the table fails, both the
      // record and the ramdisk's pages must be given back.
      EXPECT_TRUE(f.tables.empty());
      EXPECT_TRUE(f.pages.empty());
      EXPECT_TRUE(f.pool.empty());
      EXPECT_EQ(out, (initrd_location_record *)0x1234);
    }
    fw.install();
  }
}

}  // namespace
