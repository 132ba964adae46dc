// Console text output and input (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL,
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL), reached through the system table's ConOut
// and ConIn.
#pragma once

#include "platform/efi/efi.h"

// Writes text to the console and reads single keys from it. Output goes through OutputString;
// input is polled with ReadKeyStroke or waited for through the WaitForKey event, after which the
// key is still to be read. The remaining members are untyped and keep the typed ones at their
// offsets.
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Differs from the output GUID only in the last digit of the first word, c1 against c2.
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  void *Reset;
  // The string is NUL-terminated UTF-16; a new line at the left margin takes both a carriage
  // return and a line feed.
  EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
  void *TestString;
  void *QueryMode;
  void *SetMode;
  void *SetAttribute;
  void *ClearScreen;
  void *SetCursorPosition;
  void *EnableCursor;
  // Points to data, the console's current state, unlike the slots before it, which hold functions.
  void *Mode;
};
EFI_LAYOUT32(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset) == 0);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TestString) == 8);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 12);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 16);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 20);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 24);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 28);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 32);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

struct EFI_INPUT_KEY {
  // Non-zero for keys without a character, such as the arrows, where UnicodeChar is 0; both fields
  // are needed to tell keys apart.
  uint16_t ScanCode;
  CHAR16 UnicodeChar;
};
EFI_LAYOUT(sizeof(EFI_INPUT_KEY) == 4);
EFI_LAYOUT(offsetof(EFI_INPUT_KEY, ScanCode) == 0);
EFI_LAYOUT(offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  void *Reset;
  // Does not wait: with no key pending it returns EFI_NOT_READY.
  EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
  EFI_EVENT WaitForKey;
};
EFI_LAYOUT32(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, Reset) == 0);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);
