// EFI_PCI_IO_PROTOCOL: one PCI function's configuration space and location.
#pragma once

#include "platform/efi/efi.h"

// Reaches one PCI function through its firmware driver. Pci.Read and Pci.Write move data between a
// buffer and configuration space, with the width enum setting the element size, and GetLocation
// reports where the function sits. The other calls have no signature here, but their slots must
// stay, since the firmware's table is read by offset.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    EFI_GUID_INIT(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);

// For these values an element is 1 << width bytes: EfiPciIoWidthUint32 is 2 and gives 4 bytes.
enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

// Declared ahead because the function type below takes a pointer to it, while the struct itself
// holds members of that type.
struct EFI_PCI_IO_PROTOCOL;

// The offset is in bytes but count is in elements, so width EfiPciIoWidthUint32 with count 2 moves
// 8 bytes and the buffer must have room for them.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *self,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       uint32_t offset, UINTN count, void *buffer);

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
EFI_LAYOUT32(sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 8);

// Untyped twin of the pair above, for memory and I/O space; it must also stay two pointers long,
// or Pci would leave offset 24.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  void *Read;
  void *Write;
};

struct EFI_PCI_IO_PROTOCOL {
  void *PollMem;
  void *PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  void *CopyMem;
  void *Map;
  void *Unmap;
  void *AllocateBuffer;
  void *FreeBuffer;
  void *Flush;
  // Each result is written as a UINTN, so the four variables must have that full width even though
  // the numbers are small.
  EFI_STATUS(EFIAPI *GetLocation)
  (EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function);
  void *Attributes;
  void *GetBarAttributes;
  void *SetBarAttributes;
  efi_u64 RomSize;
  void *RomImage;
};
// RomImage ends at 84; the 8-byte alignment of RomSize rounds the size up to 88.
EFI_LAYOUT32(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, PollMem) == 0);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 4);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 16);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 24);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 28);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 36);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Unmap) == 40);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, AllocateBuffer) == 44);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, FreeBuffer) == 48);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 52);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 60);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 64);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 68);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
EFI_LAYOUT32(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);
