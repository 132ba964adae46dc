// Placement of the decompressed kernel on the UEFI road: the lowest free
// memory that fits, in memory-map order, so the same map always gives the
// same address.
#pragma once

#include <stdint.h>

#include "efi_stub/core/memory.h"
#include "platform/efi/efi.h"
#include "startup/image_layout.h"  // KERNEL_DEST_OFFSET: kernel_destination - kernel_base

constexpr uint32_t KERNEL_REQUEST_SIZE = 0x2200000;  // 34 MiB asked for
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;     // 2 MiB
constexpr uint32_t KERNEL_BASE_SLACK = 0x3000;       // rounding threshold
constexpr uint32_t KERNEL_RESERVE_OFFSET = 0x3000;   // kept region from kernel_base
constexpr uint32_t KERNEL_RESERVE_SIZE = 0x2000000;  // 32 MiB kept

// Where the kept region goes for an allocation that starts at `start`.
struct kernel_region_plan {
  uint32_t kernel_base;   // 2 MiB aligned
  uint32_t reserve_addr;  // kernel_base + 0x3000, start of the kept 32 MiB
  uint32_t head_pages;    // freed from `start` up to reserve_addr
  uint32_t tail_pages;    // freed from reserve_addr + 32 MiB to the end
  bool moved_up;          // kernel_base lies above start (logged)
};

// Pure: the layout reserve_kernel_region derives from its allocation.
kernel_region_plan plan_kernel_region(uint32_t start);

// Pure: the address at which a descriptor could hold `rounded_size` bytes
// aligned to `alignment` at or above `minimum`, or false when it cannot
// (not conventional memory, hot-pluggable, too small, or reaching beyond
// 4 GiB, which no 32-bit caller can use).
bool lowest_fit_candidate(const EFI_MEMORY_DESCRIPTOR *d, uint64_t rounded_size, uint32_t alignment,
                          uint32_t minimum, uint64_t *start);

// Pure: the walk over a map. From descriptor *index on, finds the next one
// that can hold the request, stores its candidate start, and moves *index
// past it; false when the map has no more.
bool next_lowest_fit(const boot_memory_map *m, uint32_t *index, uint64_t rounded_size,
                     uint32_t alignment, uint32_t minimum, uint64_t *start);

// EfiLoaderData pages for `size` bytes at the first descriptor, in map
// order, that fits; *address is written only on EFI_SUCCESS. EFI_NOT_FOUND
// when no descriptor fits or AllocatePages refuses every candidate.
EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t *address,
                               uint32_t minimum);

// Reserves the kernel's 32 MiB and gives out kernel_destination
// (image_addr); the image size is always 0 and the reserve size 32 MiB. The
// outputs are written only on EFI_SUCCESS.
EFI_STATUS reserve_kernel_region(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                                 uint32_t *reserve_size);
