// EFI_LOADED_IMAGE_PROTOCOL: where the firmware put this image and the
// load options (the command line) it was started with.
#pragma once

#include "platform/efi/efi.h"

// Tells a started image where it lies in memory and what it was started with. The firmware fills
// the record in; LoadOptions has to be read together with LoadOptionsSize, and DeviceHandle leads
// to the device the image was loaded from.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    EFI_GUID_INIT(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  // Bounds any read of LoadOptions, whose text need not end in a NUL: 20 bytes hold ten UTF-16
  // units.
  uint32_t LoadOptionsSize;  // bytes
  void *LoadOptions;         // UTF-16 for an application started by the boot manager
  void *ImageBase;
  // Must be aligned to 8 bytes: ImageBase ends at 36, so 4 bytes of padding precede offset 40.
  efi_u64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  void *Unload;
};
EFI_LAYOUT32(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Revision) == 0);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 4);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 8);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 20);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 52);
EFI_LAYOUT32(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
