// Secure Boot state from "SecureBoot", "SetupMode" and the Machine Owner Key
// variable "MokSBStateRT".
#include "efi_stub/providers/secure_boot.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/table_guids.h"

namespace {

// One byte of a variable; `attributes` may be null.
EFI_STATUS read_variable_byte(const CHAR16 *name, const EFI_GUID &vendor, uint32_t *attributes,
                              uint8_t *value)
{
  UINTN size = 1;
  return runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state()
{
  uint8_t secure_boot;
  EFI_STATUS status = read_variable_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND)
    return SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS)
    return log_error(SECURE_BOOT_UNKNOWN, "Could not determine UEFI Secure Boot status.\n");

  // An unreadable "SetupMode" counts as 0.
  uint8_t setup_mode = 0;
  read_variable_byte(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);

  if (secure_boot == 0)
    return SECURE_BOOT_DISABLED;
  if (setup_mode == 1)
    return SECURE_BOOT_DISABLED;

  // Validation switched off counts only from a volatile variable.
  uint8_t moksb = 0;
  uint32_t attributes = 0;
  status = read_variable_byte(u"MokSBStateRT", MOK_VENDOR_GUID, &attributes, &moksb);
  if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && moksb == 1)
    return SECURE_BOOT_DISABLED;

  log_message(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
