// Sizing the TPM event log from its records: real TCG 1.2 and crypto-agile
// logs, the examples the log format fixes, and hostile or truncated records,
// each held in a heap block of exactly its size so that the sanitizer sees
// any read past it.
#include <gtest/gtest.h>

#include <memory>

#include "efi_stub/providers/tests/tcg_log_builder.h"
#include "efi_stub/providers/tpm_log.h"

namespace {

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A copy of `bytes` in a block of exactly that size (or `keep` bytes of it).
class exact_block {
 public:
  explicit exact_block(const std::vector<uint8_t> &bytes, size_t keep = SIZE_MAX)
      : size_(keep < bytes.size() ? keep : bytes.size()), data_(new uint8_t[size_ ? size_ : 1])
  {
    memcpy(data_.get(), bytes.data(), size_);
  }
  const uint8_t *at(size_t offset) const { return data_.get() + offset; }
  // The last readable address.
  uintptr_t limit() const { return (uintptr_t)data_.get() + size_ - 1; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

uint32_t sized(uint32_t format, const tcg_log_builder &log, size_t keep = SIZE_MAX)
{
  exact_block b(log.bytes, keep);
  uint32_t size = 0xdeadbeef;
  EXPECT_TRUE(tpm_log_size(format, b.at(0), b.at(log.last()), b.limit(), &size));
  return size;
}

const std::vector<tcg_algorithm> BANKS = {TCG_SHA1, TCG_SHA256, TCG_SHA384, TCG_SHA512};

tcg_log_builder agile_log(const std::vector<tcg_algorithm> &banks)
{
  tcg_log_builder log;
  log.spec_id_header(banks);
  log.agile_event(0, 0x80000008, banks,
                  std::vector<uint8_t>(40, 0x11));  // EV_EFI_PLATFORM_FIRMWARE_BLOB
  log.agile_event(7, 0x800000e0, banks, std::vector<uint8_t>(3, 0x22));
  log.agile_event(9, EV_EVENT_TAG, banks,
                  tcg_log_builder::tagged(0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  return log;
}

TEST(tpm_log_size, Sha1LogIsSizedToTheEndOfItsLastEvent)
{
  tcg_log_builder log;
  log.sha1_event(0, 8, std::vector<uint8_t>(0x20, 1));  // the last event 0x40 bytes in
  log.sha1_event(4, 5, std::vector<uint8_t>(0x10, 2));  // event size 0x10
  ASSERT_EQ(log.last(), 0x40u);
  EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log), 0x70u);
  EXPECT_EQ(log.bytes.size(), 0x70u);
}

TEST(tpm_log_size, CryptoAgileWithOneAlgorithm)
{
  tcg_log_builder log;
  log.spec_id_header({TCG_SHA256});
  // Padding so that the last event begins 0x100 bytes after the start.
  log.agile_event(1, 4, {TCG_SHA256}, std::vector<uint8_t>(0x100 - 65 - 50, 3));
  log.agile_event(9, 6, {TCG_SHA256}, std::vector<uint8_t>(8, 4));
  ASSERT_EQ(log.last(), 0x100u);
  EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log), 0x100u + 12 + 2 + 32 + 4 + 8);
  EXPECT_EQ(log.bytes.size(), 0x13au);
}

TEST(tpm_log_size, CryptoAgileWithEveryBank)
{
  tcg_log_builder log = agile_log(BANKS);
  EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log), log.bytes.size());
  // Every event sizes to the distance to the next one.
  exact_block b(log.bytes);
  for (size_t i = 1; i < log.events.size(); i++) {
    size_t end = i + 1 < log.events.size() ? log.events[i + 1] : log.bytes.size();
    EXPECT_EQ(crypto_agile_event_size(b.at(log.events[i]), b.at(0), b.limit()), end - log.events[i])
        << "event " << i;
  }
}

TEST(tpm_log_size, DigestsMayComeInAnotherOrderThanTheHeaderLists)
{
  tcg_log_builder log;
  log.spec_id_header({TCG_SHA1, TCG_SHA256});
  log.agile_event(9, 6, {TCG_SHA256, TCG_SHA1}, {1, 2, 3});
  EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log), log.bytes.size());
}

// Logs whose last event cannot be sized: it is left out of the copy.
struct unsized_case {
  const char *name;
  tcg_log_builder (*make)();
};

