// EFI_LOAD_FILE2_PROTOCOL: a file (here the initial ramdisk) that a driver
// produces on request, found by its device path.
#pragma once

#include "platform/efi/efi.h"

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)
  (EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
   UINTN *buffer_size, void *buffer);
};
EFI_LAYOUT32(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);
EFI_LAYOUT32(offsetof(EFI_LOAD_FILE2_PROTOCOL, LoadFile) == 0);
