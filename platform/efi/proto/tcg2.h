// Measurement into the TPM (EFI_TCG2_PROTOCOL) and, on confidential-computing
// platforms, into the platform's measurement registers
// (EFI_CC_MEASUREMENT_PROTOCOL); their event logs and final-events tables.
#pragma once

#include "platform/efi/efi.h"

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    EFI_GUID_INIT(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID =
    EFI_GUID_INIT(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b);
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID =
    EFI_GUID_INIT(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46);

typedef uint32_t EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint16_t EFI_TCG2_EVENT_HEADER_VERSION = 1;

// The event handed to HashLogExtendEvent; EFI_CC_EVENT has the same layout
// with MrIndex in place of PCRIndex. Packed: the header is 14 bytes.
struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  uint32_t HeaderSize;
  uint16_t HeaderVersion;
  uint32_t PCRIndex;
  uint32_t EventType;
};
EFI_LAYOUT(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT_HEADER, HeaderSize) == 0);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 6);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

struct __attribute__((packed)) EFI_TCG2_EVENT {
  uint32_t Size;  // the whole event, header and data
  EFI_TCG2_EVENT_HEADER Header;
  uint8_t Event[];
};
EFI_LAYOUT(sizeof(EFI_TCG2_EVENT) == 18);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT, Size) == 0);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT, Header) == 4);
EFI_LAYOUT(offsetof(EFI_TCG2_EVENT, Event) == 18);

typedef EFI_TCG2_EVENT EFI_CC_EVENT;
typedef uint32_t EFI_CC_MR_INDEX;

// Event data of an EV_EVENT_TAG event (TCG_PCClientTaggedEvent).
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  uint32_t taggedEventID;
  uint32_t taggedEventDataSize;
  uint8_t taggedEventData[];
};
EFI_LAYOUT(sizeof(TCG_PCClientTaggedEvent) == 8);
EFI_LAYOUT(offsetof(TCG_PCClientTaggedEvent, taggedEventID) == 0);
EFI_LAYOUT(offsetof(TCG_PCClientTaggedEvent, taggedEventDataSize) == 4);
EFI_LAYOUT(offsetof(TCG_PCClientTaggedEvent, taggedEventData) == 8);

// EFI_TCG2_FINAL_EVENTS_TABLE and EFI_CC_FINAL_EVENTS_TABLE: the events
// (crypto-agile) logged after GetEventLog was first called.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  efi_u64 Version;
  efi_u64 NumberOfEvents;
  uint8_t Event[];
};
EFI_LAYOUT(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
EFI_LAYOUT(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Version) == 0);
EFI_LAYOUT(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
EFI_LAYOUT(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16);

struct EFI_TCG2_PROTOCOL {
  void *GetCapability;
  EFI_STATUS(EFIAPI *GetEventLog)
  (EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
   EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)
  (EFI_TCG2_PROTOCOL *self, uint64_t flags, uint64_t data_to_hash, uint64_t data_to_hash_len,
   EFI_TCG2_EVENT *event);
  void *SubmitCommand;
  void *GetActivePcrBanks;
  void *SetActivePcrBanks;
  void *GetResultOfSetActivePcrBanks;
};
EFI_LAYOUT32(sizeof(EFI_TCG2_PROTOCOL) == 28);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, GetCapability) == 0);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 8);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 12);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 16);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, SetActivePcrBanks) == 20);
EFI_LAYOUT32(offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 24);

struct EFI_CC_MEASUREMENT_PROTOCOL {
  void *GetCapability;
  EFI_STATUS(EFIAPI *GetEventLog)
  (EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
   EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)
  (EFI_CC_MEASUREMENT_PROTOCOL *self, uint64_t flags, uint64_t data_to_hash,
   uint64_t data_to_hash_len, EFI_CC_EVENT *event);
  EFI_STATUS(EFIAPI *MapPcrToMrIndex)
  (EFI_CC_MEASUREMENT_PROTOCOL *self, uint32_t pcr_index, EFI_CC_MR_INDEX *mr_index);
};
EFI_LAYOUT32(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 16);
EFI_LAYOUT32(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetCapability) == 0);
EFI_LAYOUT32(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 4);
EFI_LAYOUT32(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 8);
EFI_LAYOUT32(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 12);

// ---------------------------------------------------------------------------
// The event log as the firmware lays it out (TCG PC Client formats). Every
// field is little-endian and may sit at any alignment: readers go by these
// offsets, byte by byte, never through a pointer to the record.

// A TCG 1.2 event (TCG_PCR_EVENT): the only form of a format-1 log, and the
// form of the first event of a crypto-agile log.
constexpr uint32_t TCG_SHA1_DIGEST_SIZE = 20;
struct __attribute__((packed)) TCG_PCR_EVENT {
  uint32_t PCRIndex;
  uint32_t EventType;
  uint8_t Digest[TCG_SHA1_DIGEST_SIZE];
  uint32_t EventSize;  // bytes of Event
  uint8_t Event[];
};
EFI_LAYOUT(sizeof(TCG_PCR_EVENT) == 32);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT, PCRIndex) == 0);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT, EventType) == 4);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT, Digest) == 8);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT, EventSize) == 28);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT, Event) == 32);

// A crypto-agile event (TCG_PCR_EVENT2) up to its digests: DigestCount
// times a 16-bit algorithm id and that algorithm's digest, then a 32-bit
// event size and the event data.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEADER {
  uint32_t PCRIndex;
  uint32_t EventType;
  uint32_t DigestCount;
};
EFI_LAYOUT(sizeof(TCG_PCR_EVENT2_HEADER) == 12);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT2_HEADER, PCRIndex) == 0);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT2_HEADER, EventType) == 4);
EFI_LAYOUT(offsetof(TCG_PCR_EVENT2_HEADER, DigestCount) == 8);

// TPM algorithm ids of the digests most logs carry.
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000b;
constexpr uint16_t TPM_ALG_SHA384 = 0x000c;
constexpr uint16_t TPM_ALG_SHA512 = 0x000d;

// The event data of a crypto-agile log's first event
// (TCG_EfiSpecIDEventStruct): which digests every later event carries.
struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
  uint16_t algorithmId;
  uint16_t digestSize;
};
EFI_LAYOUT(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);
EFI_LAYOUT(offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId) == 0);
EFI_LAYOUT(offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize) == 2);

constexpr uint32_t TCG_SPEC_ID_SIGNATURE_SIZE = 16;  // "Spec ID Event03" and its NUL
struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
  uint8_t signature[TCG_SPEC_ID_SIGNATURE_SIZE];
  uint32_t platformClass;
  uint8_t specVersionMinor;
  uint8_t specVersionMajor;
  uint8_t specErrata;
  uint8_t uintnSize;
  uint32_t numberOfAlgorithms;
  TCG_EfiSpecIdEventAlgorithmSize digestSizes[];  // numberOfAlgorithms entries
  // (then a vendor-information size byte and the vendor information)
};
EFI_LAYOUT(sizeof(TCG_EfiSpecIDEventStruct) == 28);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, signature) == 0);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, platformClass) == 16);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, specVersionMinor) == 20);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, specVersionMajor) == 21);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, specErrata) == 22);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, uintnSize) == 23);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);
EFI_LAYOUT(offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 28);
