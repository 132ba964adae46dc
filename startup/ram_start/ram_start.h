// The RAM-start check: where RAM begins, from the device tree that the boot
// loader passed, for the start-up code's kernel destination.
//
// Runs before the image has fixed up its addresses and before its caches are
// on: position independent, no writable globals, only libfdt's read-only calls
// and lib/ routines, and it never writes to the tree.
#pragma once

#include <stdint.h>

// Rounding of the result: the kernel's RAM base is a 2 MiB boundary.
constexpr uint32_t RAM_START_ALIGN = 0x200000;

// The value of `count` (1 or 2) big-endian cells: two cells give the high word
// first, one cell the low word (0 cells give 0 and read nothing).
uint64_t cells_to_u64(const void *cells, uint32_t count);

// The first cell of the root's property `name` ("#address-cells",
// "#size-cells"), or 1 when the root or the property is missing or shorter
// than one cell.
uint32_t root_cell_count(const void *fdt, const char *name);

// The start of RAM that the boot data describes, rounded up to 2 MiB, or
// `provisional_start` when the boot data is no device tree or the tree offers
// no usable memory bank. Called from assembly (r0, r1 -> r0).
extern "C" uint32_t find_ram_start_in_device_tree(uint32_t provisional_start,
                                                  const void *boot_data);
