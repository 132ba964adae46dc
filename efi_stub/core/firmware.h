// The stub's few helpers around the firmware: where the services are, GUID
// comparison, and the conversions between physical addresses and pointers.
// Every firmware call of the stub goes through `system_table`.
#pragma once

#include <stdint.h>
#include <string.h>

#include "efi_stub/core/log.h"
#include "platform/efi/efi.h"

static inline EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }
static inline EFI_RUNTIME_SERVICES *runtime_services() { return system_table->RuntimeServices; }

// The stub works with 32-bit physical addresses, identity-mapped while the
// firmware runs. A 64-bit address from the firmware is used by its low word
// only where the request kept it below 4 GiB; one handed to the firmware has
// an upper word of 0.
static inline uint32_t ptr_to_phys(const void *p) { return (uint32_t)(uintptr_t)p; }
static inline uint32_t low_word(uint64_t address) { return (uint32_t)address; }

// The one way from a firmware address to a pointer: null when the address
// does not fit a pointer of this build (at or above 4 GiB on the 32-bit
// processor), so a table or buffer placed out of reach is refused rather
// than read through its truncated address. Address 0 gives null as well.
static inline void *phys_to_ptr(uint64_t address)
{
  uintptr_t pointer = (uintptr_t)address;
  if ((uint64_t)pointer != address)
    return nullptr;
  return (void *)pointer;
}

// GUIDs compare as their 16 bytes.
static inline bool guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
  return memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}
