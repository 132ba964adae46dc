// The stub's formatter. Everything happens over the caller's buffer and a
// little stack scratch; decimal digits of 64-bit numbers come from
// multiplications by constants and shifts, so the 32-bit image needs no
// division routine.
#include "efi_stub/core/format.h"

#include <stddef.h>

namespace {

constexpr int32_t INT32_LARGEST = 0x7fffffff;

// Where the formatted bytes go: only positions below size are stored, but
// length counts every byte of the whole text.
struct format_output {
  char *buffer;
  uint32_t size;
  uint32_t length;
};

void put_byte(format_output &out, char byte)
{
  if (out.length < out.size)
    out.buffer[out.length] = byte;
  out.length++;
}

void put_repeated(format_output &out, char byte, int64_t count)
{
  for (; count > 0; count--)
    put_byte(out, byte);
}

void put_bytes(format_output &out, const char *bytes, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++)
    put_byte(out, bytes[i]);
}

// A multi-byte UTF-8 character is stored only when its last byte leaves room
// for the terminating NUL; otherwise its first position gets a NUL, so the
// stored text never ends inside a character.
void put_character(format_output &out, const uint8_t *bytes, uint32_t count)
{
  if (count == 1) {
    put_byte(out, static_cast<char>(bytes[0]));
    return;
  }
  if (out.size != 0 && out.length + count - 1 < out.size - 1) {
    for (uint32_t i = 0; i < count; i++)
      out.buffer[out.length + i] = static_cast<char>(bytes[i]);
  } else if (out.length < out.size) {
    out.buffer[out.length] = 0;
  }
  out.length += count;
}

// One conversion (the text from % to its letter), as read from the format.
struct format_spec {
  bool left;       // '-'
  bool zero;       // '0', after the cancellations
  bool plus;       // '+'
  bool space;      // ' '
  bool alternate;  // '#'
  uint32_t width;  // magnitude of the field width
  bool has_precision;
  int32_t precision;  // 0 or more when has_precision
};

// Reads a width or precision: decimal digits (accumulated in 32 bits, no
// overflow check) or '*' (one signed 32-bit argument); otherwise 0.
int32_t read_format_number(const char **position, va_list *args)
{
  const char *p = *position;
  if (*p == '*') {
    *position = p + 1;
    return va_arg(*args, int32_t);
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    p++;
  }
  *position = p;
  return static_cast<int32_t>(value);
}

// Writes the field: padding before (right-justified), the body written by
// the caller in between, padding after.
void pad_before(format_output &out, const format_spec &spec, int64_t body)
{
  if (!spec.left)
    put_repeated(out, ' ', static_cast<int64_t>(spec.width) - body);
}

void pad_after(format_output &out, const format_spec &spec, int64_t body)
{
  if (spec.left)
    put_repeated(out, ' ', static_cast<int64_t>(spec.width) - body);
}

// --- UTF-16 to UTF-8 -------------------------------------------------------

bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

struct utf16_character {
  uint32_t value;  // code point written (U+FFFD for a stray surrogate)
  uint32_t units;  // UTF-16 units consumed
  uint32_t bytes;  // UTF-8 bytes produced
};

// The next character of the walk at units, with count bytes already taken
// of limit. Returns false where the walk stops. The limit is checked before
// the unit is read, and the unit after a high surrogate only when the pair
// could still fit, so a precision never lets the walk read further than the
// characters it fits.
bool next_utf16_character(const char16_t *units, uint32_t count, uint32_t limit,
                          utf16_character &ch)
{
  if (count >= limit)
    return false;
  uint32_t unit = units[0];
  if (unit == 0)
    return false;
  uint32_t need = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  if (count + need > limit)
    return false;
  ch.value = unit;
  ch.units = 1;
  ch.bytes = need;
  if (is_high_surrogate(unit)) {
    if (count + 3 == limit)
      return false;
    uint32_t next = units[1];
    if (is_low_surrogate(next)) {
      ch.value = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
      ch.units = 2;
      ch.bytes = 4;
    } else {
      ch.value = 0xFFFD;
    }
  } else if (is_low_surrogate(unit)) {
    ch.value = 0xFFFD;
  }
  return true;
}

