// The device tree handed to the kernel: chosen from a "dtb=" file (Secure
// Boot off only), the firmware's tree or an empty one, copied into 2 MiB of
// pages, stripped of memory reservations and given the "/chosen" properties
// that point at the UEFI system table and the final memory map. The same
// step then leaves boot services and hands over.
#pragma once

#include <stdint.h>

#include "platform/efi/efi.h"
#include "platform/efi/proto/loaded_image.h"

// The kernel's tree buffer: 512 pages, all of them kept for the kernel.
constexpr uint32_t DEVICE_TREE_BUFFER_SIZE = 0x200000;

// The last step of the boot sequence. On success it does not return: boot
// services have ended and the continuation runs with the packed tree. On
// failure (boot services still running) it returns the status after logging
// "ERROR: Failed to update FDT and exit boot services\n": the runtime-map
// probe's or pool's status, else EFI_LOAD_ERROR; the tree buffer, a loaded
// file and the runtime map are freed. command_line is not null.
EFI_STATUS build_device_tree_and_exit(EFI_HANDLE image_handle,
                                      EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                      uint32_t kernel_destination, const char *command_line);

// The firmware's device-tree configuration table, or null when there is none
// or its header is not valid (which is logged). *size, the header's
// totalsize, is written only when a tree is returned.
const void *find_firmware_device_tree(uint32_t *size);
