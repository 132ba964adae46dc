// Firmware memory: snapshots of the memory map, page allocations below a
// ceiling, and configuration-table lookup.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/efi/efi.h"

// A snapshot of the UEFI memory map in one pool block. Installed under
// KESTU_BOOT_MEMORY_MAP_TABLE_GUID it is the kernel's final map, so its
// layout is fixed.
struct boot_memory_map {
  uint32_t map_size;            // bytes of descriptors GetMemoryMap wrote
  uint32_t descriptor_size;     // the firmware's stride between descriptors
  uint32_t descriptor_version;  //
  uint32_t map_key;             // for ExitBootServices
  uint32_t buffer_size;         // bytes available for descriptors at `map`
  uint32_t reserved;            // not written
  EFI_MEMORY_DESCRIPTOR map[];  // one every descriptor_size bytes
};
EFI_LAYOUT(offsetof(boot_memory_map, map_size) == 0);
EFI_LAYOUT(offsetof(boot_memory_map, descriptor_size) == 4);
EFI_LAYOUT(offsetof(boot_memory_map, descriptor_version) == 8);
EFI_LAYOUT(offsetof(boot_memory_map, map_key) == 12);
EFI_LAYOUT(offsetof(boot_memory_map, buffer_size) == 16);
EFI_LAYOUT(offsetof(boot_memory_map, reserved) == 20);
EFI_LAYOUT(offsetof(boot_memory_map, map) == 24);
EFI_LAYOUT(sizeof(boot_memory_map) == 24);

// Room for descriptors that appear between the size probe and the read.
constexpr uint32_t MEMORY_MAP_SLACK_DESCRIPTORS = 32;

// Descriptor i of a map, by the firmware's stride.
static inline EFI_MEMORY_DESCRIPTOR *memory_map_entry(boot_memory_map *m, uint32_t i)
{
  return (EFI_MEMORY_DESCRIPTOR *)((uint8_t *)m->map + i * m->descriptor_size);
}
static inline const EFI_MEMORY_DESCRIPTOR *memory_map_entry(const boot_memory_map *m, uint32_t i)
{
  return (const EFI_MEMORY_DESCRIPTOR *)((const uint8_t *)m->map + i * m->descriptor_size);
}
// (Divides: image code walks by offset instead, see next_lowest_fit.)
static inline uint32_t memory_map_count(const boot_memory_map *m)
{
  return m->descriptor_size ? m->map_size / m->descriptor_size : 0;
}

// Takes a snapshot of the memory map into a new record; with `install` the
// record is EfiACPIReclaimMemory pool installed as the kernel's table (before
// the map is read into it), else EfiLoaderData pool that the caller frees
// with FreePool. On failure nothing is allocated or installed and *out is
// untouched; a probe that does not answer EFI_BUFFER_TOO_SMALL gives
// EFI_LOAD_ERROR.
EFI_STATUS fetch_memory_map(boot_memory_map **out, bool install);

// Reads the map again into a record's whole buffer (map size reset to the
// buffer size), filling its map size, key, descriptor size and version.
EFI_STATUS read_memory_map_into(boot_memory_map *m);

// EfiLoaderData pages for `size` bytes, anywhere with their last byte at or
// below `highest` (inclusive). *address is written only on EFI_SUCCESS.
EFI_STATUS alloc_pages_below(uint32_t size, uint32_t *address, uint32_t highest);

// Frees what alloc_pages_below gave for the same size; size 0 does nothing.
void free_pages_sized(uint32_t size, uint32_t address);

// The table the firmware has installed under `guid` (the first match), or
// null.
void *find_configuration_table(EFI_GUID guid);

// Page arithmetic shared by the allocation routines.
static inline uint32_t pages_for(uint32_t size)
{
  return (uint32_t)(((uint64_t)size + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT);
}
// The last byte of the highest whole page at or below `highest`, mod 2^32.
static inline uint32_t page_ceiling(uint32_t highest)
{
  return ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
}
