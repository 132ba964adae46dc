// The entropy seed handed to the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_stub/core/providers.h"
#include "platform/efi/efi.h"

// Installed under KESTU_BOOT_SEED_TABLE_GUID in EfiACPIReclaimMemory pool;
// an earlier boot stage may have installed one of its own there already.
// The pool block may be longer than 4 + count: what lies behind the seed is
// not part of the record.
struct boot_seed_record {
  uint32_t count;  // seed bytes that follow
  uint8_t seed[];  // RNG bytes, then "RandomSeed", then the earlier record's
};
EFI_LAYOUT(sizeof(boot_seed_record) == 4);
EFI_LAYOUT(offsetof(boot_seed_record, count) == 0);
EFI_LAYOUT(offsetof(boot_seed_record, seed) == 4);

// Bytes asked of the random number generator.
constexpr uint32_t BOOT_SEED_RNG_BYTES = 32;
// An earlier record's bytes are taken only up to this count; a larger one
// contributes nothing.
constexpr uint32_t BOOT_SEED_EARLIER_MAX = 512;

// install_boot_seed is declared in efi_stub/core/providers.h.
