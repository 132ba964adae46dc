// Kernel placement as computation: the region laid out from an allocation's
// start, and the lowest-fit walk over a memory map. Runs in every host build.
#include "efi_stub/core/placement.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

constexpr uint32_t MiB = 0x100000;
constexpr uint32_t B = 0x40000000;  // some 2 MiB boundary

struct plan_case {
  uint32_t start;
  uint32_t kernel_base;
  bool moved_up;
  uint32_t head_pages;
  uint32_t tail_pages;
};

// The worked placements: a start at or just above a 2 MiB boundary.
const plan_case PLAN_CASES[] = {
    {B, B, false, 3, 509},
    {B + 0x1000, B, false, 2, 510},
    {B + 0x3000, B, false, 0, 512},
    {B + 0x4000, B + 2 * MiB, true, 511, 1},
    {B + 2 * MiB - 0x1000, B + 2 * MiB, true, 4, 508},
    {0, 0, false, 3, 509},
};

TEST(KernelRegionPlan, WorkedPlacements)
{
  for (const plan_case &c : PLAN_CASES) {
    SCOPED_TRACE(::testing::Message() << std::hex << "start 0x" << c.start);
    kernel_region_plan p = plan_kernel_region(c.start);
    EXPECT_EQ(p.kernel_base, c.kernel_base);
    EXPECT_EQ(p.reserve_addr, c.kernel_base + 0x3000);
    EXPECT_EQ(p.moved_up, c.moved_up);
    EXPECT_EQ(p.head_pages, c.head_pages);
    EXPECT_EQ(p.tail_pages, c.tail_pages);
    // Head and tail add up to 2 MiB; the kept 32 MiB lies inside the 34.
    EXPECT_EQ(p.head_pages + p.tail_pages, 512u);
    EXPECT_GE(p.reserve_addr, c.start);
    EXPECT_LE((uint64_t)p.reserve_addr + KERNEL_RESERVE_SIZE,
              (uint64_t)c.start + KERNEL_REQUEST_SIZE);
  }
}

TEST(KernelRegionPlan, EveryPageOfOneFrame)
{
  // Whatever the start's page inside its 2 MiB frame, the kept region stays
  // inside the allocation and kernel_destination lies 0x5000 into it.
  for (uint32_t off = 0; off < 2 * MiB; off += 0x1000) {
    kernel_region_plan p = plan_kernel_region(B + off);
    ASSERT_EQ(p.kernel_base % (2 * MiB), 0u);
    ASSERT_EQ(p.moved_up, off > 0x3000);
    ASSERT_EQ(p.head_pages * 0x1000 + (B + off), p.reserve_addr);
    ASSERT_EQ(p.head_pages + p.tail_pages, 512u);
  }
}

// A map record with descriptors at a stride larger than the record, as the
// firmware may give it.
class map_builder {
 public:
  explicit map_builder(uint32_t stride = 48) : stride_(stride) {}
  map_builder &add(uint32_t type, uint64_t start, uint64_t pages, uint64_t attr = 0)
  {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attr;
    descs_.push_back(d);
    return *this;
  }
  const boot_memory_map *build()
  {
    bytes_.assign(sizeof(boot_memory_map) + descs_.size() * stride_ + 8, 0x5a);
    boot_memory_map *m = (boot_memory_map *)aligned();
    m->map_size = descs_.size() * stride_;
    m->descriptor_size = stride_;
    m->descriptor_version = 1;
    m->buffer_size = m->map_size;
    for (size_t i = 0; i < descs_.size(); i++)
      memcpy((uint8_t *)m->map + i * stride_, &descs_[i], sizeof descs_[i]);
    return m;
  }

 private:
  uint8_t *aligned()
  {
    uintptr_t p = (uintptr_t)bytes_.data();
    return (uint8_t *)((p + 7) & ~(uintptr_t)7);
  }
  uint32_t stride_;
  std::vector<EFI_MEMORY_DESCRIPTOR> descs_;
  std::vector<uint8_t> bytes_;
};

std::vector<uint64_t> candidates(const boot_memory_map *m, uint64_t size, uint32_t align,
                                 uint32_t minimum)
{
  std::vector<uint64_t> out;
  uint32_t i = 0;
  uint64_t s;
  while (next_lowest_fit(m, &i, size, align, minimum, &s))
    out.push_back(s);
  return out;
}

