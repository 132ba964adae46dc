// TEMPORARY: stand-ins for steps other branches are building; removed once
// the real ones are on main.
#include "efi_stub/core/standins.h"

#include "efi_stub/core/log.h"
#include "efi_stub/core/providers.h"

EFI_STATUS build_device_tree_and_exit(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t,
                                      const char *) {
  log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}
display_info *create_display_info_table() { return nullptr; }
EFI_STATUS setup_graphics_output(display_info *, const EFI_GUID *, uint32_t) {
  return EFI_NOT_FOUND;
}
void remove_display_info_table(display_info *) {}
void collect_tpm_event_log() {}
EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t, uint32_t,
                                initrd_location_record **) {
  return EFI_NOT_FOUND;
}
EFI_STATUS install_boot_seed() { return EFI_NOT_FOUND; }
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, uint32_t,
                                  uint32_t, uint32_t, uint32_t *, uint32_t *) {
  return EFI_NOT_READY;
}
void disable_pci_bus_mastering() {}
