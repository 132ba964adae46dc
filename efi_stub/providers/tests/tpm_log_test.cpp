// The TPM event log against the fake firmware: which protocol and format
// are asked for, the record copied byte for byte from real event records
// with the final-events size beside it, and every firmware call failing in
// turn.
#include "efi_stub/providers/tpm_log.h"

#include <list>

#include "efi_stub/core/table_guids.h"
#include "efi_stub/providers/tests/tcg_log_builder.h"
#include "efi_stub/tests/firmware_test.h"

namespace {

// Runs the collection of the TPM event log against a fake firmware and checks what it publishes as
// a configuration table. A typical test builds a log, keeps its bytes alive in the fixture and
// puts the addresses of its first and last events into one protocol's answers, which are indexed
// by format. A final-events table may be registered beside it. Only then is the collection run,
// and the record, the pool and the firmware calls are compared with what the log should give. Both
// builders use the same algorithm list, because events in the final table are sized by the header
// of the main log.
const std::vector<tcg_algorithm> BANKS = {TCG_SHA1, TCG_SHA256};

// A crypto-agile log as EDK2 with a TPM 2.0 writes it, and a SHA-1 log.
tcg_log_builder agile_log()
{
  tcg_log_builder log;
  // The header has to be the first event: the digest sizes needed to measure any later event are
  // read from it.
  log.spec_id_header(BANKS);
  log.agile_event(0, 0x80000008, BANKS, std::vector<uint8_t>(16, 0xab));
  log.agile_event(7, 0x800000e0, BANKS, {'S', 'e', 'c', 'u', 'r', 'e'});
  log.agile_event(9, EV_EVENT_TAG, BANKS,
                  tcg_log_builder::tagged(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  return log;
}
// Format 1 needs no header, since each event carries one 20-byte digest and its length follows
// from its own size field.
tcg_log_builder sha1_log()
{
  tcg_log_builder log;
  log.sha1_event(0, 8, std::vector<uint8_t>(16, 0xab));
  log.sha1_event(9, EV_EVENT_TAG, tcg_log_builder::tagged(0x8f3b22ec, "Kestu initrd"));
  return log;
}

class tpm_log_test : public firmware_test {
 protected:
  // Serves `log` for `format` from the protocol's GetEventLog.
  void serve(fake_firmware::event_log_answer *answers, uint32_t format, const tcg_log_builder &log)
  {
    // The answer holds raw addresses, so the bytes are copied into the fixture, where they outlive
    // the builder passed in.
    logs.push_back(log.bytes);
    const uint8_t *at = logs.back().data();
    // The second address is where the last event begins, not where the log ends. The tail is
    // copied only if that event is sized correctly.
    answers[format] = {EFI_SUCCESS, fake_phys(at), fake_phys(at + log.last())};
  }
  // A final-events table of two events under `guid`; returns its events' bytes.
  size_t with_final_table(const EFI_GUID &guid, uint8_t fill)
  {
    final_events_builder fin(2);
    fin.agile_event(9, EV_EVENT_TAG, BANKS, std::vector<uint8_t>(5, fill));
    fin.agile_event(9, EV_EVENT_TAG, BANKS, std::vector<uint8_t>(9, fill));
    logs.push_back(fin.bytes);
    fw.set_table(guid, logs.back().data());
    // The 16-byte table head is not part of the final-events size. With two banks an event takes
    // 12 + (2 + 20) + (2 + 32) + 4 = 72 bytes plus its data, so data of 5 and 9 bytes gives 77 +
    // 81 = 158.
    return fin.bytes.size() - 16;
  }
  const tpm_log_record *record() const
  {
    return (const tpm_log_record *)fw.table(KESTU_TPM_LOG_TABLE_GUID);
  }
  std::vector<uint8_t> record_bytes() const
  {
    const uint8_t *r = (const uint8_t *)record();
    // The length comes from the pool entry and not from the record's size field, so a block
    // allocated too long or too short fails the comparison, and the bytes behind the log are
    // checked too.
    return std::vector<uint8_t>(r, r + fw.pool.at((void *)r).size);
  }
  // Formats are returned in the order of the calls, so a comparison also fixes which format is
  // tried first.
  std::vector<uint32_t> formats_asked(const EFI_GUID &protocol) const
  {
    std::vector<uint32_t> out;
    for (const fake_call &c : fw.calls_of(fake_service::GetEventLog))
      if (c.guid == protocol)
        out.push_back((uint32_t)c.arg[0]);
    return out;
  }

  std::list<std::vector<uint8_t>> logs;  // stable addresses
};

// The record as the kernel must find it.
std::vector<uint8_t> expected_record(uint32_t final_size, uint8_t format,
                                     const std::vector<uint8_t> &log)
{
  tcg_log_builder r;
  r.put32((uint32_t)log.size());
  r.put32(final_size);
  r.put8(format);
  r.put(log);
  // The fixed fields take 4 + 4 + 1 = 9 bytes, but the record's overhead is 12. The three bytes
  // left over lie behind the log and must be zero.
  r.put({0, 0, 0});
  return r.bytes;
}

TEST_F(tpm_log_test, CryptoAgileLogCopiedByteForByte)
{
  fw.add_tcg2();
  tcg_log_builder log = agile_log();
  serve(fw.tcg2_log, 2, log);
  size_t final_size = with_final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x77);
  collect_tpm_event_log();

  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record_bytes(), expected_record((uint32_t)final_size, 2, log.bytes));
  EXPECT_EQ(fw.pool.at((void *)record()).type, EfiACPIReclaimMemory);
  EXPECT_EQ(formats_asked(EFI_TCG2_PROTOCOL_GUID), std::vector<uint32_t>{2});
  // Once TCG2 is found, the confidential-computing protocol is not looked up.
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 1u);
  EXPECT_EQ(fw.pool.size(), 1u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(tpm_log_test, Sha1LogWhenTheCryptoAgileOneIsRefused)
{
  fw.add_tcg2();
  tcg_log_builder log = sha1_log();
  serve(fw.tcg2_log, 1, log);
  with_final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x77);  // not for format 1
  collect_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  // The table registered above is valid, yet its size is recorded as 0: it is looked up only after
  // a format 2 answer has been accepted.
  EXPECT_EQ(record_bytes(), expected_record(0, 1, log.bytes));
  EXPECT_EQ(formats_asked(EFI_TCG2_PROTOCOL_GUID), (std::vector<uint32_t>{2, 1}));
}

TEST_F(tpm_log_test, CryptoAgileAnswerWithoutALocationFallsBackToFormat1)
{
  fw.add_tcg2();
  // Success with a zero location counts as a refusal, so the status alone must not decide whether
  // format 1 is tried.
  fw.tcg2_log[2] = {EFI_SUCCESS, 0, 0};
  tcg_log_builder log = sha1_log();
  serve(fw.tcg2_log, 1, log);
  with_final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x77);
  collect_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->format, 1u);
  EXPECT_EQ(record()->final_events_size, 0u);
  EXPECT_EQ(formats_asked(EFI_TCG2_PROTOCOL_GUID), (std::vector<uint32_t>{2, 1}));
}

