// Kernel placement: lowest fit over the memory map, then a 2 MiB-aligned
// kernel_base with the 32 MiB the kernel needs kept from 0x3000 above it.
#include "efi_stub/core/placement.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/owned.h"

kernel_region_plan plan_kernel_region(uint32_t start)
{
  kernel_region_plan p;
  uint32_t r = start & (KERNEL_BASE_ALIGN - 1);
  p.moved_up = r > KERNEL_BASE_SLACK;
  p.kernel_base = p.moved_up ? start - r + KERNEL_BASE_ALIGN : start - r;
  p.reserve_addr = p.kernel_base + KERNEL_RESERVE_OFFSET;
  p.head_pages = p.reserve_addr > start ? (p.reserve_addr - start) / EFI_PAGE_SIZE : 0;
  p.tail_pages =
      (start + KERNEL_REQUEST_SIZE - p.reserve_addr - KERNEL_RESERVE_SIZE) / EFI_PAGE_SIZE;
  return p;
}

bool lowest_fit_candidate(const EFI_MEMORY_DESCRIPTOR *d, uint64_t rounded_size, uint32_t alignment,
                          uint32_t minimum, uint64_t *start)
{
  if (d->Type != EfiConventionalMemory)
    return false;
  if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE)
    return false;
  if (d->NumberOfPages < rounded_size / EFI_PAGE_SIZE)
    return false;
  // Every caller works with 32-bit addresses: memory at or above 4 GiB is
  // passed over. Below it none of the sums here can wrap.
  if (d->PhysicalStart >= 0x100000000ull)
    return false;
  uint64_t s = d->PhysicalStart > minimum ? (uint64_t)d->PhysicalStart : minimum;
  s = ((s - 1) | (alignment - 1)) + 1;  // a start of 0 stays 0
  if (s + rounded_size > 0x100000000ull)
    return false;
  // Candidate end beyond the descriptor's end, counted in pages so that a
  // huge NumberOfPages cannot overflow.
  uint64_t need = s - d->PhysicalStart + rounded_size;
  if ((need + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE > d->NumberOfPages)
    return false;
  *start = s;
  return true;
}

bool next_lowest_fit(const boot_memory_map *m, uint32_t *index, uint64_t rounded_size,
                     uint32_t alignment, uint32_t minimum, uint64_t *start)
{
  // Descriptor i exists while (i + 1) x stride fits in the map size: the
  // count map size / stride, without a division (no divide instruction
  // before ARMv7VE, and no run-time library to provide one).
  while (m->descriptor_size && (uint64_t)(*index + 1) * m->descriptor_size <= m->map_size) {
    const EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(m, (*index)++);
    if (lowest_fit_candidate(d, rounded_size, alignment, minimum, start))
      return true;
  }
  return false;
}

EFI_STATUS allocate_lowest_fit(uint32_t size, uint32_t alignment, uint32_t *address,
                               uint32_t minimum)
{
  boot_memory_map *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, false);
  if (status != EFI_SUCCESS)
    return status;
  pool_block snapshot(map);
  const boot_memory_map *m = map;

  uint32_t pages = pages_for(size);
  uint64_t rounded_size = (uint64_t)pages * EFI_PAGE_SIZE;
  if (alignment < EFI_PAGE_SIZE)
    alignment = EFI_PAGE_SIZE;

  // A descriptor whose candidate the firmware refuses is not tried again at
  // another address; the walk goes on with the next one.
  status = EFI_NOT_FOUND;
  uint32_t i = 0;
  uint64_t start;
  while (next_lowest_fit(m, &i, rounded_size, alignment, minimum, &start)) {
    EFI_PHYSICAL_ADDRESS where = start;
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &where) ==
        EFI_SUCCESS) {
      *address = low_word(start);
      status = EFI_SUCCESS;
      break;
    }
  }
  return status;
}

EFI_STATUS reserve_kernel_region(uint32_t *image_addr, uint32_t *image_size, uint32_t *reserve_addr,
                                 uint32_t *reserve_size)
{
  uint32_t a = 0;
  EFI_STATUS status = allocate_lowest_fit(KERNEL_REQUEST_SIZE, EFI_PAGE_SIZE, &a, 0);
  if (status != EFI_SUCCESS)
    return log_error(status, "Unable to allocate memory for uncompressed kernel.\n");

  kernel_region_plan p = plan_kernel_region(a);
  if (p.moved_up)
    log_message(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                (unsigned long)a, (unsigned long)p.kernel_base);

  // Give back what lies outside the kept 32 MiB; it is in place either way.
  EFI_BOOT_SERVICES *bs = boot_services();
  if (p.head_pages)
    bs->FreePages(a, p.head_pages);
  bs->FreePages(p.reserve_addr + KERNEL_RESERVE_SIZE, p.tail_pages);

  *image_addr = p.kernel_base + KERNEL_DEST_OFFSET;
  *image_size = 0;
  *reserve_addr = p.reserve_addr;
  *reserve_size = KERNEL_RESERVE_SIZE;
  log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
              (unsigned long)*image_addr, (unsigned long)p.reserve_addr);
  return EFI_SUCCESS;
}
