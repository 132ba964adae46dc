// The stub's printf-like formatter: integer, string and character
// conversions, UTF-16 to UTF-8 conversion ("%ls", "%lc") and 64-bit decimal
// numbers without division. Pure computation over the caller's buffer; no
// allocation, no globals.
#pragma once

#include <stdarg.h>
#include <stdint.h>

// Writes the formatted text into buffer, storing only the bytes whose
// position is below size, and ends the stored text with a NUL when size is
// not 0. Returns the length the whole text would have: a result of size or
// more means the text was cut.
int32_t format_string_va(char *buffer, uint32_t size, const char *format, va_list args);
// No printf format attribute: "%ls" takes UTF-16 units (char16_t), not wchar_t.
int32_t format_string(char *buffer, uint32_t size, const char *format, ...);
