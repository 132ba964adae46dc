// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

#include <stdint.h>

#include "efi_stub/core/providers.h"

// secure_boot_state and query_secure_boot_state are declared in
// efi_stub/core/providers.h, for the device-tree step that acts on them.
