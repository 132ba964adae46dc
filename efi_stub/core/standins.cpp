// TEMPORARY: stand-ins for steps other branches are building; removed once
// the real ones are on main.
#include "efi_stub/core/standins.h"

#include "efi_stub/core/log.h"
#include "efi_stub/core/providers.h"

#if defined(KESTU_IMAGE)
#include <libfdt.h>

#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"

// Builds a small device tree holding the command line, the system table address and the memory
// map's place and layout, then leaves boot services and jumps to the kernel with the tree. The map
// is fetched last, because its key must still be current when ExitBootServices checks it. Builds
// without KESTU_IMAGE only log the failure and return EFI_LOAD_ERROR.
extern "C" [[noreturn]] void continue_boot_from_uefi(uint32_t, uint32_t, uint32_t);

namespace {
// Device tree values are big-endian, hence the conversion. Setting an existing property replaces
// it, so a second attempt leaves no duplicates.
void set_u64(void *fdt, int node, const char *name, uint64_t v) {
  fdt64_t be = cpu_to_fdt64(v);
  fdt_setprop(fdt, node, name, &be, sizeof be);
}
void set_u32(void *fdt, int node, const char *name, uint32_t v) {
  fdt32_t be = cpu_to_fdt32(v);
  fdt_setprop(fdt, node, name, &be, sizeof be);
}
}  // namespace

EFI_STATUS build_device_tree_and_exit(EFI_HANDLE handle, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t kdest,
                                      const char *command_line) {
  uint32_t address = 0;
  if (alloc_pages_below(0x200000, &address, 0xffffffffu) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  void *fdt = phys_to_ptr(address);
  fdt_create_empty_tree(fdt, 0x200000);
  fdt_setprop_u32(fdt, 0, "#address-cells", 2);
  fdt_setprop_u32(fdt, 0, "#size-cells", 2);
  int chosen = fdt_add_subnode(fdt, 0, "chosen");
  if (command_line[0]) fdt_setprop_string(fdt, chosen, "bootargs", command_line);
  set_u64(fdt, chosen, "kestu,uefi-system-table", ptr_to_phys(system_table));
  boot_memory_map *map = nullptr;
  // Allocating the tree's pages after this point would change the map and make its key stale.
  if (fetch_memory_map(&map, true) != EFI_SUCCESS) return EFI_LOAD_ERROR;
  for (int attempt = 0; attempt < 2; ++attempt) {
    set_u64(fdt, chosen, "kestu,uefi-mmap-start", ptr_to_phys(map->map));
    set_u32(fdt, chosen, "kestu,uefi-mmap-size", map->map_size);
    set_u32(fdt, chosen, "kestu,uefi-mmap-desc-size", map->descriptor_size);
    set_u32(fdt, chosen, "kestu,uefi-mmap-desc-ver", map->descriptor_version);
    if (boot_services()->ExitBootServices(handle, map->map_key) == EFI_SUCCESS) {
      record_cpu_state_at_handover();
      // Does not return. The size passed is the whole 0x200000 the tree was created with, not the
      // bytes in use.
      continue_boot_from_uefi(kdest, address, fdt_totalsize(fdt));
    }
    // Reuses the same record, since a new allocation would change the map again; the next pass
    // rewrites the properties from it.
    read_memory_map_into(map);
  }
  log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}
#else
EFI_STATUS build_device_tree_and_exit(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t,
                                      const char *) {
  log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}
#endif