constexpr uint64_t REQ = KERNEL_REQUEST_SIZE;
constexpr uint64_t REQ_PAGES = REQ / 0x1000;

TEST(LowestFitWalk, EmptyMapHasNoCandidate)
{
  map_builder b;
  EXPECT_TRUE(candidates(b.build(), REQ, 0x1000, 0).empty());
}

TEST(LowestFitWalk, MapOrderHotPluggableAndFragments)
{
  map_builder b;
  b.add(EfiConventionalMemory, 0x80000000, REQ_PAGES * 4,
        EFI_MEMORY_HOT_PLUGGABLE)                             // lowest, big, hot-pluggable
      .add(EfiBootServicesData, 0x40000000, REQ_PAGES * 2)    // not free
      .add(EfiConventionalMemory, 0x41000000, REQ_PAGES - 1)  // one page short
      .add(EfiConventionalMemory, 0x44000000, 0x10)           // fragment
      .add(EfiConventionalMemory, 0x48000000, REQ_PAGES, EFI_MEMORY_WB)  // exactly fits
      .add(EfiConventionalMemory, 0x30000000, REQ_PAGES * 2);            // lower, but later
  EXPECT_EQ(candidates(b.build(), REQ, 0x1000, 0), (std::vector<uint64_t>{0x48000000, 0x30000000}));
}

TEST(LowestFitWalk, MinimumAndAlignment)
{
  map_builder b;
  b.add(EfiConventionalMemory, 0x40000000, 0x10000)    // 256 MiB
      .add(EfiConventionalMemory, 0x00001000, 0x100);  // 1 MiB from page 1
  const boot_memory_map *m = b.build();
  // Minimum above the start: the candidate starts at the minimum, rounded up.
  EXPECT_EQ(candidates(m, 0x1000, 0x200000, 0x40000001), (std::vector<uint64_t>{0x40200000}));
  // The low descriptor lies wholly below the minimum: passed over.
  EXPECT_EQ(candidates(m, 0x1000, 0x1000, 0x40000001), (std::vector<uint64_t>{0x40001000}));
  // Alignment moves the candidate past the descriptor's end: passed over.
  EXPECT_EQ(candidates(m, 0x80000, 0x100000, 0), (std::vector<uint64_t>{0x40000000}));
  EXPECT_EQ(candidates(m, 0x80000, 0x1000, 0), (std::vector<uint64_t>{0x40000000, 0x1000}));
}

TEST(LowestFitWalk, StartZeroStaysZero)
{
  map_builder b;
  b.add(EfiConventionalMemory, 0, REQ_PAGES);
  EXPECT_EQ(candidates(b.build(), REQ, 0x200000, 0), (std::vector<uint64_t>{0}));
}

TEST(LowestFitWalk, NothingAtOrBeyondFourGiB)
{
  map_builder b;
  b.add(EfiConventionalMemory, 0x100000000ull, REQ_PAGES * 8)          // above 4 GiB
      .add(EfiConventionalMemory, 0xff000000, REQ_PAGES * 8)           // fits, but crosses 4 GiB
      .add(EfiConventionalMemory, 0xfdc00000, REQ_PAGES)               // ends exactly at 4 GiB
      .add(EfiConventionalMemory, 0xfffffffffffff000ull, ~0ull >> 12)  // absurd size at the top
      .add(EfiConventionalMemory, 0x1000, ~0ull >> 12);                // absurd size, low start
  EXPECT_EQ(candidates(b.build(), REQ, 0x1000, 0), (std::vector<uint64_t>{0xfdc00000, 0x1000}));
}

TEST(LowestFitWalk, StrideLargerThanDescriptor)
{
  for (uint32_t stride : {40u, 48u, 64u}) {
    map_builder b(stride);
    b.add(EfiLoaderCode, 0x1000, 0x10).add(EfiConventionalMemory, 0x60000000, REQ_PAGES);
    EXPECT_EQ(candidates(b.build(), REQ, 0x1000, 0), (std::vector<uint64_t>{0x60000000}))
        << "stride " << stride;
  }
}

}  // namespace
