// The PE/COFF entry point and the boot sequence. The entry keeps the system
// table, gets the loaded image, reserves the memory the unpacking will use
// above the image, reads the command line and reserves the kernel region;
// the sequence gathers what the kernel needs and ends in the device-tree and
// exit step, which hands over to the start-up code for good.
#include "efi_stub/core/entry.h"

#include <string.h>

#include "efi_stub/core/cmdline.h"
#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/placement.h"
#include "efi_stub/core/providers.h"
#include "efi_stub/core/device_tree.h"
#include "efi_stub/core/table_guids.h"
#include "platform/efi/proto/graphics_output.h"

const char BUILTIN_COMMAND_LINE[] = "";

namespace {

// A start whose ramdisk would otherwise lie far from the kernel: at most
// 512 MiB above the 4 MiB boundary below the kernel destination (32-bit sum).
constexpr uint32_t INITRD_WINDOW = 0x20000000;
constexpr uint32_t INITRD_BOUNDARY_MASK = ~0x3fffffu;

bool survives_exit(uint32_t type) {
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return false;
    default:
      return true;
  }
}

EFI_STATUS reserve_run(heap_reservation *reserved, uint32_t address, uint32_t pages) {
  if (reserved->count == HEAP_RESERVATION_MAX_RUNS) return EFI_OUT_OF_RESOURCES;
  EFI_PHYSICAL_ADDRESS at = address;
  EFI_STATUS status = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at);
  if (status != EFI_SUCCESS) return status;
  reserved->runs[reserved->count].address = address;
  reserved->runs[reserved->count].pages = pages;
  reserved->count++;
  return EFI_SUCCESS;
}

// The range is not wholly free: go through the map, take its free parts and
// check that nothing else there outlives the boot services.
EFI_STATUS reserve_heap_range_by_map(uint32_t first, uint32_t end, heap_reservation *reserved) {
  boot_memory_map *raw = nullptr;
  EFI_STATUS status = fetch_memory_map(&raw, false);
  if (status != EFI_SUCCESS) return status;
  pool_block map(raw);
  uint32_t covered = 0;  // pages of the range the map describes
  for (uint32_t offset = 0; offset < raw->map_size; offset += raw->descriptor_size) {
    const EFI_MEMORY_DESCRIPTOR *d =
        (const EFI_MEMORY_DESCRIPTOR *)((const uint8_t *)raw->map + offset);
    uint64_t d_start = d->PhysicalStart;
    uint64_t d_end = d_start + ((uint64_t)d->NumberOfPages << EFI_PAGE_SHIFT);
    uint64_t lo = d_start > first ? d_start : first;
    uint64_t hi = d_end < end ? d_end : end;
    if (lo >= hi) continue;
    uint32_t pages = (uint32_t)((hi - lo) >> EFI_PAGE_SHIFT);
    covered += pages;
    if (d->Type == EfiConventionalMemory) {
      status = reserve_run(reserved, (uint32_t)lo, pages);
      if (status != EFI_SUCCESS) break;
    } else if (survives_exit(d->Type)) {
      status = EFI_OUT_OF_RESOURCES;
      break;
    }
  }
  // Memory the map does not describe is no RAM the unpacking could use.
  if (status == EFI_SUCCESS && covered != ((end - first) >> EFI_PAGE_SHIFT))
    status = EFI_OUT_OF_RESOURCES;
  return status;
}

}  // namespace

