// The processor state the firmware started the stub in, recorded for the
// kernel, and the check that the processor has the Large Physical Address
// Extension the kernel needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/efi/efi.h"

// Handed to the kernel under KESTU_CPU_MODE_TABLE_GUID (16 bytes of
// EfiLoaderData pool). The hand-over words are written only at the
// hand-over; the record is published with them as the pool gave them.
struct cpu_mode_record {
  uint32_t entry_cpsr;      // CPSR at the check
  uint32_t entry_sctlr;     // HSCTLR when entered in HYP mode, else SCTLR
  uint32_t handover_cpsr;   // CPSR just before the hand-over
  uint32_t handover_sctlr;  // HSCTLR in HYP mode, else SCTLR, at that moment
};
EFI_LAYOUT(sizeof(cpu_mode_record) == 16);
EFI_LAYOUT(offsetof(cpu_mode_record, entry_cpsr) == 0);
EFI_LAYOUT(offsetof(cpu_mode_record, entry_sctlr) == 4);
EFI_LAYOUT(offsetof(cpu_mode_record, handover_cpsr) == 8);
EFI_LAYOUT(offsetof(cpu_mode_record, handover_sctlr) == 12);

// The record once the check has allocated it, else null.
extern cpu_mode_record *cpu_mode_record_ptr;

// Logs the mode and MMU state, publishes the record and refuses a processor
// without LPAE: EFI_SUCCESS, EFI_UNSUPPORTED (table withdrawn, record freed),
// or the status of the failing AllocatePool or InstallConfigurationTable.
EFI_STATUS check_cpu_and_record_state();

// Completes the record just before the hand-over; calls no firmware service
// (boot services have ended).
void record_cpu_state_at_handover();

// Memory model feature register 0, VMSA field (bits 3:0), as a signed
// number: 5 and above mean VMSAv7 with the Large Physical Address Extension.
constexpr int32_t VMSA_LPAE_MIN = 5;
