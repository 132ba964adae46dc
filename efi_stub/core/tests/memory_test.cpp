// Firmware memory routines against the fake firmware: the memory-map
// snapshot and its failure paths, page allocations below a ceiling, and the
// configuration-table lookup.
#include "efi_stub/core/memory.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/tests/firmware_test.h"

namespace {

// Runs the memory routines against a fake firmware that holds a small memory map, records calls
// and can fail a chosen one. The snapshot tests follow fetch_memory_map through its sequence: a
// probe for the size, a pool allocation, an optional table install and the read into the record;
// failures must undo the steps already taken. The page tests check the arguments passed on to the
// firmware, and the last test covers the table lookup. Tests that build their own fake make the
// fixture's current again afterwards.
class memory_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    // The three regions join without gaps: 0x8000 pages of 4 KiB end at 0x48000000 and 0x10 more
    // at 0x48010000. The tests count on exactly three descriptors in this order.
    fw.add_memory(EfiConventionalMemory, 0x40000000, 0x8000);
    fw.add_memory(EfiRuntimeServicesData, 0x48000000, 0x10, EFI_MEMORY_RUNTIME);
    fw.add_memory(EfiBootServicesData, 0x48010000, 0x20);
  }
};

TEST_F(memory_test, SnapshotNotInstalled)
{
  boot_memory_map *m = nullptr;
  ASSERT_EQ(fetch_memory_map(&m, false), EFI_SUCCESS);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->map_size, 3u * 48);
  EXPECT_EQ(m->descriptor_size, 48u);
  EXPECT_EQ(m->descriptor_version, 1u);
  EXPECT_EQ(m->map_key, fw.map_key);
  // The buffer has room for 32 descriptors beyond those the probe reported: 144 + 1536 = 1680
  // bytes. The spare room absorbs growth of the map between probe and read, which the allocation
  // itself can cause.
  EXPECT_EQ(m->buffer_size, 3u * 48 + 32 * 48);
  ASSERT_EQ(memory_map_count(m), 3u);
  EXPECT_EQ(memory_map_entry(m, 1)->PhysicalStart, 0x48000000u);
  EXPECT_EQ(memory_map_entry(m, 2)->NumberOfPages, 0x20u);
  ASSERT_EQ(fw.pool.count(m), 1u);
  EXPECT_EQ(fw.pool[m].type, EfiLoaderData);
  // The record has a 24-byte header in front of the map, so the allocation is 24 + 1680 = 1704
  // bytes and the read below is aimed 24 bytes into it.
  EXPECT_EQ(fw.pool[m].size, 24u + m->buffer_size);
  EXPECT_EQ(fw.tables.size(), 0u);
  // Probe with no buffer, then the read into the record.
  auto maps = fw.calls_of(fake_service::GetMemoryMap);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].arg[0], 0u);
  EXPECT_EQ(maps[0].arg[1], 0u);
  EXPECT_EQ(maps[1].arg[0], m->buffer_size);
  EXPECT_EQ(maps[1].arg[1], fake_phys(m) + 24);
  EXPECT_TRUE(fw.console.empty());
  // On success the caller owns the record.
  fw.bs.FreePool(m);
}

TEST_F(memory_test, SnapshotInstalledBeforeTheMapIsRead)
{
  uint32_t installed_before_read = 0;
  // Looks at the table list just before the second GetMemoryMap call, the real read. Installing
  // after that read could change the map and leave the saved key stale.
  fw.before_call = [&](fake_service s, uint32_t nth) {
    if (s == fake_service::GetMemoryMap && nth == 2)
      installed_before_read = fw.tables.size();
  };
  boot_memory_map *m = nullptr;
  ASSERT_EQ(fetch_memory_map(&m, true), EFI_SUCCESS);
  EXPECT_EQ(installed_before_read, 1u);
  EXPECT_EQ(fw.table(KESTU_BOOT_MEMORY_MAP_TABLE_GUID), m);
  // An installed record must outlive boot services, so it isn't taken from loader memory as in the
  // case without install.
  EXPECT_EQ(fw.pool[m].type, EfiACPIReclaimMemory);
}

TEST_F(memory_test, GuidBytesInMemoryOrder)
{
  const uint8_t expected[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};
  EXPECT_EQ(memcmp(&KESTU_BOOT_MEMORY_MAP_TABLE_GUID, expected, 16), 0);
}

struct snapshot_failure {
  const char *what;
  bool install;
  fake_service service;
  // Counted from 1 for each service: GetMemoryMap 1 is the probe, 2 the read.
  uint32_t nth;
  EFI_STATUS injected;
  // Differs from the injected status only for the probe. A probe without a buffer is meant to be
  // told that the buffer is too small, so even a success answer counts as a load error.
  EFI_STATUS expected;
};

