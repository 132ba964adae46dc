// The TPM event log: found through TCG2 (or the confidential-computing
// measurement protocol), sized from its event records, and copied into a
// record for the kernel.
#include "efi_stub/providers/tpm_log.h"

#include <string.h>

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/owned.h"
#include "efi_stub/core/table_guids.h"

namespace {

constexpr uint8_t SPEC_ID_SIGNATURE[TCG_SPEC_ID_SIGNATURE_SIZE] = "Spec ID Event03";

// Offsets inside the first event of a crypto-agile log.
constexpr uint32_t SPEC_ID_DATA = offsetof(TCG_PCR_EVENT, Event);
constexpr uint32_t SPEC_ID_ALGORITHMS =
    SPEC_ID_DATA + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms);
constexpr uint32_t SPEC_ID_LIST = SPEC_ID_DATA + offsetof(TCG_EfiSpecIDEventStruct, digestSizes);
constexpr uint32_t SPEC_ID_ENTRY = sizeof(TCG_EfiSpecIdEventAlgorithmSize);
static_assert(SPEC_ID_ALGORITHMS == 56 && SPEC_ID_LIST == 60);

// The `n` bytes from address `at` all lie at or below `limit`.
bool readable(uintptr_t at, uint64_t n, uintptr_t limit)
{
  return n == 0 || (at <= limit && n - 1 <= (uint64_t)(limit - at));
}

uint16_t read16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t read32(const uint8_t *p)
{
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The number of digest algorithms of a crypto-agile log's first event, or 0
// when the event is not the TCG "Spec ID Event" header (or its list is unreadable).
uint32_t spec_id_algorithms(const uint8_t *first, uintptr_t limit)
{
  if (!readable((uintptr_t)first, SPEC_ID_LIST, limit))
    return 0;
  if (read32(first + offsetof(TCG_PCR_EVENT, PCRIndex)) != 0)
    return 0;
  if (read32(first + offsetof(TCG_PCR_EVENT, EventType)) != EV_NO_ACTION)
    return 0;
  for (uint32_t i = 0; i < TCG_SHA1_DIGEST_SIZE; i++)
    if (first[offsetof(TCG_PCR_EVENT, Digest) + i] != 0)
      return 0;
  if (memcmp(first + SPEC_ID_DATA, SPEC_ID_SIGNATURE, sizeof SPEC_ID_SIGNATURE) != 0)
    return 0;
  uint32_t algorithms = read32(first + SPEC_ID_ALGORITHMS);
  if (!readable((uintptr_t)first, SPEC_ID_LIST + (uint64_t)algorithms * SPEC_ID_ENTRY, limit))
    return 0;
  return algorithms;
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t *event, const uint8_t *log_start, uintptr_t limit)
{
  uint32_t algorithms = spec_id_algorithms(log_start, limit);
  if (algorithms == 0)
    return 0;
  const uint8_t *list = log_start + SPEC_ID_LIST;

  uintptr_t at = (uintptr_t)event;
  if (!readable(at, sizeof(TCG_PCR_EVENT2_HEADER), limit))
    return 0;
  uint32_t count = read32(event + offsetof(TCG_PCR_EVENT2_HEADER, DigestCount));
  if (count != algorithms)
    return 0;

  // Offsets from the event, kept in 64 bits and checked before each read.
  uint64_t offset = sizeof(TCG_PCR_EVENT2_HEADER);
  for (uint32_t i = 0; i < count; i++) {
    if (!readable(at, offset + 2, limit))
      return 0;
    uint16_t id = read16(event + offset);
    offset += 2;
    uint32_t j = 0;
    while (j < algorithms && read16(list + j * SPEC_ID_ENTRY) != id)
      j++;
    if (j == algorithms)
      return 0;
    offset += read16(list + j * SPEC_ID_ENTRY + 2);
  }
  if (!readable(at, offset + 4, limit))
    return 0;
  uint32_t data_size = read32(event + offset);
  if (data_size == 0 && read32(event + offsetof(TCG_PCR_EVENT2_HEADER, EventType)) == 0)
    return 0;
  offset += 4 + (uint64_t)data_size;
  if (offset > 0xffffffffu || !readable(at, offset, limit))
    return 0;
  return (uint32_t)offset;
}

bool tpm_log_size(uint32_t format, const uint8_t *start, const uint8_t *last, uintptr_t limit,
                  uint32_t *size)
{
  uintptr_t from = (uintptr_t)start, at = (uintptr_t)last;
  if (at < from)
    return false;
  uint64_t before = at - from;
  uint64_t event = 0;
  if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    event = crypto_agile_event_size(last, start, limit);
  } else if (readable(at, sizeof(TCG_PCR_EVENT), limit)) {
    uint64_t whole =
        sizeof(TCG_PCR_EVENT) + (uint64_t)read32(last + offsetof(TCG_PCR_EVENT, EventSize));
    if (readable(at, whole, limit))
      event = whole;
  }
  // The record adds its overhead to the size in 32 bits.
  constexpr uint64_t largest = 0xffffffffu - TPM_LOG_RECORD_OVERHEAD;
  if (before + event > largest)
    event = 0;
  if (before > largest)
    return false;
  *size = (uint32_t)(before + event);
  return true;
}

