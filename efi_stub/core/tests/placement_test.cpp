// Kernel placement against the fake firmware: the worked placements with the
// firmware calls they make, the walk's fallbacks, and every call failing.
#include "efi_stub/core/placement.h"

#include "efi_stub/tests/firmware_test.h"

namespace {

// plan_kernel_region's arithmetic has its own host test; here the same placements are checked
// through the firmware calls and the fake's books.
constexpr uint32_t MiB = 0x100000;
constexpr uint32_t B = 0x40000000;

class placement_test : public firmware_test {
 protected:
  struct result {
    EFI_STATUS status;
    // Four different sentinels, so a test can tell an output left untouched from one that was
    // written, even one written as 0, which is what image_size gets on success.
    uint32_t image_addr = 0xaaaa, image_size = 0xbbbb, reserve_addr = 0xcccc, reserve_size = 0xdddd;
  };
  result reserve()
  {
    result r;
    r.status =
        reserve_kernel_region(&r.image_addr, &r.image_size, &r.reserve_addr, &r.reserve_size);
    return r;
  }
};

struct worked_case {
  // Start of the only free descriptor, and so the address the allocation must ask for.
  uint32_t a;
  uint32_t kernel_base;
  bool message;
  uint32_t head_pages;  // 0: no FreePages for the head
  uint32_t tail_pages;
};

// Row three traced: B + 0x4000 is above B + 0x3000, so the base moves up to B + 2 MiB and the kept
// region starts at B + 0x203000. The head is 0x1ff000 bytes, 511 pages, which leaves 512 - 511 = 1
// page for the tail.
const worked_case WORKED[] = {
    {B, B, false, 3, 509},
    {B + 0x3000, B, false, 0, 512},
    {B + 0x4000, B + 2 * MiB, true, 511, 1},
    {B + 2 * MiB - 0x1000, B + 2 * MiB, true, 4, 508},
};

TEST_F(placement_test, WorkedPlacements)
{
  for (const worked_case &c : WORKED) {
    SCOPED_TRACE(::testing::Message() << std::hex << "a = 0x" << c.a);
    // Each row gets its own firmware, so the call log, the books and the console start empty.
    fake_firmware f;
    f.install();
    f.add_memory(EfiLoaderCode, 0x1000, 0x100);
    // Seven pages more than the request: the allocation must still ask for exactly 0x2200 pages,
    // not for the whole descriptor.
    f.add_memory(EfiConventionalMemory, c.a, KERNEL_REQUEST_SIZE / 0x1000 + 7);
    result r = reserve();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.image_addr, c.kernel_base + 0x8000);
    EXPECT_EQ(r.image_size, 0u);
    EXPECT_EQ(r.reserve_addr, c.kernel_base + 0x3000);
    EXPECT_EQ(r.reserve_size, 0x2000000u);

    auto alloc = f.calls_of(fake_service::AllocatePages);
    ASSERT_EQ(alloc.size(), 1u);
    EXPECT_EQ(alloc[0].arg[0], (uint64_t)AllocateAddress);
    EXPECT_EQ(alloc[0].arg[1], (uint64_t)EfiLoaderData);
    EXPECT_EQ(alloc[0].arg[2], 0x2200u);
    EXPECT_EQ(alloc[0].arg[3], c.a);

    auto frees = f.calls_of(fake_service::FreePages);
    size_t i = 0;
    // The head is freed before the tail. Without a head the tail's call is the first one, so i
    // stays 0 and the count below also proves that no empty head was freed.
    if (c.head_pages) {
      ASSERT_GE(frees.size(), 1u);
      EXPECT_EQ(frees[0].arg[0], c.a);
      EXPECT_EQ(frees[0].arg[1], c.head_pages);
      i = 1;
    }
    ASSERT_EQ(frees.size(), i + 1);
    EXPECT_EQ(frees[i].arg[0], r.reserve_addr + 0x2000000u);
    EXPECT_EQ(frees[i].arg[1], c.tail_pages);

    // Exactly the kept 32 MiB stays allocated, as EfiLoaderData; the map
    // record is given back.
    ASSERT_EQ(f.pages.size(), 1u);
    EXPECT_EQ(f.pages.begin()->first, r.reserve_addr);
    EXPECT_EQ(f.pages.begin()->second.pages, 0x2000u);
    EXPECT_EQ(f.pages.begin()->second.type, EfiLoaderData);
    EXPECT_TRUE(f.pool.empty());

    char moved[128];
    snprintf(moved, sizeof moved, "Free memory starts at 0x%x, setting kernel_base to 0x%x\n", c.a,
             c.kernel_base);
    // A row that keeps its base must print nothing at all.
    EXPECT_EQ(f.console_text(), c.message ? logged(moved) : "");
    // f ends with this iteration, so the fixture's firmware is put back first.
    fw.install();
  }
}

