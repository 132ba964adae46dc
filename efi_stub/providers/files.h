// Files named on the command line ("dtb=", "initrd="): found on a volume
// named by a device-path text or on the image's own volume, and loaded one
// after the other into one page allocation.
#pragma once

#include <stdint.h>

#include "efi_stub/core/providers.h"
#include "platform/efi/efi.h"
#include "platform/efi/proto/device_path.h"
#include "platform/efi/proto/file.h"

// load_files_from_option is declared in efi_stub/core/providers.h.

// Names are cut after this many UTF-16 units; a NUL follows them.
constexpr uint32_t FILE_NAME_MAX_UNITS = 255;

// GetInfo's buffer: the fixed record, then the FileName area, which holds the
// name being opened until GetInfo overwrites it.
struct file_info_area {
  uint8_t header[sizeof(EFI_FILE_INFO)];  // EFI_FILE_INFO up to FileName
  CHAR16 name[FILE_NAME_MAX_UNITS + 1];   // FileName
};
EFI_LAYOUT(sizeof(file_info_area) == 592);
EFI_LAYOUT(offsetof(file_info_area, name) == 80);

// The device-path-from-text protocol, from its first successful lookup on.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *dp_from_text_cache;

// Sees the load options before the file loader walks them; it changes
// neither the pointer nor the size.
void load_options_hook(void **options, uint32_t *size);
