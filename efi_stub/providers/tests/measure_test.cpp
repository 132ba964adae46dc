// Measurement into PCR 9 through fake TCG2 and confidential-computing
// protocols: the exact event records, the choice of protocol, the failures.
#include "efi_stub/providers/measure.h"

#include "efi_stub/tests/firmware_test.h"
#include "platform/efi/proto/tcg2.h"

namespace {

// Drives measure_buffer_to_pcr against two fake measurement protocols and compares each event
// record with one built by hand. The fakes ignore their protocol argument and reach their state
// through the file-level pointers tcg2 and cc, which SetUp aims at the members of the running
// test. A test publishes one or both protocols, may set a failing status, makes the call, and then
// looks at the recorded hashes, the pool and the console.
struct hash_call {
  uint64_t flags, address, length;
  std::vector<uint8_t> record;
  // Type of the pool block that starts at the event, or 0xffffffff when the event was not in a
  // live pool block.
  uint32_t record_pool_type;
};

// Both protocols record what HashLogExtendEvent was given.
struct fake_tcg2 {
  EFI_TCG2_PROTOCOL proto{};
  std::vector<hash_call> hashes;
  // Returned only after the call has been recorded, so a failing hash still shows up in the list
  // above.
  EFI_STATUS status = EFI_SUCCESS;
};
struct fake_cc {
  EFI_CC_MEASUREMENT_PROTOCOL proto{};
  std::vector<hash_call> hashes;
  std::vector<uint32_t> mapped;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_STATUS map_status = EFI_SUCCESS;
  // Differs from PCR 9 on purpose: a record that carried the PCR number instead of the mapped
  // index would not match.
  uint32_t mr_index = 3;
};

fake_tcg2 *tcg2;
fake_cc *cc;

// Copies the record during the protocol call, because the caller has released the event by the
// time the test can look. The number of bytes copied comes from the event's own Size field.
hash_call capture(uint64_t flags, uint64_t address, uint64_t length, const EFI_TCG2_EVENT *ev)
{
  const uint8_t *b = (const uint8_t *)ev;
  auto &pool = fake_firmware::current->pool;
  auto it = pool.find((void *)ev);
  return {flags, address, length, std::vector<uint8_t>(b, b + ev->Size),
          it == pool.end() ? 0xffffffffu : it->second.type};
}

EFI_STATUS EFIAPI tcg2_hash(EFI_TCG2_PROTOCOL *, uint64_t flags, uint64_t address, uint64_t length,
                            EFI_TCG2_EVENT *ev)
{
  tcg2->hashes.push_back(capture(flags, address, length, ev));
  return tcg2->status;
}
EFI_STATUS EFIAPI cc_hash(EFI_CC_MEASUREMENT_PROTOCOL *, uint64_t flags, uint64_t address,
                          uint64_t length, EFI_CC_EVENT *ev)
{
  cc->hashes.push_back(capture(flags, address, length, ev));
  return cc->status;
}
EFI_STATUS EFIAPI cc_map(EFI_CC_MEASUREMENT_PROTOCOL *, uint32_t pcr, EFI_CC_MR_INDEX *mr)
{
  cc->mapped.push_back(pcr);
  // On failure the output is left unwritten, so a caller has no index to use.
  if (cc->map_status == EFI_SUCCESS)
    *mr = cc->mr_index;
  return cc->map_status;
}

class measure_test : public firmware_test {
 protected:
  // Fills in the entry points but publishes nothing, so a test that calls neither with_tcg2 nor
  // with_cc runs on a machine without either protocol.
  void SetUp() override
  {
    firmware_test::SetUp();
    tcg2 = &t;
    cc = &c;
    t.proto.HashLogExtendEvent = tcg2_hash;
    c.proto.HashLogExtendEvent = cc_hash;
    c.proto.MapPcrToMrIndex = cc_map;
  }
  void with_tcg2() { fw.add_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &t.proto); }
  void with_cc() { fw.add_protocol(fw.add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &c.proto); }

  fake_tcg2 t;
  fake_cc c;
  // The fakes record only address and length and do not read these bytes.
  uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
};

