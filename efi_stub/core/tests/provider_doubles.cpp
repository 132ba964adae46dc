/*
 * Fakes two provider functions: each records its call in the shared doubles object and answers as
 * the test configured it there.
 */
#include "efi_stub/core/tests/provider_doubles.h"

#include <string.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/providers.h"
#include "efi_stub/tests/fake_firmware.h"

provider_doubles doubles;

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *option,
                                  uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                  uint32_t *address, uint32_t *size)
{
  doubles.file_calls++;
  // The length is in bytes, so half of it gives the UTF-16 units; no terminator is relied on.
  doubles.option.assign((const char16_t *)option, option_bytes / 2);
  doubles.soft_limit = soft_limit;
  doubles.hard_limit = hard_limit;
  if (doubles.file_status == EFI_NOT_READY) {
    *address = 0;
    *size = 0;
    return EFI_NOT_READY;
  }
  if (doubles.file_status != EFI_SUCCESS)
    return doubles.file_status;
  uint32_t bytes = (uint32_t)doubles.file.size();
  uint32_t where = 0;
  // A refused allocation returns before file_address or the outputs change.
  EFI_STATUS status = alloc_pages_below(bytes, &where, hard_limit);
  if (status != EFI_SUCCESS)
    return status;
  memcpy(phys_to_ptr(where), doubles.file.data(), bytes);
  if (doubles.after_load)
    doubles.after_load(where, bytes);
  doubles.file_address = where;
  *address = where;
  *size = bytes;
  return EFI_SUCCESS;
}

void disable_pci_bus_mastering()
{
  // The number of firmware calls made so far, which places the stop among them.
  doubles.pci_stops.push_back(fake_firmware::current->calls.size());
  if (doubles.on_pci_stop)
    doubles.on_pci_stop();
}