TEST_F(tpm_log_test, ConfidentialComputingIsAskedForFormat2Only)
{
  fw.add_cc();
  tcg_log_builder log = agile_log();
  serve(fw.cc_log, 2, log);
  serve(fw.cc_log, 1, sha1_log());  // never asked
  // Both final-events tables are present with different sizes, 158 bytes here and 72 + 3 = 75 in
  // the other, so reading the wrong one shows up in the record.
  with_final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x11);
  final_events_builder one(1);
  one.agile_event(9, EV_EVENT_TAG, BANKS, {1, 2, 3});
  logs.push_back(one.bytes);
  fw.set_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, logs.back().data());
  collect_tpm_event_log();

  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record_bytes(), expected_record((uint32_t)one.bytes.size() - 16, 2, log.bytes));
  EXPECT_EQ(formats_asked(EFI_CC_MEASUREMENT_PROTOCOL_GUID), std::vector<uint32_t>{2});
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 2u);
}

// Only format 1 is served here, and it must not be used: the fallback belongs to TCG2 alone.
TEST_F(tpm_log_test, CryptoAgileFailureOnConfidentialComputingGivesNothing)
{
  fw.add_cc();
  serve(fw.cc_log, 1, sha1_log());
  collect_tpm_event_log();
  EXPECT_EQ(record(), nullptr);
  EXPECT_EQ(formats_asked(EFI_CC_MEASUREMENT_PROTOCOL_GUID), std::vector<uint32_t>{2});
  EXPECT_TRUE(fw.pool.empty());
}

