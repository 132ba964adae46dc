// The PE/COFF entry point and the boot sequence: the spine of the UEFI road.
#pragma once

#include <stdint.h>

#include "platform/efi/efi.h"
#include "platform/efi/proto/loaded_image.h"

// The empty memory-reservation list head handed to the kernel (16 bytes of
// EfiLoaderData pool, under KESTU_MEMRESERVE_TABLE_GUID): the stub only zeroes
// and publishes it.
struct memreserve_table_head {
  uint32_t size;
  uint32_t count;
  efi_u64 next;
};
EFI_LAYOUT(sizeof(memreserve_table_head) == 16);
EFI_LAYOUT(offsetof(memreserve_table_head, size) == 0);
EFI_LAYOUT(offsetof(memreserve_table_head, count) == 4);
EFI_LAYOUT(offsetof(memreserve_table_head, next) == 8);

// The option line parsed before an empty firmware line.
extern const char BUILTIN_COMMAND_LINE[];

// Called by the firmware once, as an EFI application. Returns only on
// failure, with the status of the step that ended the start.
extern "C" EFI_STATUS uefi_application_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);

// Makes the 8-bit command line from the load options and parses it. On
// EFI_SUCCESS *command_line holds the line, which stays allocated.
EFI_STATUS fetch_and_parse_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                        char **command_line);

// The fixed order of steps from the processor check to the device tree and
// the exit. Returns only on failure.
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             uint32_t kernel_destination, const char *command_line);