const unsized_case UNSIZED[] = {
    {"no Spec ID signature",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256}, "Spec ID Event02");
       log.agile_event(9, 6, {TCG_SHA256}, {1});
       return log;
     }},
    {"header in another PCR",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256});
       log.bytes[0] = 1;
       log.agile_event(9, 6, {TCG_SHA256}, {1});
       return log;
     }},
    {"header of another type",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256});
       log.bytes[4] = 4;
       log.agile_event(9, 6, {TCG_SHA256}, {1});
       return log;
     }},
    {"header digest not zero",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256});
       log.bytes[27] = 1;
       log.agile_event(9, 6, {TCG_SHA256}, {1});
       return log;
     }},
    {"header lists no algorithm",
     [] {
       tcg_log_builder log;
       log.spec_id_header({});
       log.agile_event(9, 6, {}, {1});
       return log;
     }},
    {"fewer digests than the header lists",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA1, TCG_SHA256});
       log.agile_event(9, 6, {TCG_SHA256}, {1});
       return log;
     }},
    {"more digests than the header lists",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256});
       log.agile_event(9, 6, {TCG_SHA256, TCG_SHA1}, {1});
       return log;
     }},
    {"an algorithm the header does not list",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA1, TCG_SHA256});
       log.agile_event(9, 6, {TCG_SHA1, TCG_SHA384}, {1});
       return log;
     }},
    {"type 0 and size 0",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256});
       log.agile_event(9, 6, {TCG_SHA256}, {1});
       log.agile_event(0, 0, {TCG_SHA256}, {});
       return log;
     }},
    {"event size reaching past the address space",
     [] {
       tcg_log_builder log;
       log.spec_id_header({TCG_SHA256});
       log.agile_event(9, 6, {TCG_SHA256}, {});
       log.bytes.resize(log.bytes.size() - 4);
       log.put32(0xffffffff);
       return log;
     }},
};

TEST(tpm_log_size, UnsizableLastEventIsLeftOut)
{
  for (const unsized_case &c : UNSIZED) {
    tcg_log_builder log = c.make();
    EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log), log.last()) << c.name;
  }
}

TEST(tpm_log_size, HeaderAloneGivesAnEmptyLog)
{
  tcg_log_builder log;
  log.spec_id_header({TCG_SHA1, TCG_SHA256});
  // Read as a crypto-agile event, the header's digest count (its first
  // digest bytes) is 0, not 2.
  EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log), 0u);
}

TEST(tpm_log_size, TruncatedLastEventIsNeverOverrun)
{
  // The log cut at every byte of its last event: the event is left out, and
  // the sanitizer proves no byte past the cut is read.
  tcg_log_builder agile = agile_log(BANKS);
  for (size_t keep = agile.last() + 1; keep < agile.bytes.size(); keep++)
    EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, agile, keep), agile.last()) << keep;

  tcg_log_builder sha1;
  sha1.sha1_event(0, 8, {1, 2, 3});
  sha1.sha1_event(4, 5, std::vector<uint8_t>(7, 2));
  for (size_t keep = sha1.last() + 1; keep < sha1.bytes.size(); keep++)
    EXPECT_EQ(sized(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, sha1, keep), sha1.last()) << keep;
}

TEST(tpm_log_size, TruncatedHeaderIsNeverOverrun)
{
  // One block: a crypto-agile event, then the log's header cut short at
  // every byte up to the end of its algorithm list.
  tcg_log_builder log;
  log.spec_id_header({TCG_SHA1, TCG_SHA256});
  std::vector<uint8_t> header = log.bytes;
  tcg_log_builder event;
  event.agile_event(9, 6, {TCG_SHA1, TCG_SHA256}, {1});
  const size_t list_end = 60 + 2 * 4;
  for (size_t keep = 1; keep <= list_end; keep++) {
    exact_block b(event.bytes + header, event.bytes.size() + keep);
    EXPECT_EQ(crypto_agile_event_size(b.at(0), b.at(event.bytes.size()), b.limit()),
              keep == list_end ? event.bytes.size() : 0u)
        << keep;
  }
  // A header that claims more algorithms than the memory holds.
  std::vector<uint8_t> bytes = event.bytes + header;
  size_t count_at = event.bytes.size() + 56;
  bytes[count_at] = bytes[count_at + 1] = bytes[count_at + 2] = bytes[count_at + 3] = 0xff;
  exact_block b(bytes);
  EXPECT_EQ(crypto_agile_event_size(b.at(0), b.at(event.bytes.size()), b.limit()), 0u);
}