TEST_F(tpm_log_test, NeitherProtocol)
{
  collect_tpm_event_log();
  EXPECT_EQ(fw.count(fake_service::LocateProtocol), 2u);
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(tpm_log_test, LastEntry0IsAnEmptyLog)
{
  fw.add_tcg2();
  tcg_log_builder log = agile_log();
  serve(fw.tcg2_log, 2, log);
  fw.tcg2_log[2].last = 0;
  size_t final_size = with_final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x77);
  collect_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  // With no last entry the log size stays 0, but the start address is still valid. The final
  // events are therefore sized against the header there, and their size is recorded beside an
  // empty log.
  EXPECT_EQ(record_bytes(), expected_record((uint32_t)final_size, 2, {}));
  EXPECT_EQ(record_bytes().size(), 12u);
}

TEST_F(tpm_log_test, UnrecognisedHeaderLeavesTheLastEventAndTheFinalEventsOut)
{
  fw.add_tcg2();
  tcg_log_builder log;
  // One changed character in the signature makes the header unusable, so no digest size is known
  // and neither the last event nor any final event can be measured.
  log.spec_id_header(BANKS, "Spec ID Event02");
  log.agile_event(9, EV_EVENT_TAG, BANKS, {1, 2});
  serve(fw.tcg2_log, 2, log);
  with_final_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, 0x77);
  collect_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  // What remains is everything before the last event, here just the header: 32 bytes of event
  // fields and 37 of data, 69 in all.
  std::vector<uint8_t> head(log.bytes.begin(), log.bytes.begin() + log.last());
  EXPECT_EQ(record_bytes(), expected_record(0, 2, head));
}

TEST_F(tpm_log_test, LastEntryBelowTheStartPublishesNothing)
{
  fw.add_tcg2();
  tcg_log_builder log = agile_log();
  serve(fw.tcg2_log, 2, log);
  // The last event now lies below the start. The sizing refuses this, and does so before any
  // memory is allocated.
  std::swap(fw.tcg2_log[2].location, fw.tcg2_log[2].last);
  collect_tpm_event_log();
  EXPECT_EQ(record(), nullptr);
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
}

TEST_F(tpm_log_test, AddressesBeyond4GiBPublishNothing)
{
  fw.add_tcg2();
  tcg_log_builder log = agile_log();
  serve(fw.tcg2_log, 2, log);
  fw.tcg2_log[2].location += 1ull << 32;  // the low word alone would look right
  collect_tpm_event_log();
  // The start is put back so that the second run tests the last address by itself.
  fw.tcg2_log[2].location -= 1ull << 32;
  fw.tcg2_log[2].last += 1ull << 32;
  collect_tpm_event_log();
  EXPECT_EQ(record(), nullptr);
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
  // One request for each run: format 2 did answer, so an address out of reach does not lead to a
  // try with format 1.
  EXPECT_EQ(fw.count(fake_service::GetEventLog), 2u);
}