EFI_STATUS reserve_heap_range(const image_extent &image, heap_reservation *reserved) {
  reserved->count = 0;
  uint32_t first = (image.declared_end + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  uint32_t end = (image.heap_end + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  if (end <= first) return EFI_SUCCESS;
  if (reserve_run(reserved, first, (end - first) >> EFI_PAGE_SHIFT) == EFI_SUCCESS)
    return EFI_SUCCESS;
  EFI_STATUS status = reserve_heap_range_by_map(first, end, reserved);
  if (status != EFI_SUCCESS) {
    release_heap_range(reserved);
    return log_error(status, "Memory above the image that the unpacking needs is in use\n");
  }
  return EFI_SUCCESS;
}

void release_heap_range(heap_reservation *reserved) {
  for (uint32_t i = 0; i < reserved->count; ++i)
    boot_services()->FreePages(reserved->runs[i].address, reserved->runs[i].pages);
  reserved->count = 0;
}

EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        char **command_line) {
  uint32_t size = 0;
  char *line = load_options_to_utf8(loaded_image, &size);
  if (line == nullptr)
    return log_error(EFI_OUT_OF_RESOURCES, "getting command line via LOADED_IMAGE_PROTOCOL\n");
  EFI_STATUS status = EFI_SUCCESS;
  if (line[0] == '\0') status = parse_boot_options(BUILTIN_COMMAND_LINE);
  if (status == EFI_SUCCESS && (int32_t)size > 0) status = parse_boot_options(line);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(line);
    return log_error(status, "Failed to parse options\n");
  }
  *command_line = line;
  return EFI_SUCCESS;
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint32_t kernel_destination, const char *command_line) {
  EFI_STATUS status = check_cpu_and_record_state();
  if (status != EFI_SUCCESS) return status;

  // Graphics: only a probe that finds handles goes on.
  display_info *info = nullptr;
  UINTN probe_size = 0;
  EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  if (boot_services()->LocateHandle(ByProtocol, &gop_guid, nullptr, &probe_size, nullptr) ==
      EFI_BUFFER_TOO_SMALL) {
    info = create_display_info_table();
    if (info != nullptr && setup_graphics_output(info, &gop_guid, probe_size) != EFI_SUCCESS) {
      remove_display_info_table(info);
      info = nullptr;
    }
  }

  collect_tpm_event_log();
  load_initial_ramdisk(loaded_image, 0xffffffffu,
                       (kernel_destination & INITRD_BOUNDARY_MASK) + INITRD_WINDOW, nullptr);
  install_boot_seed();

  // Runtime properties: a firmware without SetVirtualAddressMap after the
  // exit gets no virtual map; an earlier "novamap" stays in force.
  const EFI_RT_PROPERTIES_TABLE *properties = (const EFI_RT_PROPERTIES_TABLE *)
      find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  uint32_t supported = properties != nullptr
                           ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
                           : EFI_RT_SUPPORTED_ALL;
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) novamap_flag = 1;

  // The memory-reservation head stays allocated even when its table cannot
  // be installed.
  void *head = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_table_head), &head) !=
      EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
  } else {
    memset(head, 0, sizeof(memreserve_table_head));
    EFI_GUID guid = KESTU_MEMRESERVE_TABLE_GUID;
    if (boot_services()->InstallConfigurationTable(&guid, head) != EFI_SUCCESS)
      log_message(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
  }

  // libfdt runs in this step: its stack guard must be read where it is.
  rebase_stack_guard_word();
  status = build_device_tree_and_exit(image_handle, loaded_image, kernel_destination,
                                      command_line);
  restore_stack_guard_word();
  remove_display_info_table(info);
  return status;
}

extern "C" EFI_STATUS uefi_application_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table) {
  system_table = table;
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_STATUS status = boot_services()->HandleProtocol(image_handle, &loaded_image_guid,
                                                      (void **)&loaded_image);
  if (status != EFI_SUCCESS) return log_error(status, "Failed to get loaded image protocol\n");

  heap_reservation heap;
  status = reserve_heap_range(running_image_extent(), &heap);
  if (status != EFI_SUCCESS) return status;

  char *command_line = nullptr;
  status = fetch_and_parse_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS) {
    release_heap_range(&heap);
    return status;
  }

  log_message(LOG_INFO "Booting Kestu Kernel...\n");

  uint32_t kernel_destination = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
  status = reserve_kernel_region(&kernel_destination, &image_size, &reserve_addr, &reserve_size);
  if (status != EFI_SUCCESS) {
    release_heap_range(&heap);
    return log_error(status, "Failed to relocate kernel\n");
  }

  status = run_boot_sequence(image_handle, loaded_image, kernel_destination, command_line);
  free_pages_sized(image_size, kernel_destination);
  free_pages_sized(reserve_size, reserve_addr);
  release_heap_range(&heap);
  return status;
}
