// The 8-bit command line, made from the UTF-16 load options of the loaded
// image: measured raw into the TPM first, then converted to UTF-8.
#pragma once

#include <stdint.h>

#include "platform/efi/proto/loaded_image.h"

// A count that reaches this many bytes is cut at the last blank outside
// double quotes, so the line holds at most COMMAND_LINE_LIMIT - 1 bytes.
constexpr int32_t COMMAND_LINE_LIMIT = 1024;

// Returns the NUL-terminated UTF-8 line in EfiLoaderData pool, ending at the
// first NUL or line feed unit, and stores its buffer's size (the counted
// length plus 1) in *size. Null, with *size untouched, when the buffer cannot
// be allocated. The line stays allocated for the rest of the start.
char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size);
