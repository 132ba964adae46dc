#include <gtest/gtest.h>

#include "unpack/heap.h"

namespace {

// A fresh heap over a private arena for each test; the words start as the
// cleared data leaves them.
class heap_test : public ::testing::Test {
 protected:
  alignas(8) static inline uint8_t arena[0x10000 + 16];
  void SetUp() override
  {
    heap_base = reinterpret_cast<uintptr_t>(arena) + 3;  // not aligned on purpose
    heap_limit = heap_base + 0x10000;
    heap_next = 0;
    heap_live_count = 0;
  }
  static uintptr_t aligned_base() { return (heap_base + 7) & ~static_cast<uintptr_t>(7); }
};

TEST_F(heap_test, first_block_starts_at_base_aligned_up)
{
  void *a = heap_alloc(5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a), aligned_base());
  void *b = heap_alloc(5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b), aligned_base() + 8);
  EXPECT_EQ(heap_live_count, 2u);
}

TEST_F(heap_test, block_ending_at_limit_is_refused_one_lower_granted)
{
  const int32_t room = static_cast<int32_t>(heap_limit - aligned_base());
  EXPECT_EQ(heap_alloc(room), nullptr);
  EXPECT_EQ(heap_live_count, 0u);
  // The refused request moved the pointer: a later one starts behind it.
  EXPECT_EQ(heap_next, heap_limit);
  EXPECT_EQ(heap_alloc(1), nullptr);

  heap_next = 0;
  void *b = heap_alloc(room - 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b), aligned_base());
  EXPECT_EQ(heap_live_count, 1u);
}

TEST_F(heap_test, negative_size_changes_nothing)
{
  heap_alloc(16);
  const uintptr_t next = heap_next;
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_next, next);
  EXPECT_EQ(heap_live_count, 1u);
}

TEST_F(heap_test, size_near_the_top_of_the_address_space_is_refused)
{
  // block + size would wrap around; the wrapped sum lies below the limit.
  heap_base = ~static_cast<uintptr_t>(0) - 0x100 + 1;
  heap_limit = ~static_cast<uintptr_t>(0);
  heap_next = 0;
  EXPECT_EQ(heap_alloc(0x7FFFFFFF), nullptr);
  EXPECT_EQ(heap_live_count, 0u);
}

TEST_F(heap_test, release_rewinds_only_when_the_last_block_goes)
{
  void *a = heap_alloc(100);
  void *b = heap_alloc(100);
  const uintptr_t next = heap_next;
  heap_release(b);
  EXPECT_EQ(heap_next, next);
  EXPECT_EQ(heap_live_count, 1u);
  heap_release(a);
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(heap_alloc(1), reinterpret_cast<void *>(aligned_base()));
  // A release with nothing live leaves the count at 0.
  heap_release(nullptr);
  heap_release(nullptr);
  EXPECT_EQ(heap_live_count, 0u);
}

}  // namespace