std::vector<uint8_t> le32(uint32_t v)
{
  // Lowest byte first whatever the host order: 0x8f3b22ed becomes ed 22 3b 8f.
  return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

// The record built from the fields, byte by byte.
std::vector<uint8_t> expected_record(uint32_t index, uint32_t id, const char *text,
                                     uint32_t text_len)
{
  std::vector<uint8_t> r;
  auto put = [&](std::vector<uint8_t> b) { r.insert(r.end(), b.begin(), b.end()); };
  // The fixed part is 4 + 4 + 2 + 4 + 4 + 4 + 4 = 26 bytes, so a 13-byte text gives 39 and a
  // 26-byte text gives 52.
  put(le32(26 + text_len));
  put(le32(14));
  put({1, 0});
  put(le32(index));
  put(le32(6));
  put(le32(id));
  put(le32(text_len));
  r.insert(r.end(), text, text + text_len);
  return r;
}

TEST_F(measure_test, Table)
{
  EXPECT_EQ(measured_event_table[0].pcr, 9u);
  EXPECT_EQ(measured_event_table[0].tagged_event_id, 0x8f3b22ecu);
  // Counts the terminating NUL: 12 characters plus 1. The other row has 25 plus 1.
  EXPECT_EQ(measured_event_table[0].description_length, 13u);
  EXPECT_STREQ(measured_event_table[0].description, "Kestu initrd");
  EXPECT_EQ(measured_event_table[1].pcr, 9u);
  EXPECT_EQ(measured_event_table[1].tagged_event_id, 0x8f3b22edu);
  EXPECT_EQ(measured_event_table[1].description_length, 26u);
  EXPECT_STREQ(measured_event_table[1].description, "LOADED_IMAGE::LoadOptions");
}

TEST_F(measure_test, RecordBytesForBothRows)
{
  with_tcg2();
  ASSERT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
  // A shifted address and a shorter length show that both are passed on as given.
  ASSERT_EQ(measure_buffer_to_pcr(fake_phys(data) + 2, 7, MEASURED_EVENT_INITRD), EFI_SUCCESS);
  ASSERT_EQ(t.hashes.size(), 2u);

  const hash_call &opts = t.hashes[0];
  EXPECT_EQ(opts.flags, 0u);
  EXPECT_EQ(opts.address, fake_phys(data));
  EXPECT_EQ(opts.length, 10u);  // exactly the buffer
  EXPECT_EQ(opts.record.size(), 52u);
  EXPECT_EQ(opts.record, expected_record(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions", 26));
  EXPECT_EQ(opts.record_pool_type, (uint32_t)EfiLoaderData);

  const hash_call &initrd = t.hashes[1];
  EXPECT_EQ(initrd.address, fake_phys(data) + 2);
  EXPECT_EQ(initrd.length, 7u);
  EXPECT_EQ(initrd.record.size(), 39u);
  EXPECT_EQ(initrd.record, expected_record(9, 0x8f3b22ec, "Kestu initrd", 13));

  EXPECT_TRUE(fw.pool.empty());  // the record lives for the call only
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(measure_test, Tcg2PreferredOverConfidentialComputing)
{
  // Published first, so the order of registration cannot be what makes TCG2 win.
  with_cc();
  with_tcg2();
  ASSERT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
  EXPECT_EQ(t.hashes.size(), 1u);
  EXPECT_TRUE(c.hashes.empty());
  EXPECT_TRUE(c.mapped.empty());
  // One lookup is enough: the search ends once TCG2 is found.
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 1u);
}

TEST_F(measure_test, ConfidentialComputingCarriesTheMappedIndex)
{
  with_cc();
  ASSERT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_INITRD), EFI_SUCCESS);
  // The PCR goes into the mapping and only the resulting index, 3, reaches the record.
  ASSERT_EQ(c.mapped, std::vector<uint32_t>{9});
  ASSERT_EQ(c.hashes.size(), 1u);
  EXPECT_EQ(c.hashes[0].record, expected_record(3, 0x8f3b22ec, "Kestu initrd", 13));
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(measure_test, NeitherProtocol)
{
  EXPECT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_INITRD), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
  // Both protocols were looked for before giving up, and nothing was allocated by then.
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 2u);
}

TEST_F(measure_test, HashFailureWarnsAndDoesNotFallBack)
{
  with_tcg2();
  with_cc();
  t.status = EFI_DEVICE_ERROR;
  EXPECT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_LOAD_OPTIONS),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(c.hashes.empty());
  // The text names the event by its table row, here 1, and prints the 32-bit status with the error
  // bit set.
  EXPECT_EQ(fw.console_text(), logged("WARNING: Failed to measure data for event 1: 0x80000007\n"));
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(measure_test, PoolFailureWarns)
{
  with_tcg2();
  fw.fail_on(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_INITRD),
            EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(t.hashes.empty());
  EXPECT_EQ(fw.console_text(), logged("WARNING: Failed to measure data for event 0: 0x80000009\n"));
}

TEST_F(measure_test, MapFailureWarns)
{
  with_cc();
  c.map_status = EFI_INVALID_PARAMETER;
  EXPECT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_INITRD),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(c.hashes.empty());
  // Mapping comes before the allocation, so this failure leaves no record to free.
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
  EXPECT_EQ(fw.console_text(), logged("WARNING: Failed to measure data for event 0: 0x80000002\n"));
}

TEST_F(measure_test, QuietHidesTheWarning)
{
  // At this level the warning disappears, but the status must still reach the caller.
  log_level = 4;
  with_tcg2();
  t.status = EFI_DEVICE_ERROR;
  EXPECT_EQ(measure_buffer_to_pcr(fake_phys(data), 10, MEASURED_EVENT_INITRD), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
