// Fuzz target: sizing the TPM event log from hostile event records. The
// first byte chooses the format (bit 0: crypto-agile), the next two the last
// event's offset in the log and the two after them the log's length; the
// rest is the log followed by the final-events table, in one exactly sized
// block. Checked: no read outside the block (AddressSanitizer), a size that
// never reaches past the block or leaves no room for the record's overhead,
// an event size that fits the memory behind the event, and a final-events
// size that fits the table's events.
#include <stdlib.h>
#include <string.h>

#include "efi_stub/fuzz/fuzz_require.h"
#include "efi_stub/providers/tpm_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 6)
    return 0;
  uint32_t format =
      data[0] & 1 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  size_t bytes = size - 5;
  size_t log_length = (data[3] | data[4] << 8) % (bytes + 1);
  size_t last = log_length == 0 ? 0 : (data[1] | data[2] << 8) % log_length;

  uint8_t *block = static_cast<uint8_t *>(malloc(bytes));
  memcpy(block, data + 5, bytes);
  uintptr_t limit = reinterpret_cast<uintptr_t>(block) + bytes - 1;

  uint32_t log_size = 0;
  REQUIRE(tpm_log_size(format, block, block + last, limit, &log_size));
  REQUIRE(log_size >= last);
  REQUIRE(log_size <= bytes);
  REQUIRE(log_size <= 0xffffffffu - TPM_LOG_RECORD_OVERHEAD);

  uint32_t event = crypto_agile_event_size(block + last, block, limit);
  REQUIRE(event <= bytes - last);

  const auto *final = reinterpret_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(block + log_length);
  uint32_t final_size = final_events_size(log_length < bytes ? final : nullptr, block, limit);
  REQUIRE(final_size == 0 || bytes - log_length >= 16 + static_cast<size_t>(final_size));

  free(block);
  return 0;
}
