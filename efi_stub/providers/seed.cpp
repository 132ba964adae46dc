// The entropy seed: random bytes from the firmware's generator and the
// "RandomSeed" variable, joined with a seed an earlier stage left, in one
// record for the kernel.
#include "efi_stub/providers/seed.h"

#include <string.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/table_guids.h"
#include "platform/efi/proto/rng.h"

namespace {

constexpr CHAR16 RANDOM_SEED_VARIABLE[] = u"RandomSeed";

// Seed bytes are cleared before their memory goes back to the firmware. The
// empty asm keeps the compiler from dropping the stores as dead before a
// free.
void wipe(void *bytes, uint32_t size)
{
  memset(bytes, 0, size);
  asm volatile("" : : "r"(bytes) : "memory");
}

void retaining_notice(const boot_seed_record *earlier)
{
  if (earlier)
    log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// No byte was obtained, or the record could not be installed: nothing of
// the new record survives, and an earlier record stays as it was.
EFI_STATUS discard(boot_seed_record *record, uint32_t size, const boot_seed_record *earlier,
                   EFI_STATUS status)
{
  wipe(record, size);
  boot_services()->FreePool(record);
  log_message(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  retaining_notice(earlier);
  return status;
}

}  // namespace

EFI_STATUS install_boot_seed()
{
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_RUNTIME_SERVICES *rt = runtime_services();

  EFI_RNG_PROTOCOL *rng = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&rng);
  if (status != EFI_SUCCESS)
    rng = nullptr;

  // The probe's status says nothing more than its size: 0 when there is no
  // such variable.
  UINTN variable_size = 0;
  rt->GetVariable(RANDOM_SEED_VARIABLE, &KESTU_BOOT_SEED_TABLE_GUID, nullptr, &variable_size,
                  nullptr);
  if (!rng && variable_size == 0)
    return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;

  boot_seed_record *earlier =
      (boot_seed_record *)find_configuration_table(KESTU_BOOT_SEED_TABLE_GUID);
  uint32_t taken = earlier && earlier->count <= BOOT_SEED_EARLIER_MAX ? earlier->count : 0;

  // Room for every source that might deliver; a size beyond 32 bits
  // becomes one the allocation refuses.
  uint64_t wanted =
      (uint64_t)sizeof(boot_seed_record) + (rng ? BOOT_SEED_RNG_BYTES : 0) + variable_size + taken;
  uint32_t size = wanted > 0xffffffffu ? 0xffffffffu : (uint32_t)wanted;

  boot_seed_record *record = nullptr;
  status = bs->AllocatePool(EfiACPIReclaimMemory, size, (void **)&record);
  if (status != EFI_SUCCESS) {
    log_message(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    retaining_notice(earlier);
    return status;
  }

  uint32_t count = 0;
  EFI_STATUS failed = EFI_SUCCESS;  // the last call that failed
  if (rng) {
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, BOOT_SEED_RNG_BYTES, record->seed);
    if (status == EFI_UNSUPPORTED)
      status = rng->GetRNG(rng, nullptr, BOOT_SEED_RNG_BYTES, record->seed);
    if (status == EFI_SUCCESS)
      count = BOOT_SEED_RNG_BYTES;
    else
      failed = status;
  }

  if (variable_size != 0) {
    // A seed whose deletion failed could be handed out again on the next
    // start: it counts only once the variable is gone.
    uint8_t *at = record->seed + count;
    UINTN read = variable_size;
    status = rt->GetVariable(RANDOM_SEED_VARIABLE, &KESTU_BOOT_SEED_TABLE_GUID, nullptr, &read, at);
    if (status == EFI_SUCCESS)
      status = rt->SetVariable(RANDOM_SEED_VARIABLE, &KESTU_BOOT_SEED_TABLE_GUID, 0, 0, nullptr);
    if (status == EFI_SUCCESS) {
      // Never more than the room reserved for it, whatever size comes back.
      count += read < variable_size ? (uint32_t)read : (uint32_t)variable_size;
    } else {
      wipe(at, variable_size);
      failed = status;
    }
  }

  // Nothing obtained. When no call failed either, the variable was read
  // empty: still not a success.
  if (count == 0)
    return discard(record, size, earlier, failed != EFI_SUCCESS ? failed : EFI_NOT_FOUND);

  if (taken != 0) {
    memcpy(record->seed + count, earlier->seed, taken);
    count += taken;
  }
  record->count = count;
  status = bs->InstallConfigurationTable(&KESTU_BOOT_SEED_TABLE_GUID, record);
  if (status != EFI_SUCCESS)
    return discard(record, size, earlier, status);

  // The earlier record has been replaced; its bytes now live in ours only.
  if (taken != 0) {
    wipe(earlier->seed, taken);
    bs->FreePool(earlier);
  }
  return EFI_SUCCESS;
}
