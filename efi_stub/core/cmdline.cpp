// Load options to command line. The load options are outside input: any
// size, no terminator, any units. The count walks only the first
// LoadOptionsSize / 2 units and decides how many bytes the conversion may
// write; the formatter's walk for "%.*ls" follows the same characters and
// stops at that count, so neither reads a unit the count did not.
#include "efi_stub/core/cmdline.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/format.h"
#include "efi_stub/core/log.h"
#include "efi_stub/core/providers.h"
#include "efi_stub/core/text.h"

namespace {

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-8 bytes of the line that the units make, cut as the limit asks.
int32_t count_command_line(const CHAR16 *units, uint32_t unit_count)
{
  int32_t count = 0;
  int32_t cut = 0;  // the count before the last blank outside quotes
  bool quoted = false;
  uint32_t i = 0;
  while (i < unit_count) {
    uint32_t unit = units[i];
    if (unit == 0 || unit == 0x000A)
      break;
    if (unit == '"') {
      quoted = !quoted;
      count += 1;
      i++;
    } else if (unit < 0x80) {
      if (!quoted && is_space(static_cast<char>(unit)))
        cut = count;
      count += 1;
      i++;
    } else if (unit < 0x800) {
      count += 2;
      i++;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == unit_count)
        break;  // a high surrogate as the last unit is not counted
      if (is_low_surrogate(units[i + 1])) {
        count += 4;
        i += 2;
      } else {
        count += 3;  // written as U+FFFD
        i++;
      }
    } else {
      count += 3;  // including a lone low surrogate, written as U+FFFD
      i++;
    }
    if (count >= COMMAND_LINE_LIMIT)
      return log_error(cut, "Command line is too long: truncated to %d bytes\n", cut);
  }
  return count;
}

}  // namespace

char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size)
{
  uint32_t options_size = image->LoadOptionsSize;
  const CHAR16 *options = static_cast<const CHAR16 *>(image->LoadOptions);
  // The raw bytes are measured before anything else, whatever they hold;
  // a null pointer with a size names no bytes and is not measured.
  if (options_size != 0 && options != nullptr)
    measure_buffer_to_pcr(ptr_to_phys(options), options_size, MEASURED_EVENT_LOAD_OPTIONS);

  int32_t count = options == nullptr ? 0 : count_command_line(options, options_size / 2);
  uint32_t buffer_size = static_cast<uint32_t>(count) + 1;
  void *line;
  if (efi_error(system_table->BootServices->AllocatePool(EfiLoaderData, buffer_size, &line)))
    return nullptr;
  format_string(static_cast<char *>(line), buffer_size, "%.*ls", count, options);
  *size = buffer_size;
  return static_cast<char *>(line);
}
