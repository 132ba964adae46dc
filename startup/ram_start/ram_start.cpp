// The RAM-start check (see ram_start.h). Every value lives on the stack; the
// strings are reached relative to the code (the image build compiles this file
// position independent).
#include "startup/ram_start/ram_start.h"

#include <libfdt.h>
#include <string.h>

namespace {

constexpr uint32_t FDT_MAGIC_WORD = 0xd00dfeed;
constexpr uint32_t NO_CANDIDATE = 0xffffffff;

uint32_t be32(const void *p)
{
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// One entry of a memory description: `ac` address cells then `sc` size cells.
struct mem_entry {
  bool usable;    // false: size 0, or at or above 4 GiB
  uint32_t base;  // last address cell
  uint64_t end;   // base + size
};

mem_entry read_entry(const uint8_t *p, uint32_t ac, uint32_t sc)
{
  mem_entry e = {false, 0, 0};
  uint64_t size = cells_to_u64(p + 4 * ac, sc);
  if (size == 0)
    return e;
  if (ac == 2 && be32(p) != 0)
    return e;
  e.base = be32(p + 4 * (ac - 1));
  e.end = e.base + size;
  e.usable = true;
  return e;
}

// "device_type" equal to "memory" as a string that ends inside the value.
bool is_memory_node(const void *fdt, int node)
{
  int len = 0;
  const void *type = fdt_getprop(fdt, node, "device_type", &len);
  return type && len >= (int)sizeof "memory" && memcmp(type, "memory", sizeof "memory") == 0;
}

}  // namespace

uint64_t cells_to_u64(const void *cells, uint32_t count)
{
  const uint8_t *p = static_cast<const uint8_t *>(cells);
  if (count == 2)
    return (uint64_t)be32(p) << 32 | be32(p + 4);
  if (count == 0)
    return 0;  // no cells: nothing to read
  return be32(p);
}

uint32_t root_cell_count(const void *fdt, const char *name)
{
  int root = fdt_path_offset(fdt, "/");
  if (root < 0)
    return 1;
  int len = 0;
  const void *v = fdt_getprop(fdt, root, name, &len);
  if (!v || len < 4)
    return 1;
  return be32(v);
}

extern "C" uint32_t find_ram_start_in_device_tree(uint32_t provisional_start, const void *boot_data)
{
  const uint32_t p = provisional_start;
  if (!boot_data || be32(boot_data) != FDT_MAGIC_WORD)
    return p;

  uint32_t ac = root_cell_count(boot_data, "#address-cells");
  uint32_t sc = root_cell_count(boot_data, "#size-cells");
  // A count of 0 leaves entries without an address or a size: no entry can
  // name a bank, so none is read.
  if (ac > 2 || sc > 2 || ac == 0 || sc == 0)
    return p;
  const uint32_t entry_bytes = 4 * (ac + sc);

  bool have_range = false;
  uint32_t range_base = 0;
  uint64_t range_end = 0;
  int chosen = fdt_path_offset(boot_data, "/chosen");
  if (chosen >= 0) {
    int len = 0;
    const uint8_t *v = static_cast<const uint8_t *>(
        fdt_getprop(boot_data, chosen, "kestu,usable-memory-range", &len));
    if (v && len >= (int)entry_bytes) {
      uint64_t size = cells_to_u64(v + 4 * ac, sc);
      if (size == 0)
        return p;
      if (ac == 2 && be32(v) != 0)
        return p;
      range_base = be32(v + 4 * (ac - 1));
      range_end = range_base + size;
      have_range = true;
    }
  }

  int node = fdt_next_node(boot_data, -1, nullptr);
  if (node < 0)
    return p;
  uint32_t best = NO_CANDIDATE;
  for (; node >= 0; node = fdt_next_node(boot_data, node, nullptr)) {
    if (!is_memory_node(boot_data, node))
      continue;
    int len = 0;
    const uint8_t *v =
        static_cast<const uint8_t *>(fdt_getprop(boot_data, node, "kestu,usable-memory", &len));
    if (!v)  // only an absent "kestu,usable-memory" lets "reg" count
      v = static_cast<const uint8_t *>(fdt_getprop(boot_data, node, "reg", &len));
    if (!v || len < (int)entry_bytes)
      continue;
    // whole entries only: trailing bytes of a partial entry are ignored
    for (uint32_t off = 0; (uint32_t)len - off >= entry_bytes; off += entry_bytes) {
      mem_entry e = read_entry(v + off, ac, sc);
      if (!e.usable)
        continue;
      if (have_range) {
        uint32_t start = e.base > range_base ? e.base : range_base;
        uint64_t limit = e.end < range_end ? e.end : range_end;
        if (start < limit && start < best)
          best = start;
      } else {
        if (e.base <= p && p < e.end)
          return p;
        if (e.base < best)
          best = e.base;
      }
    }
  }
  if (best == NO_CANDIDATE)
    return p;
  // No 2 MiB boundary above the lowest bank lies below 4 GiB: keep the guess.
  if (best > 0u - RAM_START_ALIGN)
    return p;
  return ((best - 1) | (RAM_START_ALIGN - 1)) + 1;
}
