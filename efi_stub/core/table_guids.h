// GUIDs of the records the stub hands to the kernel as configuration tables,
// and of the vendors whose variables it reads.
#pragma once

#include "platform/efi/efi.h"

// boot_memory_map: the final memory map.
constexpr EFI_GUID KESTU_BOOT_MEMORY_MAP_TABLE_GUID =
    EFI_GUID_INIT(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
// cpu_mode_record: processor mode and control register at entry and hand-over.
constexpr EFI_GUID KESTU_CPU_MODE_TABLE_GUID =
    EFI_GUID_INIT(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);
// The empty memory-reservation list head.
constexpr EFI_GUID KESTU_MEMRESERVE_TABLE_GUID =
    EFI_GUID_INIT(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);
// The initial ramdisk: vendor media node of its load-file path, and the
// table with its location.
constexpr EFI_GUID KESTU_EFI_INITRD_MEDIA_GUID =
    EFI_GUID_INIT(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
// display_info: the frame buffer.
constexpr EFI_GUID KESTU_DISPLAY_INFO_TABLE_GUID =
    EFI_GUID_INIT(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);
// boot_seed_record, and the vendor of the "RandomSeed" variable.
constexpr EFI_GUID KESTU_BOOT_SEED_TABLE_GUID =
    EFI_GUID_INIT(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
// tpm_log_record: the copy of the firmware's TPM event log.
constexpr EFI_GUID KESTU_TPM_LOG_TABLE_GUID =
    EFI_GUID_INIT(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
// Vendor of the Machine Owner Key variables ("MokSBStateRT").
constexpr EFI_GUID MOK_VENDOR_GUID =
    EFI_GUID_INIT(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
