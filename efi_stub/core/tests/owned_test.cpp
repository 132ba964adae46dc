// The owners of firmware allocations against the fake firmware: every early
// return frees, release() hands the allocation over untouched, a move
// passes ownership so that exactly one owner frees.
#include "efi_stub/core/owned.h"

#include <utility>

#include "efi_stub/tests/firmware_test.h"

namespace {

class owned_test : public firmware_test {};

// Allocates a pool block and a page range, then leaves at `step`: 0 before
// anything is handed on, 1 after the pool block was handed on, 2 after both.
EFI_STATUS allocate_and_leave(int step, void **block_out, uint32_t *pages_out, uint32_t highest)
{
  pool_block block;
  EFI_STATUS status = block.allocate(EfiLoaderData, 64);
  if (status != EFI_SUCCESS)
    return status;
  page_range pages;
  status = pages.allocate_below(0x3000, highest);
  if (status != EFI_SUCCESS)
    return status;
  if (step == 0)
    return EFI_ABORTED;
  *block_out = block.release();
  if (step == 1)
    return EFI_ABORTED;
  *pages_out = pages.release();
  return EFI_SUCCESS;
}

TEST_F(owned_test, EveryEarlyReturnFreesWhatIsStillOwned)
{
  const uint32_t highest = 0xffffffff;
  struct row {
    const char *what;
    fake_service fail;  // Count: nothing fails
    int step;
    EFI_STATUS status;
    size_t pool_left;     // blocks still allocated afterwards
    uint64_t pages_left;  // pages still allocated afterwards
  };
  const row rows[] = {
      {"pool refused", fake_service::AllocatePool, 0, EFI_OUT_OF_RESOURCES, 0, 0},
      {"pages refused", fake_service::AllocatePages, 0, EFI_OUT_OF_RESOURCES, 0, 0},
      {"leave with both", fake_service::Count, 0, EFI_ABORTED, 0, 0},
      {"leave after the block", fake_service::Count, 1, EFI_ABORTED, 1, 0},
      {"both handed on", fake_service::Count, 2, EFI_SUCCESS, 1, 3},
  };
  for (const row &r : rows) {
    fake_firmware f;
    f.install();
    if (r.fail != fake_service::Count)
      f.fail_on(r.fail, 0, EFI_OUT_OF_RESOURCES);
    void *block = nullptr;
    uint32_t pages = 0;
    EXPECT_EQ(allocate_and_leave(r.step, &block, &pages, highest), r.status) << r.what;
    EXPECT_EQ(f.pool.size(), r.pool_left) << r.what;
    EXPECT_EQ(f.allocated_pages(), r.pages_left) << r.what;
    // Handed on: still allocated, whole, and the caller's to free.
    if (r.pool_left)
      EXPECT_EQ(f.pool.count(block), 1u) << r.what;
    if (r.pages_left)
      EXPECT_EQ(f.pages.count(pages), 1u) << r.what;
    // Every free the owners made was of something allocated.
    for (const fake_call &c : f.calls)
      if (c.service == fake_service::FreePool || c.service == fake_service::FreePages)
        EXPECT_EQ(c.status, EFI_SUCCESS) << r.what;
  }
  fw.install();
}

TEST_F(owned_test, PoolBlockMoveAndReset)
{
  pool_block a;
  EXPECT_FALSE(a);
  ASSERT_EQ(a.allocate(EfiACPIReclaimMemory, 16), EFI_SUCCESS);
  void *first = a.get();
  EXPECT_EQ(fw.pool[first].type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.pool[first].size, 16u);

  pool_block b(std::move(a));  // ownership moves: a frees nothing
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);
  {
    pool_block c;
    ASSERT_EQ(c.allocate(EfiLoaderData, 8), EFI_SUCCESS);
    void *second = c.get();
    c = std::move(b);  // c's own block is freed, b's taken over
    EXPECT_EQ(fw.pool.count(second), 0u);
    EXPECT_EQ(c.get(), first);
    EXPECT_FALSE(b);
    EXPECT_EQ(fw.count(fake_service::FreePool), 1u);
  }
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.count(fake_service::FreePool), 2u);

  // reset() frees at once; an empty owner calls nothing when it ends.
  pool_block d;
  ASSERT_EQ(d.allocate(EfiLoaderData, 4), EFI_SUCCESS);
  d.reset();
  EXPECT_FALSE(d);
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_EQ(fw.count(fake_service::FreePool), 3u);
}

TEST_F(owned_test, PoolBlockTakesOverAFirmwareBlock)
{
  void *raw = nullptr;
  ASSERT_EQ(boot_services()->AllocatePool(EfiLoaderData, 32, &raw), EFI_SUCCESS);
  {
    pool_block owner(raw);
    EXPECT_EQ(owner.get<uint8_t>(), static_cast<uint8_t *>(raw));
  }
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(owned_test, PageRangeMoveAndRefusal)
{
  uint32_t highest = fw.arena_base() + fw.arena_bytes() - 1;
  {
    page_range a;
    EXPECT_FALSE(a);
    ASSERT_EQ(a.allocate_below(4097, highest), EFI_SUCCESS);
    EXPECT_EQ(a.size(), 4097u);
    EXPECT_EQ(fw.allocated_pages(), 2u);
    uint32_t address = a.address();
    page_range b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.address(), address);
    EXPECT_EQ(fw.count(fake_service::FreePages), 0u);
  }
  // Only the owner that ended holding the pages freed them, all of them.
  EXPECT_EQ(fw.allocated_pages(), 0u);
  ASSERT_EQ(fw.count(fake_service::FreePages), 1u);
  EXPECT_EQ(fw.calls_of(fake_service::FreePages)[0].arg[1], 2u);

  // A refused allocation leaves the owner empty: nothing to free.
  {
    page_range c;
    EXPECT_EQ(c.allocate_below(0x1000, 0x2fff), EFI_NOT_FOUND);
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(fw.count(fake_service::FreePages), 1u);
}

}  // namespace
