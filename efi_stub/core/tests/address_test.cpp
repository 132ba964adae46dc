// The conversions between firmware addresses and pointers, in the 64-bit
// and in the 32-bit host build: an address that does not fit a pointer of
// the build is refused, never truncated.
#include "efi_stub/core/firmware.h"

#include <gtest/gtest.h>

namespace {

constexpr bool narrow_pointers = sizeof(void *) == 4;

TEST(PhysToPtr, AddressesThatFitBecomeThePointer)
{
  const uint64_t fitting[] = {0x1000, 0x40010000, 0x7fffffff, 0xfffff000, 0xffffffff};
  for (uint64_t address : fitting) {
    void *p = phys_to_ptr(address);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), address) << std::hex << address;
    EXPECT_EQ(ptr_to_phys(p), address) << std::hex << address;
  }
  EXPECT_EQ(phys_to_ptr(0), nullptr);
}

TEST(PhysToPtr, AddressesAbove4GiBFitOnlyWidePointers)
{
  struct row {
    uint64_t address;
  };
  const row rows[] = {{0x100000000ull}, {0x100001000ull}, {0x8000000040000000ull}, {UINT64_MAX}};
  for (const row &r : rows) {
    void *p = phys_to_ptr(r.address);
    if (narrow_pointers)
      EXPECT_EQ(p, nullptr) << std::hex << r.address;  // the low word would be a wrong address
    else
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p), r.address) << std::hex << r.address;
  }
}

TEST(PhysToPtr, TakesTheFirmwaresAddressField)
{
  // A memory descriptor's start goes in as it is, with its upper word.
  EFI_MEMORY_DESCRIPTOR d = {};
  d.PhysicalStart = 0x140000000ull;
  EXPECT_EQ(phys_to_ptr(d.PhysicalStart) == nullptr, narrow_pointers);
  d.PhysicalStart = 0x40000000;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(phys_to_ptr(d.PhysicalStart)), 0x40000000u);
}

}  // namespace
