// The PE/COFF entry point and the boot sequence. The entry keeps the system
// table, gets the loaded image, reads the command line and reserves the
// kernel region; the sequence gathers what the kernel needs and ends in the
// device-tree and exit step, which hands over to the start-up code for good.
#include "efi_stub/core/entry.h"

#include <string.h>

#include "efi_stub/core/cmdline.h"
#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/device_tree.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/image.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/placement.h"
#include "efi_stub/core/providers.h"
#include "efi_stub/core/table_guids.h"
#include "platform/efi/proto/graphics_output.h"

const char BUILTIN_COMMAND_LINE[] = "";

namespace {

// A start whose ramdisk would otherwise lie far from the kernel: at most
// 512 MiB above the 4 MiB boundary below the kernel destination (32-bit sum).
constexpr uint32_t INITRD_WINDOW = 0x20000000;
constexpr uint32_t INITRD_BOUNDARY_MASK = ~0x3fffffu;

}  // namespace

EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        char **command_line)
{
  uint32_t size = 0;
  char *line = load_options_to_utf8(loaded_image, &size);
  if (line == nullptr)
    return log_error(EFI_OUT_OF_RESOURCES, "getting command line via LOADED_IMAGE_PROTOCOL\n");
  EFI_STATUS status = EFI_SUCCESS;
  if (line[0] == '\0')
    status = parse_boot_options(BUILTIN_COMMAND_LINE);
  if (status == EFI_SUCCESS && (int32_t)size > 0)
    status = parse_boot_options(line);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(line);
    return log_error(status, "Failed to parse options\n");
  }
  *command_line = line;
  return EFI_SUCCESS;
}

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint32_t kernel_destination, const char *command_line)
{
  EFI_STATUS status = check_cpu_and_record_state();
  if (status != EFI_SUCCESS)
    return status;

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
  const EFI_RT_PROPERTIES_TABLE *properties =
      (const EFI_RT_PROPERTIES_TABLE *)find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  uint32_t supported = properties != nullptr
                           ? properties->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL
                           : EFI_RT_SUPPORTED_ALL;
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0)
    novamap_flag = 1;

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
  status = build_device_tree_and_exit(image_handle, loaded_image, kernel_destination, command_line);
  restore_stack_guard_word();
  remove_display_info_table(info);
  return status;
}

extern "C" EFI_STATUS uefi_application_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table)
{
  system_table = table;
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    return EFI_INVALID_PARAMETER;

  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
  EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_STATUS status =
      boot_services()->HandleProtocol(image_handle, &loaded_image_guid, (void **)&loaded_image);
  if (status != EFI_SUCCESS)
    return log_error(status, "Failed to get loaded image protocol\n");

  char *command_line = nullptr;
  status = fetch_and_parse_command_line(loaded_image, &command_line);
  if (status != EFI_SUCCESS)
    return status;

  log_message(LOG_INFO "Booting Kestu Kernel...\n");

  uint32_t kernel_destination = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
  status = reserve_kernel_region(&kernel_destination, &image_size, &reserve_addr, &reserve_size);
  if (status != EFI_SUCCESS)
    return log_error(status, "Failed to relocate kernel\n");

  status = run_boot_sequence(image_handle, loaded_image, kernel_destination, command_line);
  free_pages_sized(image_size, kernel_destination);
  free_pages_sized(reserve_size, reserve_addr);
  return status;
}
