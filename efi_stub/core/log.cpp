// Console output and the levelled log: UTF-8 text goes to the firmware's
// text output protocol as UTF-16, in pieces from a small stack area; messages
// are formatted into a fixed stack buffer and filtered by log_level.
#include "efi_stub/core/log.h"

#include "efi_stub/core/data.h"
#include "platform/efi/proto/simple_text.h"

STUB_DATA(system_table) EFI_SYSTEM_TABLE *system_table = nullptr;
STUB_DATA(log_level) int32_t log_level = 7;

namespace {

constexpr uint32_t STAGING_UNITS = 130;  // a piece: at most 127 units and the NUL
constexpr uint32_t FLUSH_ABOVE = 125;    // pending units that force a piece out
constexpr uint32_t MESSAGE_BYTES = 256;  // formatted text and its NUL

// Number of continuation bytes the shortest UTF-8 form of value has.
uint32_t continuation_bytes_needed(uint32_t value)
{
  if (value < 0x80)
    return 0;
  if (value < 0x800)
    return 1;
  if (value < 0x10000)
    return 2;
  return 3;
}

uint32_t leading_ones(uint32_t byte)
{
  uint32_t count = 0;
  while (count < 8 && (byte & (0x80u >> count)) != 0)
    count++;
  return count;
}

// Decodes the character at text. Returns the bytes it takes; a byte that
// starts no acceptable sequence is taken alone, as its own value.
uint32_t decode_utf8(const uint8_t *text, uint32_t *value)
{
  uint32_t lead = text[0];
  *value = lead;
  uint32_t k = leading_ones(lead);
  if (k < 2 || k > 4)
    return 1;
  uint32_t decoded = lead & ((1u << (7 - k)) - 1);
  for (uint32_t i = 1; i < k; i++) {
    // The terminating NUL is no continuation byte, so this never reads past it.
    uint32_t next = text[i];
    if ((next & 0xC0) != 0x80)
      return 1;
    decoded = decoded * 64 + (next & 0x3F);
  }
  if (decoded >= 0x110000 || (decoded >= 0xD800 && decoded <= 0xDFFF) ||
      continuation_bytes_needed(decoded) != k - 1)
    return 1;
  *value = decoded;
  return k;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16 *text)
{
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = system_table->ConOut;
  return out->OutputString(out, text);
}

void console_write_utf8(const char *text)
{
  CHAR16 staging[STAGING_UNITS];
  uint32_t pending = 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
  while (*p != 0) {
    if (*p == 0x0A)
      staging[pending++] = 0x0D;
    uint32_t value;
    p += decode_utf8(p, &value);
    if (value >= 0x10000) {
      staging[pending++] = static_cast<CHAR16>(0xD800 + ((value - 0x10000) >> 10));
      staging[pending++] = static_cast<CHAR16>(0xDC00 + (value & 0x3FF));
    } else {
      staging[pending++] = static_cast<CHAR16>(value);
    }
    // A carriage return with its line feed, or both halves of a pair, always
    // leave in the same piece: the check comes only after a whole character.
    if (pending > FLUSH_ABOVE || *p == 0) {
      staging[pending] = 0;
      console_write_utf16(staging);
      pending = 0;
    }
  }
}

int32_t log_message(const char *format, ...)
{
  bool prefixed = format[0] == 0x01;
  bool digit = prefixed && format[1] >= '0' && format[1] <= '7';
  int32_t level = digit ? format[1] - '0' : -1;
  if (level >= log_level)
    return 0;
  if (level != -1)
    console_write_utf8("EFI stub: ");
  const char *text = format;
  if (digit || (prefixed && format[1] == 'c'))
    text += 2;

  char message[MESSAGE_BYTES];
  va_list args;
  va_start(args, format);
  int32_t length = format_string_va(message, MESSAGE_BYTES, text, args);
  va_end(args);
  console_write_utf8(message);
  if (length > static_cast<int32_t>(MESSAGE_BYTES - 1)) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return length;
}
