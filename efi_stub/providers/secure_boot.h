// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

#include <stdint.h>

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,   // "SecureBoot" unreadable (not merely absent)
  SECURE_BOOT_DISABLED = 2,  // off, setup mode, or validation off ("MokSBStateRT")
  SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; writes nothing. Only
// SECURE_BOOT_DISABLED lets a device tree named on the command line load.
secure_boot_state query_secure_boot_state();
