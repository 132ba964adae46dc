// Fuzz target: the formatter's UTF-16 conversion, which the command line
// feeds with outside input. The first four input bytes choose the buffer
// size, the precision and the width; the rest are UTF-16 units (the last
// one 0). Checked: no access outside the exactly sized buffer or the units
// (AddressSanitizer), the NUL where the result says, a stored text that is
// whole UTF-8 characters, and a result equal to the unlimited one when the
// precision does not cut.
#include <stdlib.h>
#include <string.h>

#include "efi_stub/core/format.h"
#include "efi_stub/fuzz/fuzz_require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4)
    return 0;
  uint32_t buffer_size = data[0] % 64 == 63 ? 0 : data[0];
  int32_t precision = static_cast<int32_t>(data[1]) - 16;  // negative: none
  int32_t width = static_cast<int32_t>(data[2]) - 128;     // negative: left-justified
  bool wide_char = data[3] & 1;
  size_t unit_count = (size - 4) / 2;
  char16_t *units = static_cast<char16_t *>(malloc((unit_count + 1) * sizeof(char16_t)));
  memcpy(units, data + 4, unit_count * sizeof(char16_t));
  units[unit_count] = 0;
  char *buffer = static_cast<char *>(malloc(buffer_size == 0 ? 1 : buffer_size));
  if (buffer_size == 0)
    buffer[0] = 'Z';

  int32_t result;
  if (wide_char)
    result = format_string(buffer, buffer_size, "%*lc|", width, unit_count == 0 ? 0 : units[0]);
  else
    result = format_string(buffer, buffer_size, "%*.*ls|", width, precision, units);
  REQUIRE(result >= 1);
  if (buffer_size == 0) {
    REQUIRE(buffer[0] == 'Z');
  } else {
    uint32_t end = static_cast<uint32_t>(result) < buffer_size - 1 ? result : buffer_size - 1;
    REQUIRE(buffer[end] == 0);
    // Whole characters only: a lead byte is never followed by fewer
    // continuation bytes than it announces.
    size_t length = strlen(buffer);
    for (size_t i = 0; i < length; i++) {
      uint8_t byte = static_cast<uint8_t>(buffer[i]);
      size_t more = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
      REQUIRE(i + more < length || more == 0);
      i += more;
    }
  }
  // A precision that does not cut changes nothing.
  if (!wide_char && precision < 0) {
    int32_t unlimited = format_string(nullptr, 0, "%*ls|", width, units);
    REQUIRE(unlimited == result);
  }
  free(buffer);
  free(units);
  return 0;
}
