// The PE/COFF entry point the header names. The EFI stub defines the real
// uefi_application_entry; until it is linked in, this weak one answers the
// firmware with EFI_UNSUPPORTED.
#include <stdint.h>

extern "C" [[gnu::weak]] uint32_t uefi_application_entry(void *image_handle, void *system_table)
{
    (void)image_handle;
    (void)system_table;
    return 0x80000003u;  // EFI_UNSUPPORTED
}
