// What the stub's core asks of the providers: every provider operation that
// the boot sequence, the option parser, the command line and the exit step
// call, declared in one place. Providers include this header and define
// these; core never includes a provider's own header.
#pragma once

#include <stdint.h>

#include "platform/efi/efi.h"
#include "platform/efi/proto/loaded_image.h"

// ---- Secure Boot state ------------------------------------------------------

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,   // "SecureBoot" unreadable (not merely absent)
  SECURE_BOOT_DISABLED = 2,  // off, setup mode, or validation off ("MokSBStateRT")
  SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; writes nothing. Only
// SECURE_BOOT_DISABLED lets a device tree named on the command line load.
secure_boot_state query_secure_boot_state();

// ---- Measurement into the TPM -------------------------------------------------

enum measured_event_row : uint32_t {
  MEASURED_EVENT_INITRD = 0,        // the initial ramdisk from its media path
  MEASURED_EVENT_LOAD_OPTIONS = 1,  // the raw load options
};

// Hashes [address, address + size) into the row's PCR through TCG2, or, only
// when TCG2 is absent, through the confidential-computing protocol into the
// register the PCR maps to. EFI_UNSUPPORTED (silently) without either;
// otherwise EFI_SUCCESS or the failing call's status, after a warning.
EFI_STATUS measure_buffer_to_pcr(uint32_t address, uint32_t size, measured_event_row row);

// ---- Video option -----------------------------------------------------------

// Reads the comma-separated items "mode=N", "WxH[-rgb|-bgr|-D]", "auto" and
// "list" of a "video=efifb:" value into video_request; the last recognised
// item decides. Unrecognised items are passed over in silence.
void parse_video_options(const char *text);

// ---- Graphics output and display information ----------------------------------

struct display_info;

// A zero-filled display-information record already installed as its
// configuration table, or null (nothing installed, nothing allocated).
display_info *create_display_info_table();

// Finds a usable graphics output among the handles, applies video_request
// and fills the record. EFI_SUCCESS once one was found (also when the
// requested mode could not be set), EFI_NOT_FOUND when none, or the status
// of the failing AllocatePool/LocateHandle. On non-zero the caller withdraws
// the record.
EFI_STATUS setup_graphics_output(display_info *info, const EFI_GUID *gop_guid,
                                 uint32_t handle_buffer_size);

// Withdraws the table and frees the record; null does nothing.
void remove_display_info_table(display_info *info);

// ---- TPM event log ------------------------------------------------------------

// Copies the firmware's TPM event log for the kernel; logs its own failures.
void collect_tpm_event_log();

// ---- Files named on the command line ------------------------------------------

// Loads and concatenates every file that an option (UTF-16 text with its
// '=' and no NUL, `option_bytes` long) names in the load options, into pages
// at or below the limits. *address/*size are written on EFI_SUCCESS (at least
// one byte loaded; the caller frees with free_pages_sized) and on
// EFI_NOT_READY (no file named, or all empty: 0 and 0), else untouched.
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option,
                                  uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                  uint32_t *address, uint32_t *size);

// ---- Initial ramdisk ------------------------------------------------------------

struct initrd_location_record;

// Loads the initial ramdisk (through LoadFile2 on its media device path,
// else "initrd=" files) and installs its location table. A non-null `out`
// receives the installed record. A null image allows the LoadFile2 source
// only. Logs its own failures; the boot sequence does not look at the status.
EFI_STATUS load_initial_ramdisk(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit,
                                uint32_t hard_limit, initrd_location_record **out);

// ---- Entropy seed ---------------------------------------------------------------

// Publishes a seed from the RNG protocol and the "RandomSeed" variable.
// EFI_SUCCESS when installed, else the status that ended the step.
EFI_STATUS install_boot_seed();

// ---- PCI bus-master stop --------------------------------------------------------

// Stops bus mastering on the machine's PCI devices, while boot services are
// still active; logs its own failures.
void disable_pci_bus_mastering();