uint32_t final_events_size(const EFI_TCG2_FINAL_EVENTS_TABLE *final, const uint8_t *log_start,
                           uintptr_t limit)
{
  uintptr_t table = (uintptr_t) final;
  if (!final || !readable(table, sizeof(EFI_TCG2_FINAL_EVENTS_TABLE), limit))
    return 0;
  const uint8_t *bytes = (const uint8_t *) final;
  const uint8_t *number = bytes + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents);
  if (read32(number) == 0 && read32(number + 4) == 0)
    return 0;
  int32_t n = (int32_t)read32(number);

  uint64_t offset = offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event);
  while (n > 0) {
    if (!readable(table, offset + 1, limit))
      break;
    uint32_t k = crypto_agile_event_size(bytes + offset, log_start, limit);
    // An event that cannot be sized would be looked at again on every later
    // pass and add nothing: stopping here gives the same sum.
    if (k == 0)
      break;
    offset += k;
    n--;
  }
  return (uint32_t)(offset - offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event));
}

void publish_tpm_event_log(uint32_t format, uint64_t start, uint64_t last,
                           const EFI_TCG2_FINAL_EVENTS_TABLE *final)
{
  // A log out of the stub's reach (or at 0) cannot be copied; a last event
  // out of reach lies below any reachable start and is refused by the sizing.
  const uint8_t *log = (const uint8_t *)phys_to_ptr(start);
  if (!log)
    return;
  uint32_t size = 0;
  if (last != 0 &&
      !tpm_log_size(format, log, (const uint8_t *)phys_to_ptr(last), UINTPTR_MAX, &size))
    return;

  pool_block block;
  if (block.allocate(EfiACPIReclaimMemory, size + TPM_LOG_RECORD_OVERHEAD) != EFI_SUCCESS) {
    log_message(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  tpm_log_record *record = block.get<tpm_log_record>();
  memset(record, 0, size + TPM_LOG_RECORD_OVERHEAD);
  record->size = size;
  record->final_events_size = final_events_size(final, log, UINTPTR_MAX);
  record->format = (uint8_t)format;
  memcpy(record->log, log, size);

  if (boot_services()->InstallConfigurationTable(&KESTU_TPM_LOG_TABLE_GUID, record) == EFI_SUCCESS)
    block.release();  // the kernel's now
}

void collect_tpm_event_log()
{
  EFI_BOOT_SERVICES *bs = boot_services();
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;  // not consulted: the copy is what the firmware kept
  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  const EFI_TCG2_FINAL_EVENTS_TABLE *final = nullptr;
  EFI_STATUS status;

  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2) == EFI_SUCCESS && tcg2) {
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    if (status == EFI_SUCCESS && location != 0) {
      final = (const EFI_TCG2_FINAL_EVENTS_TABLE *)find_configuration_table(
          EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      // A firmware without a crypto-agile log may still keep a TCG 1.2 one.
      status =
          tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated);
      format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }
  } else {
    if (bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&cc) !=
            EFI_SUCCESS ||
        !cc)
      return;
    status = cc->GetEventLog(cc, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated);
    final = (const EFI_TCG2_FINAL_EVENTS_TABLE *)find_configuration_table(
        EFI_CC_FINAL_EVENTS_TABLE_GUID);
  }
  if (status != EFI_SUCCESS || location == 0)
    return;
  publish_tpm_event_log(format, location, last, final);
}
