// EFI_GRAPHICS_OUTPUT_PROTOCOL: display modes and the frame buffer.
#pragma once

#include "platform/efi/efi.h"

// Gives what is needed to draw straight into the frame buffer. The protocol's Mode points to the
// current state, which holds the memory range and, through Info, the geometry and pixel format.
// QueryMode describes a mode without switching to it; SetMode switches and updates that state, so
// values read earlier must be read again.
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);

// The fixed 32-bit underlying type keeps PixelFormat at 4 bytes and lets it hold a value not named
// here.
enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // There is no linear frame buffer in this format: pixels can go through Blt only.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
EFI_LAYOUT(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  // Meaningful only when PixelFormat is PixelBitMask.
  EFI_PIXEL_BITMASK PixelInformation;
  // Row stride in pixels, which may exceed HorizontalResolution. With a stride of 1376 and 4-byte
  // pixels, x = 5 in row 2 lies at byte (2 * 1376 + 5) * 4 = 11028.
  uint32_t PixelsPerScanLine;
};
EFI_LAYOUT(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
EFI_LAYOUT(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, Version) == 0);
EFI_LAYOUT(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
EFI_LAYOUT(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
EFI_LAYOUT(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
EFI_LAYOUT(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
EFI_LAYOUT(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // Mode numbers count from 0, so valid ones are below MaxMode.
  uint32_t MaxMode;
  uint32_t Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
EFI_LAYOUT32(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == 0);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The firmware allocates *info; the caller releases it with FreePool.
  EFI_STATUS(EFIAPI *QueryMode)
  (EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number, UINTN *size_of_info,
   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode_number);
  void *Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
EFI_LAYOUT32(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == 0);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 8);
EFI_LAYOUT32(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
