// Measurement into the TPM (TCG2) or the platform's measurement registers.
#include "efi_stub/providers/measure.h"

#include "efi_stub/core/firmware.h"
#include "efi_stub/core/owned.h"
#include "platform/efi/proto/tcg2.h"

// Hashes a buffer into PCR 9, or into the measurement register that stands for it, and logs the
// event with the tag and text of the chosen table row. TCG2 is preferred; the CC protocol is tried
// only when TCG2 yields no pointer. Both take the same record, built in pool memory and released
// once the call returns. With neither protocol the result is EFI_UNSUPPORTED without a warning,
// while later failures go through measure_failed.
constexpr uint32_t MEASURED_PCR = 9;

const measured_event measured_event_table[2] = {
    {MEASURED_PCR, 0x8f3b22ec, 13, "Kestu initrd"},
    {MEASURED_PCR, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

static_assert(sizeof("Kestu initrd") == 13);
static_assert(sizeof("LOADED_IMAGE::LoadOptions") == 26);
static_assert(MEASURED_EVENT_RECORD_HEADER ==
              sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent));

namespace {

EFI_STATUS measure_failed(measured_event_row row, EFI_STATUS status)
{
  return log_warning(status, "Failed to measure data for event %d: 0x%lx\n", (int)row,
                     (unsigned long)status);
}

}  // namespace

EFI_STATUS measure_buffer_to_pcr(uint32_t address, uint32_t size, measured_event_row row)
{
  EFI_BOOT_SERVICES *bs = boot_services();
  const measured_event &ev = measured_event_table[row];

  // The pointer decides, not the status.
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  uint32_t index = ev.pcr;
  bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2);
  if (!tcg2) {
    bs->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, (void **)&cc);
    if (!cc)
      return EFI_UNSUPPORTED;
    // CC registers have their own numbering, so `index` is replaced by the mapped one; with TCG2
    // it stays the row's PCR.
    EFI_STATUS status = cc->MapPcrToMrIndex(cc, ev.pcr, &index);
    if (status != EFI_SUCCESS)
      return measure_failed(row, status);
  }

  // The text follows the fixed part directly: 26 + 13 = 39 bytes for the initrd row.
  uint32_t record_size = MEASURED_EVENT_RECORD_HEADER + ev.description_length;
  pool_block block;
  EFI_STATUS status = block.allocate(EfiLoaderData, record_size);
  if (status != EFI_SUCCESS)
    return measure_failed(row, status);
  EFI_TCG2_EVENT *record = block.get<EFI_TCG2_EVENT>();

  record->Size = record_size;
  record->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  record->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  record->Header.PCRIndex = index;
  record->Header.EventType = EV_EVENT_TAG;
  TCG_PCClientTaggedEvent *tagged = (TCG_PCClientTaggedEvent *)record->Event;
  tagged->taggedEventID = ev.tagged_event_id;
  tagged->taggedEventDataSize = ev.description_length;
  memcpy(tagged->taggedEventData, ev.description, ev.description_length);

  if (tcg2)
    status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, record);
  else
    status = cc->HashLogExtendEvent(cc, 0, address, size, record);
  // Released before the status is looked at, so success and failure both give the record back.
  block.reset();
  if (status != EFI_SUCCESS)
    return measure_failed(row, status);
  return EFI_SUCCESS;
}
