// File access: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL opens a volume, whose
// EFI_FILE_PROTOCOL opens, reads and describes files (EFI_FILE_INFO).
#pragma once

#include "platform/efi/efi.h"

// Declares the firmware's file interface as structs whose members must sit exactly where the
// firmware puts them. Control runs from a volume's OpenVolume to its root handle, from that
// handle's Open to a further one, then through GetInfo and Read to Close. Members typed void * in
// the protocol struct have no signature here and only hold their slot. The EFI_LAYOUT32 figures
// count 4-byte pointers.
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    EFI_GUID_INIT(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Names a record type for GetInfo, not a protocol to look up. It differs from
// EFI_DEVICE_PATH_PROTOCOL_GUID only in the last digit of the first word, 92 against 91.
constexpr EFI_GUID EFI_FILE_INFO_ID =
    EFI_GUID_INIT(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct EFI_FILE_PROTOCOL {
  efi_u64 Revision;
  EFI_STATUS(EFIAPI *Open)
  (EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *file_name,
   uint64_t open_mode, uint64_t attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
  void *Delete;
  // *buffer_size is the buffer's capacity on entry and the bytes read on return, so it must be set
  // again before each call. For a file, success with 0 bytes means its end.
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer);
  void *Write;
  void *GetPosition;
  void *SetPosition;
  // A buffer that is too small fails with EFI_BUFFER_TOO_SMALL and leaves the needed size in
  // *buffer_size.
  EFI_STATUS(EFIAPI *GetInfo)
  (EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN *buffer_size, void *buffer);
  void *SetInfo;
  void *Flush;
  // The slots from here on exist only from the protocol's second revision; Revision tells whether
  // they may be read.
  void *OpenEx;
  void *ReadEx;
  void *WriteEx;
  void *FlushEx;
};
EFI_LAYOUT32(sizeof(EFI_FILE_PROTOCOL) == 64);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Revision) == 0);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Delete) == 16);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Write) == 24);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 28);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 32);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 40);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, Flush) == 44);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 48);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, ReadEx) == 52);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, WriteEx) == 56);
EFI_LAYOUT32(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  efi_u64 Revision;
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
EFI_LAYOUT32(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, Revision) == 0);
EFI_LAYOUT32(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_TIME {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
EFI_LAYOUT(sizeof(EFI_TIME) == 16);
EFI_LAYOUT(offsetof(EFI_TIME, Nanosecond) == 8);
EFI_LAYOUT(offsetof(EFI_TIME, TimeZone) == 12);

// Fixed part of the record GetInfo(EFI_FILE_INFO_ID) writes; the file name
// (UTF-16, NUL-terminated) follows at offset 80.
struct EFI_FILE_INFO {
  // Bytes of the whole record with its name, unlike FileSize, which counts the contents: a
  // two-letter name gives 80 + 3 * 2 = 86.
  efi_u64 Size;
  efi_u64 FileSize;
  efi_u64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  efi_u64 Attribute;
  CHAR16 FileName[];
};
EFI_LAYOUT(sizeof(EFI_FILE_INFO) == 80);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, Size) == 0);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, FileSize) == 8);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, CreateTime) == 24);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, Attribute) == 72);
EFI_LAYOUT(offsetof(EFI_FILE_INFO, FileName) == 80);