uint32_t encode_utf8(uint32_t value, uint32_t bytes, uint8_t *out)
{
  switch (bytes) {
  case 1:
    out[0] = static_cast<uint8_t>(value);
    break;
  case 2:
    out[0] = static_cast<uint8_t>(0xC0 | (value >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    break;
  case 3:
    out[0] = static_cast<uint8_t>(0xE0 | (value >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    break;
  default:
    out[0] = static_cast<uint8_t>(0xF0 | (value >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((value >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    break;
  }
  return bytes;
}

// "%ls" and "%lc": measure the body within the limit, then write the same
// walk.
void format_utf16(format_output &out, const format_spec &spec, const char16_t *units,
                  uint32_t limit)
{
  utf16_character ch;
  uint32_t measured = 0;
  for (const char16_t *p = units; next_utf16_character(p, measured, limit, ch); p += ch.units)
    measured += ch.bytes;

  pad_before(out, spec, measured);
  uint32_t written = 0;
  for (const char16_t *p = units; written < measured && next_utf16_character(p, written, limit, ch);
       p += ch.units) {
    uint8_t bytes[4];
    put_character(out, bytes, encode_utf8(ch.value, ch.bytes, bytes));
    written += ch.bytes;
  }
  pad_after(out, spec, measured);
}

void format_narrow_string(format_output &out, const format_spec &spec, const char *text)
{
  static const char NULL_TEXT[] = "(null)";
  if (text == nullptr) {
    if (spec.has_precision && spec.precision < 6)
      text = "";
    else
      text = NULL_TEXT;
  }
  // Never read beyond the precision: the text need not be terminated there.
  uint32_t length = 0;
  while ((!spec.has_precision || length < static_cast<uint32_t>(spec.precision)) &&
         text[length] != 0)
    length++;
  pad_before(out, spec, length);
  put_bytes(out, text, length);
  pad_after(out, spec, length);
}

// --- numbers ---------------------------------------------------------------

// Writes g (below 10000) as exactly four digits ending at end; g / 10 is
// (g * 3277) >> 15, exact below 10000.
void emit_four_digits(char *end, uint32_t g)
{
  for (int i = 0; i < 3; i++) {
    uint32_t quotient = (g * 3277) >> 15;
    *--end = static_cast<char>('0' + (g - quotient * 10));
    g = quotient;
  }
  *--end = static_cast<char>('0' + g);
}

// Writes q mod 10000 as four digits ending at end and returns q / 10000,
// taken from the upper word of q * 0x346DC5D7 shifted by 11 more bits; exact
// for every q below 1,128,869,999.
uint32_t emit_low_four_digits(char *end, uint32_t q)
{
  uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(q) * 879609303u) >> 32) >> 11;
  emit_four_digits(end, q - quotient * 10000);
  return quotient;
}

// Decimal digits of value into scratch (at least 20 bytes); returns the
// number of digits, which start at scratch + 20 - count. The value 0 has no
// digits.
uint32_t decimal_digits(uint64_t value, char *scratch)
{
  uint32_t a0 = static_cast<uint32_t>(value) & 0xFFFF;
  uint32_t a1 = static_cast<uint32_t>(value) >> 16;
  uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  uint32_t a3 = static_cast<uint32_t>(value >> 32) >> 16;
  // 2^16 = 6|5536, 2^32 = 42|9496|7296, 2^48 = 281|4749|7671|0656 in base 10000.
  uint32_t c = emit_low_four_digits(scratch + 20, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  c = emit_low_four_digits(scratch + 16, c + 6 * a1 + 9496 * a2 + 7671 * a3);
  c = emit_low_four_digits(scratch + 12, c + 42 * a2 + 4749 * a3);
  c = emit_low_four_digits(scratch + 8, c + 281 * a3);
  emit_four_digits(scratch + 4, c);
  uint32_t first = 0;
  while (first < 20 && scratch[first] == '0')
    first++;
  return 20 - first;
}

// Octal or hexadecimal digits by bit groups, written backwards from
// scratch + 22; returns their number.
uint32_t power_of_two_digits(uint64_t value, uint32_t shift, bool upper, char *scratch)
{
  static const char DIGITS[] = "0123456789ABCDEF";
  uint32_t mask = (1u << shift) - 1;
  uint32_t count = 0;
  while (value != 0) {
    char digit = DIGITS[static_cast<uint32_t>(value) & mask];
    if (!upper && digit >= 'A')
      digit = static_cast<char>(digit - 'A' + 'a');
    scratch[21 - count] = digit;
    count++;
    value >>= shift;
  }
  return count;
}

void format_number(format_output &out, format_spec spec, char conversion, uint64_t value,
                   bool negative)
{
  char sign = 0;
  if (conversion == 'd' || conversion == 'i') {
    if (negative)
      sign = '-';
    else if (spec.plus)
      sign = '+';
    else if (spec.space)
      sign = ' ';
  }
  if (conversion == 'd' || conversion == 'i' || conversion == 'u')
    spec.alternate = false;

  char scratch[22];
  const char *digits;
  uint32_t digit_count;
  if (conversion == 'o') {
    digit_count = power_of_two_digits(value, 3, false, scratch);
    digits = scratch + 22 - digit_count;
  } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
    digit_count = power_of_two_digits(value, 4, conversion == 'X', scratch);
    digits = scratch + 22 - digit_count;
  } else {
    digit_count = decimal_digits(value, scratch);
    digits = scratch + 20 - digit_count;
  }

  int64_t width = spec.width;
  if (sign != 0)
    width--;
  int64_t n = spec.has_precision ? spec.precision : 1;
  if (n < digit_count)
    n = digit_count;
  const char *prefix = nullptr;
  if (spec.alternate) {
    if (conversion == 'o') {
      if (n == digit_count)
        n++;
    } else if (n > 0) {
      prefix = conversion == 'X' ? "0X" : "0x";
      width -= 2;
    }
  }
  if (spec.zero && n < width)
    n = width;

  if (!spec.left)
    put_repeated(out, ' ', width - n);
  if (sign != 0)
    put_byte(out, sign);
  if (prefix != nullptr)
    put_bytes(out, prefix, 2);
  put_repeated(out, '0', n - digit_count);
  put_bytes(out, digits, digit_count);
  if (spec.left)
    put_repeated(out, ' ', width - n);
}

enum class length_modifier { NONE, HH, H, L, LL };

// An integer argument: "ll" takes 64 bits, everything else one 32-bit slot,
// narrowed to 8 ("hh") or 16 ("h") bits and sign- or zero-extended.
uint64_t read_integer(va_list *args, length_modifier modifier, bool is_signed)
{
  if (modifier == length_modifier::LL)
    return va_arg(*args, uint64_t);
  uint32_t slot = va_arg(*args, uint32_t);
  if (modifier == length_modifier::HH)
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(slot)))
                     : static_cast<uint8_t>(slot);
  if (modifier == length_modifier::H)
    return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(slot)))
                     : static_cast<uint16_t>(slot);
  return is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(slot))) : slot;
}