// Every firmware call failing in turn: its status (the probe's: EFI_LOAD_ERROR),
// nothing left allocated, nothing left installed, the out pointer untouched.
const snapshot_failure SNAPSHOT_FAILURES[] = {
    {"probe answers success", false, fake_service::GetMemoryMap, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
    {"probe fails", true, fake_service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
    {"pool", false, fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    {"pool, installing", true, fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES},
    {"install", true, fake_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES},
    {"read", false, fake_service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {"read, installing", true, fake_service::GetMemoryMap, 2, EFI_INVALID_PARAMETER,
     EFI_INVALID_PARAMETER},
};

TEST_F(memory_test, EveryCallFailingInTurn)
{
  for (const snapshot_failure &c : SNAPSHOT_FAILURES) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each row restarts the call counts, so nth means the same in each, and
    // leaves no allocation from an earlier row.
    fake_firmware f;
    f.install();
    f.add_memory(EfiConventionalMemory, 0x40000000, 0x8000);
    f.fail_on(c.service, c.nth, c.injected);
    // A non-null marker, never dereferenced, shows up both a stray write and a reset to null.
    boot_memory_map *sentinel = (boot_memory_map *)0x1234;
    boot_memory_map *m = sentinel;
    EXPECT_EQ(fetch_memory_map(&m, c.install), c.expected);
    EXPECT_EQ(m, sentinel);
    EXPECT_TRUE(f.pool.empty());
    EXPECT_TRUE(f.tables.empty());
    EXPECT_TRUE(f.console.empty());
    // Makes the fixture's fake current again before f is destroyed at the end of the iteration.
    fw.install();
  }
}

TEST_F(memory_test, ReadFailureWithdrawsTheTable)
{
  fw.fail_on(fake_service::GetMemoryMap, 2, EFI_DEVICE_ERROR);
  boot_memory_map *m = nullptr;
  EXPECT_EQ(fetch_memory_map(&m, true), EFI_DEVICE_ERROR);
  auto installs = fw.calls_of(fake_service::InstallConfigurationTable);
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_NE(installs[0].arg[0], 0u);
  // Installing a null pointer under the same GUID is how UEFI removes a table. Without it the
  // entry would still point at the freed record.
  EXPECT_EQ(installs[1].arg[0], 0u);
  EXPECT_TRUE(installs[1].guid == KESTU_BOOT_MEMORY_MAP_TABLE_GUID);
  EXPECT_EQ(fw.count(fake_service::FreePool), 1u);
}

TEST_F(memory_test, GrowthUpToTheSlackFits)
{
  for (uint32_t grow : {32u, 33u}) {
    SCOPED_TRACE(grow);
    fake_firmware f;
    f.install();
    f.add_memory(EfiConventionalMemory, 0x40000000, 0x8000);
    // The map grows after the probe has sized the buffer. One descriptor plus 32 spare gives 33 *
    // 48 = 1584 bytes: 32 more fill it exactly, while 33 more need 1632 and fail.
    f.before_call = [&](fake_service s, uint32_t nth) {
      if (s == fake_service::GetMemoryMap && nth == 2)
        for (uint32_t i = 0; i < grow; i++)
          f.add_memory(EfiBootServicesData, 0x50000000 + i * 0x1000, 1);
    };
    boot_memory_map *m = nullptr;
    EFI_STATUS s = fetch_memory_map(&m, true);
    if (grow == 32) {
      ASSERT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(m->map_size, m->buffer_size);
      EXPECT_EQ(memory_map_count(m), 33u);
    } else {
      EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
      EXPECT_TRUE(f.pool.empty());
      EXPECT_TRUE(f.tables.empty());
    }
    fw.install();
  }
}

TEST_F(memory_test, ReadAgainIntoTheSameRecord)
{
  boot_memory_map *m = nullptr;
  ASSERT_EQ(fetch_memory_map(&m, false), EFI_SUCCESS);
  uint32_t buffer = m->buffer_size;
  fw.add_memory(EfiLoaderData, 0x60000000, 4);
  fw.map_key += 5;
  ASSERT_EQ(read_memory_map_into(m), EFI_SUCCESS);
  EXPECT_EQ(m->map_size, 4u * 48);
  EXPECT_EQ(m->map_key, fw.map_key);
  EXPECT_EQ(m->buffer_size, buffer);
  // The read offers the full capacity, not the size of the last map. Had it offered the earlier
  // 144 bytes, the four descriptors now present (192 bytes) would not fit.
  EXPECT_EQ(fw.calls_of(fake_service::GetMemoryMap).back().arg[0], buffer);
  fw.bs.FreePool(m);
}

TEST_F(memory_test, PagesForSize)
{
  struct {
    uint32_t size, pages;
  } cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {0x200000, 512}, {0xffffffff, 0x100000}};
  for (auto &c : cases)
    EXPECT_EQ(pages_for(c.size), c.pages) << c.size;
}

// The ceiling is the last byte of the highest page that lies wholly at or below the limit. For
// 0x1234, adding 1 gives 0x1235, rounding down gives 0x1000 and subtracting 1 gives 0xfff. A limit
// of 0x1fff already ends a page and stays.
TEST_F(memory_test, Ceilings)
{
  struct {
    uint32_t highest, ceiling;
  } cases[] = {{0xffffffff, 0xffffffff}, {0x1fff, 0x1fff}, {0x1234, 0xfff}, {0x3000, 0x2fff},
               {0x3fff, 0x3fff},         {0, 0xffffffff}};  // below the first page the sum wraps,
                                                            // modulo 2^32
  for (auto &c : cases) {
    EXPECT_EQ(page_ceiling(c.highest), c.ceiling) << std::hex << c.highest;
    uint32_t out = 0xdead;
    // The result is ignored, since the lowest ceilings may leave nothing to allocate; only the
    // recorded request matters.
    alloc_pages_below(1, &out, c.highest);
    auto call = fw.calls_of(fake_service::AllocatePages).back();
    EXPECT_EQ(call.arg[0], (uint64_t)AllocateMaxAddress);
    EXPECT_EQ(call.arg[1], (uint64_t)EfiLoaderData);
    EXPECT_EQ(call.arg[3], c.ceiling);
  }
}

TEST_F(memory_test, AllocBelowGivesPagesUnderTheCeiling)
{
  uint32_t highest = fw.arena_base() + 0x20000 + 0x123;
  uint32_t a = 0;
  ASSERT_EQ(alloc_pages_below(4097, &a, highest), EFI_SUCCESS);
  EXPECT_EQ(fw.calls_of(fake_service::AllocatePages).back().arg[2], 2u);
  EXPECT_EQ(a % 4096, 0u);
  // Two pages are taken for 4097 bytes, and the last byte of the second must not pass the ceiling.
  EXPECT_LE(a + 2 * 4096 - 1, page_ceiling(highest));
  memset(phys_to_ptr(a), 0, 4097);  // the pages are ours to write
  // Takes the byte size used for the allocation and derives the same count of 2 pages from it.
  free_pages_sized(4097, a);
  EXPECT_EQ(fw.allocated_pages(), 0u);
  auto fp = fw.calls_of(fake_service::FreePages).back();
  EXPECT_EQ(fp.arg[0], a);
  EXPECT_EQ(fp.arg[1], 2u);
  EXPECT_EQ(fp.status, EFI_SUCCESS);
}

TEST_F(memory_test, AllocBelowPassesFailuresAndKeepsTheOutAddress)
{
  uint32_t a = 0x5555;
  EXPECT_EQ(alloc_pages_below(0x1000, &a, 0x2fff), EFI_NOT_FOUND);  // nothing that low
  EXPECT_EQ(a, 0x5555u);
  // The failed attempt above was call 1 to AllocatePages, so the next one is call 2.
  fw.fail_on(fake_service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(alloc_pages_below(0x1000, &a, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(a, 0x5555u);
}

TEST_F(memory_test, FreeOfSizeZeroCallsNothing)
{
  free_pages_sized(0, 0x40000000);
  free_pages_sized(0, 0);
  EXPECT_TRUE(fw.calls.empty());
  free_pages_sized(1, 0x40000000);  // nothing there: the status is not looked at
  ASSERT_EQ(fw.count(fake_service::FreePages), 1u);
  EXPECT_EQ(fw.calls[0].arg[1], 1u);
}

TEST_F(memory_test, ConfigurationTableLookup)
{
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
  int a, b, c;
  fw.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &a);
  // Pushed straight into the list so that one GUID can appear twice; the lookup must return the
  // first match.
  fw.tables.push_back({EFI_DTB_TABLE_GUID, &b});
  fw.tables.push_back({EFI_DTB_TABLE_GUID, &c});  // a second entry, same GUID
  fw.sync_tables();
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &b);
  EXPECT_EQ(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID), &a);
  // All 16 bytes count.
  EFI_GUID near = EFI_DTB_TABLE_GUID;
  // Changes one bit of the last byte, so a comparison that stopped early would still find the
  // table.
  near.Data4[7] ^= 1;
  EXPECT_EQ(find_configuration_table(near), nullptr);
}

}  // namespace
