// Console output and the levelled log of the EFI stub.
//
// A format handed to log_message may begin with the byte 0x01 and a level
// digit ('0'..'7'); 0x01 'c' marks a message without level. A levelled
// message is printed only when its level is below log_level and then gets
// "EFI stub: " in front.
#pragma once

#include <stdint.h>

#include "efi_stub/core/format.h"
#include "platform/efi/efi.h"

// The firmware's system table, stored by the PE entry before anything else;
// every firmware call of the stub goes through it.
extern EFI_SYSTEM_TABLE *system_table;

// Console threshold: 7 at start, 4 after "quiet", 10 after "efi=debug".
extern int32_t log_level;

constexpr int32_t LOG_LEVEL_ERROR = 3;
constexpr int32_t LOG_LEVEL_WARNING = 4;
constexpr int32_t LOG_LEVEL_INFO = 6;
constexpr int32_t LOG_LEVEL_DEBUG = 7;

// Level prefixes for format strings: LOG_ERROR "Failed ...\n".
#define LOG_PREFIX       "\001"
#define LOG_ERROR        LOG_PREFIX "3"
#define LOG_WARNING      LOG_PREFIX "4"
#define LOG_INFO         LOG_PREFIX "6"
#define LOG_DEBUG        LOG_PREFIX "7"
#define LOG_CONTINUATION LOG_PREFIX "c"

// Formats and prints a message. Returns 0 when the level filter suppressed
// it, the length of the text (0..255) when printed whole, -1 when cut.
int32_t log_message(const char *format, ...);

// Hands a NUL-terminated UTF-16 string to ConOut's OutputString and returns
// its status. Only console_write_utf8 calls it.
EFI_STATUS console_write_utf16(const CHAR16 *text);

// Writes UTF-8 text to the console, with a carriage return before every
// line feed; malformed bytes show as the UTF-16 unit of their own value.
void console_write_utf8(const char *text);

// An error is one line: log it at level 3 with the "ERROR: " text and hand
// back the status it was given, as in `return log_error(status, "Failed
// ...\n");`. The format must be a string literal.
#define log_error(status, format, ...) \
  (log_message(LOG_ERROR "ERROR: " format __VA_OPT__(, ) __VA_ARGS__), (status))
// Warnings likewise, at level 4 with "WARNING: ".
#define log_warning(status, format, ...) \
  (log_message(LOG_WARNING "WARNING: " format __VA_OPT__(, ) __VA_ARGS__), (status))