TEST_F(placement_test, DebugLineAtLevelTen)
{
  log_level = 10;
  fw.add_memory(EfiConventionalMemory, B, 0x3000);
  ASSERT_EQ(reserve().status, EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(),
            logged("DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\n"));
}

// No descriptor is added, so the walk ends without a candidate and no output is written.
TEST_F(placement_test, EmptyMap)
{
  result r = reserve();
  EXPECT_EQ(r.status, EFI_NOT_FOUND);
  EXPECT_EQ(r.image_addr, 0xaaaau);
  EXPECT_EQ(r.reserve_size, 0xddddu);
  EXPECT_EQ(fw.console_text(),
            logged("ERROR: Unable to allocate memory for uncompressed kernel.\n"));
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(placement_test, HotPluggableAndFragmentedMap)
{
  // 256 MiB would be ample; only the attribute rules this descriptor out.
  fw.add_memory(EfiConventionalMemory, 0x10000000, 0x10000, EFI_MEMORY_HOT_PLUGGABLE);
  // The three descriptors from 0x20000000 adjoin and hold 0x23ff pages together, but the middle
  // one is not free and neither free one is large enough alone.
  fw.add_memory(EfiConventionalMemory, 0x20000000, 0x100);
  fw.add_memory(EfiBootServicesData, 0x20100000, 0x100);
  fw.add_memory(EfiConventionalMemory, 0x20200000, 0x21ff);  // one page short
  fw.add_memory(EfiConventionalMemory, 0x30001000, 0x2200);
  result r = reserve();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(fw.calls_of(fake_service::AllocatePages)[0].arg[3], 0x30001000u);
  EXPECT_EQ(r.reserve_addr, 0x30003000u);
  EXPECT_EQ(r.image_addr, 0x30008000u);
}

TEST_F(placement_test, RefusedCandidateIsPassedOver)
{
  // Twice the request, so a second attempt inside this descriptor would have room; the two
  // recorded calls show that the walk goes on to the next descriptor instead.
  fw.add_memory(EfiConventionalMemory, 0x20000000, 0x4400);
  fw.add_memory(EfiConventionalMemory, 0x30000000, 0x2200);
  fw.fail_on(fake_service::AllocatePages, 1, EFI_NOT_FOUND);
  result r = reserve();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  auto alloc = fw.calls_of(fake_service::AllocatePages);
  ASSERT_EQ(alloc.size(), 2u);  // the first descriptor is not tried at another address
  EXPECT_EQ(alloc[0].arg[3], 0x20000000u);
  EXPECT_EQ(alloc[1].arg[3], 0x30000000u);
  EXPECT_EQ(r.reserve_addr, 0x30003000u);
}

TEST_F(placement_test, AllocationAlreadyTakenIsPassedOver)
{
  // The fake refuses an address range that is in use, as firmware does.
  fw.add_memory(EfiConventionalMemory, 0x20000000, 0x2200);
  fw.add_memory(EfiConventionalMemory, 0x30000000, 0x2200);
  // Entered in the books directly, so the map still shows the range as free and only the
  // allocation call finds the page taken.
  fw.pages[0x20100000] = {1, EfiBootServicesData};
  result r = reserve();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.reserve_addr, 0x30003000u);
}

