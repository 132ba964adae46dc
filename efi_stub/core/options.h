// Boot options: the few words of the command line that steer the stub
// itself, and the tokeniser they are read with. Every other word is the
// kernel's and is left alone.
#pragma once

#include <stdint.h>

#include "platform/efi/efi.h"

// Option flags, each 0 or 1; nothing resets them once the parser has set
// them. log_level (efi_stub/core/log.h) is the fourth option global.
extern uint8_t novamap_flag;          // "efi=novamap", or no SetVirtualAddressMap
extern uint8_t noinitrd_flag;         // "noinitrd"
extern uint8_t disable_pci_dma_flag;  // "efi=disable_early_pci_dma"

// Only this many bytes of the command line are examined.
constexpr uint32_t BOOT_OPTIONS_MAX = 1023;

// Parses a copy of the line (at most its first 1023 bytes) and sets the
// option globals and video_request. Returns 0, also for a null line, or the
// status of AllocatePool when the copy cannot be had (then nothing is set).
EFI_STATUS parse_boot_options(const char *line);

// Cuts the next param[=value] token out of the text at position, in place
// (NUL bytes are written into the text); double quotes group blanks. name
// gets the token, value what follows its first '=' (null without one).
// Returns the start of the next token.
char *split_next_parameter(char *position, char **name, char **value);

// The first position whose byte is not in the space class.
char *skip_whitespace(char *position);

// 1 when some element of the comma-separated list is exactly item, else 0.
int list_contains_item(const char *list, const char *item);
