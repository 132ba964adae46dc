// Device paths (EFI_DEVICE_PATH_PROTOCOL) and their conversion from text
// (EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL).
#pragma once

#include "platform/efi/efi.h"

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    EFI_GUID_INIT(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);

// One node of a path; nodes follow each other by their Length, which is
// little-endian and unaligned.
struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;
  uint8_t SubType;
  uint8_t Length[2];
};
EFI_LAYOUT(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
EFI_LAYOUT(offsetof(EFI_DEVICE_PATH_PROTOCOL, Type) == 0);
EFI_LAYOUT(offsetof(EFI_DEVICE_PATH_PROTOCOL, SubType) == 1);
EFI_LAYOUT(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2);

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// A media vendor node: the header and the vendor GUID, packed.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
EFI_LAYOUT(sizeof(VENDOR_DEVICE_PATH) == 20);
EFI_LAYOUT(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  void *ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *text_device_path);
};
EFI_LAYOUT32(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8);
EFI_LAYOUT32(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDeviceNode) == 0);
EFI_LAYOUT32(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 4);