TEST(tpm_log_size, Sha1EventReachingPastTheAddressSpaceIsLeftOut)
{
  tcg_log_builder log;
  log.sha1_event(0, 8, {1, 2, 3});
  log.sha1_event(4, 5, {});
  log.bytes.resize(log.bytes.size() - 4);
  log.put32(0xfffffff0);
  exact_block b(log.bytes);
  uint32_t size = 0;
  ASSERT_TRUE(tpm_log_size(1, b.at(0), b.at(log.last()), UINTPTR_MAX, &size));
  EXPECT_EQ(size, log.last());
}

TEST(tpm_log_size, LastEventBelowTheStartGivesNoLog)
{
  tcg_log_builder log = agile_log({TCG_SHA256});
  exact_block b(log.bytes);
  uint32_t size = 0x1234;
  EXPECT_FALSE(tpm_log_size(2, b.at(log.events[1]), b.at(0), b.limit(), &size));
  EXPECT_EQ(size, 0x1234u);
}

// ---- final-events table ----------------------------------------------------
//
// The log and the table in one block (the table 8-byte aligned behind the
// log), so that one limit covers both, as all memory does on firmware.

class log_and_table {
 public:
  log_and_table(const tcg_log_builder &log, const final_events_builder &fin, size_t keep = SIZE_MAX)
      : table_at_((log.bytes.size() + 7) & ~(size_t)7),
        block_(padded(log.bytes, table_at_) + fin.bytes,
               table_at_ + std::min(keep, fin.bytes.size()))
  {}
  uint32_t final_size() const
  {
    return final_events_size((const EFI_TCG2_FINAL_EVENTS_TABLE *)block_.at(table_at_),
                             block_.at(0), block_.limit());
  }

 private:
  static std::vector<uint8_t> padded(std::vector<uint8_t> b, size_t n)
  {
    b.resize(n);
    return b;
  }
  size_t table_at_;
  exact_block block_;
};

struct final_case {
  const char *name;
  uint64_t number;    // NumberOfEvents
  size_t events;      // events written into the table
  bool break_second;  // the second event cannot be sized
  size_t counted;     // events whose bytes count
};

const final_case FINALS[] = {
    {"no events", 0, 3, false, 0},
    {"all three", 3, 3, false, 3},
    {"fewer counted than present", 2, 3, false, 2},
    {"more counted than present: the walk ends at the memory's end", 9, 3, false, 3},
    {"high word only", 0x100000000ull, 3, false, 0},
    {"negative low word", 0x80000000ull, 3, false, 0},
    {"low word 0xffffffff", 0xffffffffull, 3, false, 0},
    {"an event that cannot be sized stops the walk", 3, 3, true, 1},
};

TEST(tpm_log_size, FinalEventsTable)
{
  tcg_log_builder log = agile_log({TCG_SHA1, TCG_SHA256});
  for (const final_case &c : FINALS) {
    final_events_builder fin(c.number);
    for (size_t i = 0; i < c.events; i++) {
      if (c.break_second && i == 1)
        fin.agile_event(9, 6, {TCG_SHA256}, {1});  // one digest, the header lists two
      else
        fin.agile_event(9, 6, {TCG_SHA1, TCG_SHA256}, std::vector<uint8_t>(i + 5, 7));
    }
    size_t expected = c.counted == 0                  ? 0
                      : c.counted < fin.events.size() ? fin.events[c.counted] - 16
                                                      : fin.bytes.size() - 16;
    EXPECT_EQ(log_and_table(log, fin).final_size(), expected) << c.name;
  }
  exact_block lb(log.bytes);
  EXPECT_EQ(final_events_size(nullptr, lb.at(0), lb.limit()), 0u);
}

TEST(tpm_log_size, FinalEventsWithABrokenLogHeaderCountNothing)
{
  tcg_log_builder log;
  log.spec_id_header({TCG_SHA256}, "Spec ID Event02");
  final_events_builder fin(1);
  fin.agile_event(9, 6, {TCG_SHA256}, {1});
  EXPECT_EQ(log_and_table(log, fin).final_size(), 0u);
}

TEST(tpm_log_size, TruncatedFinalEventsTableIsNeverOverrun)
{
  tcg_log_builder log = agile_log({TCG_SHA256});
  final_events_builder fin(2);
  fin.agile_event(9, 6, {TCG_SHA256}, {1, 2});
  fin.agile_event(9, 6, {TCG_SHA256}, {3, 4, 5});
  for (size_t keep = 1; keep < fin.bytes.size(); keep++) {
    size_t expected = keep < fin.events[1] ? 0 : fin.events[1] - 16;
    EXPECT_EQ(log_and_table(log, fin, keep).final_size(), expected) << keep;
  }
  EXPECT_EQ(log_and_table(log, fin).final_size(), fin.bytes.size() - 16);
}

}  // namespace