// Every firmware call failing in turn. On the TCG2 machine both formats are
// served (so a refused format-2 request still gives a format-1 record); on
// the other, only the confidential-computing protocol is there.
struct failure_row {
  const char *name;
  bool tcg2;  // else confidential computing only
  fake_service service;
  uint32_t nth;  // 0: every call
  EFI_STATUS status;
  uint8_t format;  // of the record; 0: none
  std::string console;
};

const std::string ALLOCATE_ERROR = "ERROR: Unable to allocate memory for event log\n";

// The call number counts calls of one service. On the confidential-computing machine the first
// LocateProtocol already misses TCG2, so the row that makes that machine's own lookup fail names
// call 2.
const failure_row FAILURES[] = {
    {"LocateProtocol TCG2: then the other protocol, absent", true, fake_service::LocateProtocol, 1,
     EFI_NOT_FOUND, 0, ""},
    {"GetEventLog format 2: format 1 instead", true, fake_service::GetEventLog, 1, EFI_DEVICE_ERROR,
     1, ""},
    {"GetEventLog both formats", true, fake_service::GetEventLog, 0, EFI_DEVICE_ERROR, 0, ""},
    {"AllocatePool", true, fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 0, ALLOCATE_ERROR},
    {"InstallConfigurationTable", true, fake_service::InstallConfigurationTable, 1,
     EFI_OUT_OF_RESOURCES, 0, ""},
    {"LocateProtocol confidential computing", false, fake_service::LocateProtocol, 2, EFI_NOT_FOUND,
     0, ""},
    {"GetEventLog confidential computing", false, fake_service::GetEventLog, 1, EFI_DEVICE_ERROR, 0,
     ""},
    {"AllocatePool confidential computing", false, fake_service::AllocatePool, 1,
     EFI_OUT_OF_RESOURCES, 0, ALLOCATE_ERROR},
};

TEST_F(tpm_log_test, EachFirmwareCallFailing)
{
  tcg_log_builder agile = agile_log(), sha1 = sha1_log();
  for (const failure_row &row : FAILURES) {
    SCOPED_TRACE(row.name);
    // Each row gets its own firmware, so call counts, pool and tables start fresh and the call
    // number means the same in every row.
    fake_firmware f;
    f.install();
    std::list<std::vector<uint8_t>> held = {agile.bytes, sha1.bytes};
    const uint8_t *a = held.front().data(), *s = held.back().data();
    fake_firmware::event_log_answer agile_answer = {EFI_SUCCESS, fake_phys(a),
                                                    fake_phys(a + agile.last())};
    if (row.tcg2) {
      f.add_tcg2();
      f.tcg2_log[2] = agile_answer;
      f.tcg2_log[1] = {EFI_SUCCESS, fake_phys(s), fake_phys(s + sha1.last())};
    } else {
      f.add_cc();
      f.cc_log[2] = agile_answer;
    }
    f.fail_on(row.service, row.nth, row.status);

    collect_tpm_event_log();

    const tpm_log_record *r = (const tpm_log_record *)f.table(KESTU_TPM_LOG_TABLE_GUID);
    if (row.format == 0) {
      EXPECT_EQ(r, nullptr);
      EXPECT_TRUE(f.pool.empty());  // nothing stays allocated
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->format, row.format);
      const std::vector<uint8_t> &want = row.format == 1 ? sha1.bytes : agile.bytes;
      // No final-events table is registered in these rows, so comparing the log bytes and the
      // format is enough.
      EXPECT_EQ(std::vector<uint8_t>(r->log, r->log + r->size), want);
      EXPECT_EQ(f.pool.size(), 1u);
    }
    EXPECT_EQ(f.console_text(), row.console.empty() ? "" : logged(row.console));
    // The row's firmware is destroyed at the end of this pass, so the fixture's own is installed
    // again first.
    fw.install();
  }
}

}  // namespace