TEST_F(placement_test, LowestFitMinimumAndAlignment)
{
  fw.add_memory(EfiConventionalMemory, 0x20000000, 0x1000);
  uint32_t a = 0x77;
  // The minimum 0x20000801 rounds up to the page at 0x20001000, and 0x1800 bytes take two pages.
  ASSERT_EQ(allocate_lowest_fit(0x1800, 0, &a, 0x20000801), EFI_SUCCESS);  // alignment 0 is 4096
  EXPECT_EQ(a, 0x20001000u);
  EXPECT_EQ(fw.calls_of(fake_service::AllocatePages)[0].arg[2], 2u);
  // With 1 MiB alignment a minimum one byte past 0x20000000 moves the candidate to 0x20100000,
  // clear of the two pages still held from above.
  ASSERT_EQ(allocate_lowest_fit(0x1000, 0x100000, &a, 0x20000001), EFI_SUCCESS);
  EXPECT_EQ(a, 0x20100000u);
}

struct placement_failure {
  const char *what;
  fake_service service;
  // Which call of the service fails, counted from 1; 0 fails every one.
  uint32_t nth;
  EFI_STATUS injected;
  EFI_STATUS expected;
};

// The map is fetched in two calls, a probe and then the read into a pool block. A failed probe
// comes back as EFI_LOAD_ERROR, while pool and read errors pass through unchanged. When every
// candidate is refused the result is EFI_NOT_FOUND, not the status of the last refusal.
const placement_failure FAILURES[] = {
    {"map probe", fake_service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
    {"map pool", fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    {"map read", fake_service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {"every candidate refused", fake_service::AllocatePages, 0, EFI_OUT_OF_RESOURCES,
     EFI_NOT_FOUND},
};

TEST_F(placement_test, EveryCallFailingInTurn)
{
  for (const placement_failure &c : FAILURES) {
    SCOPED_TRACE(c.what);
    fake_firmware f;
    f.install();
    // Two candidates, so the last row has to walk past one refusal and reach the end of the map.
    f.add_memory(EfiConventionalMemory, 0x20000000, 0x2200);
    f.add_memory(EfiConventionalMemory, 0x30000000, 0x2200);
    f.fail_on(c.service, c.nth, c.injected);
    result r = reserve();
    EXPECT_EQ(r.status, c.expected);
    EXPECT_EQ(r.image_addr, 0xaaaau);
    EXPECT_EQ(r.image_size, 0xbbbbu);
    EXPECT_EQ(r.reserve_addr, 0xccccu);
    EXPECT_EQ(r.reserve_size, 0xddddu);
    EXPECT_EQ(f.console_text(),
              logged("ERROR: Unable to allocate memory for uncompressed kernel.\n"));
    // Matters most for the failed read: the block for the map is already allocated by then and
    // must still be freed.
    EXPECT_TRUE(f.pool.empty());
    EXPECT_TRUE(f.pages.empty());
    fw.install();
  }
}

TEST_F(placement_test, FailingFreesAreIgnored)
{
  fw.add_memory(EfiConventionalMemory, B, 0x2200);
  // Both the head's and the tail's free fail. The first failure must not skip the second call, and
  // the region is still reported as reserved.
  fw.fail_on(fake_service::FreePages, 0, EFI_DEVICE_ERROR);
  result r = reserve();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.reserve_addr, B + 0x3000);
  EXPECT_EQ(fw.count(fake_service::FreePages), 2u);
}

TEST_F(placement_test, SameMapSameAddress)
{
  fw.add_memory(EfiConventionalMemory, 0x20001000, 0x3000);
  result a = reserve();
  // A second firmware with the same map, because fw still holds the region from the first run and
  // would refuse the same address.
  fake_firmware f;
  f.install();
  f.add_memory(EfiConventionalMemory, 0x20001000, 0x3000);
  result b = reserve();
  EXPECT_EQ(a.image_addr, b.image_addr);
  EXPECT_EQ(a.reserve_addr, b.reserve_addr);
  fw.install();
}

}  // namespace
