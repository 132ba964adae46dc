// Fuzz target: load options to command line. The input is the raw load
// options, of any size (odd ones too) and content, in an exactly sized heap
// block; the line's pool block is exactly the size asked for. Checked: the
// call never reads or writes outside either block (AddressSanitizer), and
// the line is NUL-terminated inside its block, at most 1023 bytes, valid
// UTF-8 without NUL or line feed, with the size that was allocated.
#include <stdlib.h>
#include <string.h>

#include "efi_stub/core/cmdline.h"
#include "efi_stub/core/log.h"
#include "efi_stub/fuzz/fuzz_require.h"
#include "efi_stub/tests/pool_firmware.h"

namespace {

// Length of the well-formed UTF-8 character at text, or 0.
size_t utf8_character(const uint8_t *text, size_t left)
{
  uint32_t lead = text[0];
  size_t n = lead < 0x80             ? 1
             : (lead & 0xE0) == 0xC0 ? 2
             : (lead & 0xF0) == 0xE0 ? 3
             : (lead & 0xF8) == 0xF0 ? 4
                                     : 0;
  if (n == 0 || n > left)
    return 0;
  uint32_t value = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    if ((text[i] & 0xC0) != 0x80)
      return 0;
    value = value * 64 + (text[i] & 0x3F);
  }
  static const uint32_t LEAST[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < LEAST[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 0xFFFFFFFFu)
    return 0;
  pool_firmware firmware;
  void *options = malloc(size == 0 ? 1 : size);
  memcpy(options, data, size);

  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.LoadOptionsSize = static_cast<uint32_t>(size);
  image.LoadOptions = options;
  uint32_t line_size = 0;
  char *line = load_options_to_utf8(&image, &line_size);
  REQUIRE(line != nullptr);
  REQUIRE(line_size >= 1 && line_size <= 1024 && line_size == firmware.last_size);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(line);
  const uint8_t *nul = static_cast<const uint8_t *>(memchr(bytes, 0, line_size));
  REQUIRE(nul != nullptr);
  size_t length = static_cast<size_t>(nul - bytes);
  for (size_t i = 0; i < length;) {
    size_t n = utf8_character(bytes + i, length - i);
    REQUIRE(n != 0 && bytes[i] != '\n');
    i += n;
  }
  // Only a lone high surrogate that ends the count leaves the line shorter
  // than its size says, and then by exactly 3 bytes.
  REQUIRE(length + 1 == line_size || length + 4 == line_size);
  free(line);

  // A failing pool leaves the size alone.
  firmware.allocate_status = EFI_OUT_OF_RESOURCES;
  line_size = 12345;
  REQUIRE(load_options_to_utf8(&image, &line_size) == nullptr && line_size == 12345);
  free(options);
  return 0;
}
