// The initial ramdisk: loaded through the firmware's LoadFile2 protocol on
// its vendor media device path, or from the "initrd=" files, and handed to
// the kernel as a configuration table.
#pragma once

#include <stdint.h>

#include "efi_stub/core/providers.h"
#include "platform/efi/efi.h"
#include "platform/efi/proto/device_path.h"

// Installed under KESTU_EFI_INITRD_MEDIA_GUID: where the ramdisk lies.
struct initrd_location_record {
  uint32_t base;  // physical address of its first byte
  uint32_t size;  // bytes
};
EFI_LAYOUT(sizeof(initrd_location_record) == 8);
EFI_LAYOUT(offsetof(initrd_location_record, base) == 0);
EFI_LAYOUT(offsetof(initrd_location_record, size) == 4);

// The vendor media node (KESTU_EFI_INITRD_MEDIA_GUID) on which firmware
// offers the ramdisk through LoadFile2, and the end node.
struct initrd_device_path {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
};
EFI_LAYOUT(sizeof(initrd_device_path) == 24);
EFI_LAYOUT(offsetof(initrd_device_path, vendor) == 0);
EFI_LAYOUT(offsetof(initrd_device_path, end) == 20);

extern const initrd_device_path initrd_media_device_path;

// load_initial_ramdisk is declared in efi_stub/core/providers.h.