// Reads the flags, width, precision and length modifier of one conversion,
// from just after its '%' up to the conversion character, where *p is left.
// A width or precision of '*' is taken from the arguments.
void parse_conversion_spec(const char **p, va_list *args, format_spec *spec,
                           length_modifier *modifier)
{
  const char *q = *p;
  *spec = {};
  for (;; q++) {
    if (*q == '-')
      spec->left = true;
    else if (*q == '0')
      spec->zero = true;
    else if (*q == '+')
      spec->plus = true;
    else if (*q == ' ')
      spec->space = true;
    else if (*q == '#')
      spec->alternate = true;
    else
      break;
  }
  int32_t width = read_format_number(&q, args);
  if (width < 0) {
    spec->left = true;
    spec->width = 0u - static_cast<uint32_t>(width);
  } else {
    spec->width = static_cast<uint32_t>(width);
  }
  if (spec->left)
    spec->zero = false;
  if (*q == '.') {
    q++;
    int32_t precision = read_format_number(&q, args);
    if (precision >= 0) {
      spec->has_precision = true;
      spec->precision = precision;
      spec->zero = false;
    }
  }

  *modifier = length_modifier::NONE;
  if (*q == 'h') {
    q++;
    *modifier = length_modifier::H;
    if (*q == 'h') {
      q++;
      *modifier = length_modifier::HH;
    }
  } else if (*q == 'l') {
    q++;
    *modifier = length_modifier::L;
    if (*q == 'l') {
      q++;
      *modifier = length_modifier::LL;
    }
  }
  *p = q;
}

