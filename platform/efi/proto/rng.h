// EFI_RNG_PROTOCOL: the firmware's random number generator.
#pragma once

#include "platform/efi/efi.h"

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    EFI_GUID_INIT(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
// Raw entropy, not passed through a deterministic generator.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    EFI_GUID_INIT(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);

struct EFI_RNG_PROTOCOL {
  void *GetInfo;
  // A null algorithm asks for the firmware's default.
  EFI_STATUS(EFIAPI *GetRNG)
  (EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, uint8_t *value);
};
EFI_LAYOUT32(sizeof(EFI_RNG_PROTOCOL) == 8);
EFI_LAYOUT32(offsetof(EFI_RNG_PROTOCOL, GetInfo) == 0);
EFI_LAYOUT32(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);
