// Measurement of buffers into PCR 9, logged as tagged events.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_stub/core/providers.h"
#include "platform/efi/efi.h"

constexpr uint32_t MEASURED_DESCRIPTION_MAX = 52;

// One thing the stub measures: where, under which tag, with what text.
struct measured_event {
  uint32_t pcr;                                // PCR index
  uint32_t tagged_event_id;                    // taggedEventID
  uint32_t description_length;                 // bytes, NUL included
  char description[MEASURED_DESCRIPTION_MAX];  // taggedEventData
};

extern const measured_event measured_event_table[2];

// Size of the event record before the description: the event header (18
// bytes) and the tagged event's id and size.
constexpr uint32_t MEASURED_EVENT_RECORD_HEADER = 26;

// measure_buffer_to_pcr and the rows are declared in efi_stub/core/providers.h.
