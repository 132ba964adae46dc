// Measurement of buffers into PCR 9, logged as tagged events.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/efi/efi.h"

constexpr uint32_t MEASURED_DESCRIPTION_MAX = 52;

// One thing the stub measures: where, under which tag, with what text.
struct measured_event {
  uint32_t pcr;                                    // PCR index
  uint32_t tagged_event_id;                        // taggedEventID
  uint32_t description_length;                     // bytes, NUL included
  char description[MEASURED_DESCRIPTION_MAX];      // taggedEventData
};

enum measured_event_row : uint32_t {
  MEASURED_EVENT_INITRD = 0,        // the initial ramdisk from its media path
  MEASURED_EVENT_LOAD_OPTIONS = 1,  // the raw load options
};

extern const measured_event measured_event_table[2];

// Size of the event record before the description: the event header (18
// bytes) and the tagged event's id and size.
constexpr uint32_t MEASURED_EVENT_RECORD_HEADER = 26;

// Hashes [address, address + size) into the row's PCR through TCG2, or, only
// when TCG2 is absent, through the confidential-computing protocol into the
// register the PCR maps to. EFI_UNSUPPORTED (silently) without either;
// otherwise EFI_SUCCESS or the failing call's status, after a warning.
EFI_STATUS measure_buffer_to_pcr(uint32_t address, uint32_t size, measured_event_row row);
