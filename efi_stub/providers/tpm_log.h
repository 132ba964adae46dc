// The copy of the firmware's TPM event log handed to the kernel, and the
// sizing of the log from its event records.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_stub/core/providers.h"
#include "platform/efi/efi.h"
#include "platform/efi/proto/tcg2.h"

// Installed under KESTU_TPM_LOG_TABLE_GUID in EfiACPIReclaimMemory pool of
// size + TPM_LOG_RECORD_OVERHEAD bytes, zero-filled first.
struct __attribute__((packed)) tpm_log_record {
  uint32_t size;               // bytes of the log that follow
  uint32_t final_events_size;  // bytes of the final-events table's events at the copy (0: none)
  uint8_t format;              // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
  uint8_t log[];               // the log from its start, then 3 zero bytes
};
EFI_LAYOUT(sizeof(tpm_log_record) == 9);
EFI_LAYOUT(offsetof(tpm_log_record, size) == 0);
EFI_LAYOUT(offsetof(tpm_log_record, final_events_size) == 4);
EFI_LAYOUT(offsetof(tpm_log_record, format) == 8);
EFI_LAYOUT(offsetof(tpm_log_record, log) == 9);

constexpr uint32_t TPM_LOG_RECORD_OVERHEAD = 12;  // the 9-byte head and 3 zero bytes

// ---- Sizing: computations over memory ---------------------------------------
//
// The firmware says only where the log starts and where its last event
// begins. These routines read event records without trusting them: `limit`
// is the last address they may read (inclusive). On firmware every address
// is readable and the caller passes UINTPTR_MAX, which still refuses any
// record that would wrap around the address space; tests pass the end of
// their buffer, so a truncated record is refused instead of overrun.

// Length in bytes of the crypto-agile event at `event`, with the digest
// sizes from the log's first event (at `log_start`, which must carry the
// "Spec ID Event03" header); 0 when it cannot be worked out.
uint32_t crypto_agile_event_size(const uint8_t *event, const uint8_t *log_start, uintptr_t limit);

// The log's size in bytes, from its start to the end of the event at `last`
// (non-null): in the TCG 1.2 form for format 1, crypto-agile for format 2.
// A last event that cannot be sized, or whose end would not leave room for
// the record's overhead in 32 bits, is left out. False when `last` lies
// below `start` (no log to copy).
bool tpm_log_size(uint32_t format, const uint8_t *start, const uint8_t *last, uintptr_t limit,
                  uint32_t *size);

// Bytes of the events a final-events table holds, walked with the log's
// digest sizes; the walk ends at the first event that cannot be sized.
// Null, 0 events, or a low count word of 0x80000000 or more give 0.
uint32_t final_events_size(const EFI_TCG2_FINAL_EVENTS_TABLE *final, const uint8_t *log_start,
                           uintptr_t limit);

// ---- Publishing ---------------------------------------------------------------

// Copies the log (format 1 or 2; `last` 0 for an empty log) with the size of
// the final-events table's events into a new record and installs it. A failed
// allocation is logged; a failed install frees the record quietly.
void publish_tpm_event_log(uint32_t format, uint64_t start, uint64_t last,
                           const EFI_TCG2_FINAL_EVENTS_TABLE *final);

// collect_tpm_event_log is declared in efi_stub/core/providers.h.