// Formats one conversion with its argument. False for a character that is
// no supported conversion (which ends the formatting).
bool format_conversion(format_output &out, format_spec spec, length_modifier modifier,
                       char conversion, va_list *args)
{
  switch (conversion) {
  case 'c': {
    uint32_t slot = va_arg(*args, uint32_t);
    if (modifier == length_modifier::L) {
      char16_t units[2] = {static_cast<char16_t>(slot), 0};
      format_utf16(out, spec, units, INT32_LARGEST);
    } else {
      pad_before(out, spec, 1);
      put_byte(out, static_cast<char>(slot));
      pad_after(out, spec, 1);
    }
    return true;
  }
  case 's':
    if (modifier == length_modifier::L) {
      const char16_t *units = va_arg(*args, const char16_t *);
      if (units == nullptr) {
        format_narrow_string(out, spec, nullptr);
      } else {
        uint32_t limit = spec.has_precision ? static_cast<uint32_t>(spec.precision)
                                            : static_cast<uint32_t>(INT32_LARGEST);
        format_utf16(out, spec, units, limit);
      }
    } else {
      format_narrow_string(out, spec, va_arg(*args, const char *));
    }
    return true;
  case 'd':
  case 'i': {
    int64_t value = static_cast<int64_t>(read_integer(args, modifier, true));
    bool negative = value < 0;
    uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    format_number(out, spec, conversion, magnitude, negative);
    return true;
  }
  case 'u':
  case 'o':
  case 'x':
  case 'X':
    format_number(out, spec, conversion, read_integer(args, modifier, false), false);
    return true;
  case 'p':
    if (!spec.has_precision) {
      spec.has_precision = true;
      spec.precision = 8;
    }
    format_number(out, spec, 'p', reinterpret_cast<uintptr_t>(va_arg(*args, const void *)), false);
    return true;
  default:
    // Unsupported conversion, '%' after flags or width, or the end of the
    // format inside a conversion.
    return false;
  }
}

}  // namespace

int32_t format_string_va(char *buffer, uint32_t size, const char *format, va_list caller_args)
{
  format_output out = {buffer, size, 0};
  va_list args;
  va_copy(args, caller_args);

  const char *p = format;
  while (*p != 0) {
    if (*p != '%') {
      put_byte(out, *p++);
      continue;
    }
    p++;
    if (*p == '%') {
      put_byte(out, '%');
      p++;
      continue;
    }
    format_spec spec;
    length_modifier modifier;
    parse_conversion_spec(&p, &args, &spec, &modifier);
    if (!format_conversion(out, spec, modifier, *p, &args))
      break;
    p++;
  }
  va_end(args);

  if (size != 0)
    buffer[out.length < size - 1 ? out.length : size - 1] = 0;
  return static_cast<int32_t>(out.length);
}

int32_t format_string(char *buffer, uint32_t size, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  int32_t length = format_string_va(buffer, size, format, args);
  va_end(args);
  return length;
}
