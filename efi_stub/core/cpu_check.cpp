// Processor check and CPU-mode record.
#include "efi_stub/core/cpu_check.h"

#include "efi_stub/core/data.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/table_guids.h"
#include "platform/arm/sysreg.h"

STUB_DATA(cpu_mode_record_ptr) cpu_mode_record *cpu_mode_record_ptr = nullptr;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & arm::PSR_MODE_MASK) == arm::PSR_MODE_HYP; }

// HSCTLR exists only in HYP mode; every other mode reads SCTLR.
uint32_t control_register_for(uint32_t cpsr)
{
  return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

}  // namespace

EFI_STATUS check_cpu_and_record_state()
{
  uint32_t cpsr = read_cpsr();
  uint32_t control = control_register_for(cpsr);
  log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
              (control & arm::SCTLR_M) ? "en" : "dis");

  // The record is published only once the processor is accepted; every
  // refusal withdraws the table and the owner frees the block.
  cpu_mode_record_ptr = nullptr;
  pool_block record;
  EFI_STATUS status = record.allocate(EfiLoaderData, sizeof(cpu_mode_record));
  if (status != EFI_SUCCESS)
    return log_error(status, "allocate_pool() failed\n");
  cpu_mode_record *r = record.get<cpu_mode_record>();
  r->entry_cpsr = cpsr;
  r->entry_sctlr = control;

  EFI_BOOT_SERVICES *bs = boot_services();
  status = bs->InstallConfigurationTable(&KESTU_CPU_MODE_TABLE_GUID, r);
  if (status != EFI_SUCCESS)
    return log_error(status, "install_configuration_table() failed\n");

  // Bits 3:0 as a signed 4-bit number: 8..15 are negative and refused too.
  int32_t vmsa = (int32_t)(read_id_mmfr0() << 28) >> 28;
  if (vmsa < VMSA_LPAE_MIN) {
    status = log_error(EFI_UNSUPPORTED, "This LPAE kernel is not supported by your CPU\n");
    bs->InstallConfigurationTable(&KESTU_CPU_MODE_TABLE_GUID, nullptr);
    return status;
  }
  cpu_mode_record_ptr = record.release<cpu_mode_record>();
  return EFI_SUCCESS;
}

void record_cpu_state_at_handover()
{
  // The mode is read afresh: it need not be the mode of the check.
  uint32_t cpsr = read_cpsr();
  cpu_mode_record_ptr->handover_cpsr = cpsr;
  cpu_mode_record_ptr->handover_sctlr = control_register_for(cpsr);
}
