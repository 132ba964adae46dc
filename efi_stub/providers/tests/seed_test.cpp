// The entropy seed against the fake firmware: which sources land in the
// record and in what order, the earlier record, the deleted variable, and
// every firmware call failing in turn with seed bytes wiped before any
// block that held them goes back.
#include "efi_stub/providers/seed.h"

#include "efi_stub/core/table_guids.h"
#include "efi_stub/tests/firmware_test.h"

namespace {

// Runs install_boot_seed on fake machines and checks the seed record it publishes as a
// configuration table. The record joins generator bytes, the variable's bytes and an earlier
// stage's record, in that order, and each source gets its own run of byte values so that a swap or
// a gap is visible. A hook on the fake firmware copies pool blocks just before they are freed,
// which lets the tests prove that seed bytes were wiped first. The hook needs its machine to
// outlive the calls, and tests that build another machine must install the fixture's again.
const std::u16string RANDOM_SEED = u"RandomSeed";

std::vector<uint8_t> run_of(uint8_t first, size_t n)
{
  // Consecutive values make a lost, repeated or shifted byte show up; run_of(0x80, 32) is 0x80 to
  // 0x9f.
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = (uint8_t)(first + i);
  return v;
}

const std::string ALLOCATE_WARNING = "WARNING: Failed to allocate memory for RNG seed.\n";
const std::string OBTAIN_WARNING =
    "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
const std::string RETAIN_WARNING = "WARNING: Retaining bootloader-supplied seed only";

class seed_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    watch_frees(fw);
  }

  // Every block handed back is kept as it was at that moment.
  void watch_frees(fake_firmware &f)
  {
    // Runs before the service does its work, so the block is still in the pool and can be read.
    // The machine is captured by reference.
    f.before_call = [this, &f](fake_service s, uint32_t) {
      if (s != fake_service::FreePool)
        return;
      // The call in progress is already the last entry of the log, and its first argument is the
      // pointer being freed.
      void *p = (void *)(uintptr_t)f.calls.back().arg[0];
      auto it = f.pool.find(p);
      // A pointer that is not a live block has no known size, so there is nothing to copy.
      if (it == f.pool.end())
        return;
      const uint8_t *b = (const uint8_t *)p;
      freed.push_back({p, std::vector<uint8_t>(b, b + it->second.size)});
    };
  }

  void with_variable(size_t n)
  {
    fw.set_variable(RANDOM_SEED, KESTU_BOOT_SEED_TABLE_GUID, 7, run_of(0x10, n));
  }
  // An earlier stage's record of `n` bytes (0x40, 0x41, ...) in pool.
  boot_seed_record *with_earlier(uint32_t n)
  {
    // Four bytes of count, then the seed: 16 bytes need a block of 20.
    earlier = (boot_seed_record *)fw.pool_block(4 + n, EfiACPIReclaimMemory);
    earlier->count = n;
    for (uint32_t i = 0; i < n; i++)
      earlier->seed[i] = (uint8_t)(0x40 + i);
    fw.set_table(KESTU_BOOT_SEED_TABLE_GUID, earlier);
    return earlier;
  }
  const boot_seed_record *installed() const
  {
    return (const boot_seed_record *)fw.table(KESTU_BOOT_SEED_TABLE_GUID);
  }
  std::vector<uint8_t> installed_seed() const
  {
    const boot_seed_record *r = installed();
    // Goes by the record's count and not by the size of its block, so space that was reserved but
    // not used is not part of the result.
    return r ? std::vector<uint8_t>(r->seed, r->seed + r->count) : std::vector<uint8_t>{};
  }
  static bool all_zero(const std::vector<uint8_t> &b)
  {
    // An empty vector passes too, so a test that needs bytes to be there checks the size itself.
    for (uint8_t c : b)
      if (c)
        return false;
    return true;
  }

  boot_seed_record *earlier = nullptr;
  // Address and contents of each block at the moment it was handed back, in order.
  std::vector<std::pair<void *, std::vector<uint8_t>>> freed;
};

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  // The left side is a copy, so the shared expected runs are not changed when they are joined.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(seed_test, NoSourceIsSilentAndLeavesTheEarlierRecord)
{
  with_earlier(16);
  EXPECT_EQ(install_boot_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.console_text(), "");
  // An earlier record alone is no reason to build a new one: the same pointer stays published.
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(installed_seed(), run_of(0x40, 16));
  EXPECT_EQ(fw.count(fake_service::AllocatePool), 0u);
  EXPECT_EQ(fw.count(fake_service::InstallConfigurationTable), 0u);
  // The variable was probed with no buffer and a size of 0.
  auto probe = fw.calls_of(fake_service::GetVariable);
  // One call asks only for the size; with nothing to read, no second call follows.
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].arg[0], 0u);
  EXPECT_EQ(probe[0].arg[2], 0u);
  EXPECT_EQ(probe[0].guid, KESTU_BOOT_SEED_TABLE_GUID);
}

TEST_F(seed_test, ProtocolOnly)
{
  fw.add_rng();
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), run_of(0x80, 32));
  auto rng = fw.calls_of(fake_service::GetRNG);
  ASSERT_EQ(rng.size(), 1u);
  EXPECT_EQ(rng[0].arg[0], 1u);  // raw
  EXPECT_EQ(rng[0].arg[1], 32u);
  EXPECT_EQ(fw.pool.at((void *)installed()).type, EfiACPIReclaimMemory);
  // The size is exact: 4 bytes of count and 32 from the generator, with no room for absent
  // sources.
  EXPECT_EQ(fw.pool.at((void *)installed()).size, 4u + 32);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(seed_test, VariableOnlyIsDeleted)
{
  with_variable(64);
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(installed()->count, 64u);
  EXPECT_EQ(installed_seed(), run_of(0x10, 64));
  EXPECT_FALSE(fw.has_variable(RANDOM_SEED, KESTU_BOOT_SEED_TABLE_GUID));
  auto set = fw.calls_of(fake_service::SetVariable);
  ASSERT_EQ(set.size(), 1u);
  // Attributes and size both 0 are how a UEFI variable is deleted, so the same seed is not used
  // again on the next boot.
  EXPECT_EQ(set[0].arg[0], 0u);  // attributes
  EXPECT_EQ(set[0].arg[1], 0u);  // size: delete
  EXPECT_EQ(fw.pool.size(), 1u);
  // No room for generator bytes without a generator.
  EXPECT_EQ(fw.pool.at((void *)installed()).size, 4u + 64);
}

TEST_F(seed_test, AllThreeSourcesInOrderAndTheEarlierRecordWipedAndFreed)
{
  fw.add_rng();
  with_variable(64);
  with_earlier(16);
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  // 32 + 64 + 16 = 112 bytes.
  EXPECT_EQ(installed()->count, 32u + 64 + 16);
  EXPECT_EQ(installed_seed(), run_of(0x80, 32) + run_of(0x10, 64) + run_of(0x40, 16));
  // Only the earlier record goes back to the pool; the new one stays allocated because the table
  // points to it.
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0].first, (void *)earlier);
  EXPECT_EQ(freed[0].second.size(), 20u);
  EXPECT_EQ(freed[0].second[0], 16u);  // the count stays; the bytes are gone
  EXPECT_TRUE(all_zero(std::vector<uint8_t>(freed[0].second.begin() + 4, freed[0].second.end())));
  EXPECT_EQ(fw.pool.count(earlier), 0u);
  EXPECT_EQ(fw.pool.size(), 1u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(seed_test, DefaultAlgorithmOnlyWhenRawIsUnsupported)
{
  fw.add_rng();
  fw.rng_raw_supported = false;
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  auto rng = fw.calls_of(fake_service::GetRNG);
  // The second request is made because raw output is unsupported. Any other failure is not
  // retried, as the GetRNG row of the failure table shows.
  ASSERT_EQ(rng.size(), 2u);
  EXPECT_EQ(rng[0].arg[0], 1u);  // raw
  EXPECT_EQ(rng[1].arg[0], 0u);  // null: the default
  EXPECT_EQ(rng[1].arg[2], rng[0].arg[2]);
  EXPECT_EQ(installed_seed(), run_of(0x80, 32));
}

TEST_F(seed_test, EarlierRecordOf512IsTakenOf513IsNot)
{
  fw.add_rng();
  // The largest earlier record that is accepted; one byte more is treated below as if no record
  // were there.
  with_earlier(512);
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(installed()->count, 32u + 512);
  EXPECT_EQ(fw.pool.count(earlier), 0u);

  fake_firmware fw2;
  fw2.install();
  fw2.add_rng();
  boot_seed_record *big = (boot_seed_record *)fw2.pool_block(4 + 513, EfiACPIReclaimMemory);
  big->count = 513;
  // A nonzero fill at both ends would reveal a wipe of the rejected record.
  memset(big->seed, 0x5a, 513);
  fw2.set_table(KESTU_BOOT_SEED_TABLE_GUID, big);
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  const boot_seed_record *r = (const boot_seed_record *)fw2.table(KESTU_BOOT_SEED_TABLE_GUID);
  ASSERT_NE(r, big);  // replaced
  EXPECT_EQ(r->count, 32u);
  EXPECT_EQ(fw2.pool.at((void *)r).size, 4u + 32);  // no room reserved for it
  EXPECT_EQ(fw2.pool.count(big), 1u);               // neither freed
  EXPECT_EQ(big->count, 513u);                      // nor wiped
  EXPECT_EQ(big->seed[0], 0x5a);
  EXPECT_EQ(big->seed[512], 0x5a);
  // The second machine dies with this scope, so the fixture's own is made current before the test
  // ends.
  fw.install();
}

TEST_F(seed_test, UndeletableVariableIsWipedAndLeftOut)
{
  fw.add_rng();
  with_variable(64);
  // The bytes have already been read when the deletion fails. They could turn up again on the next
  // boot, so they must not count as seed.
  fw.fail_on(fake_service::SetVariable, 1, EFI_WRITE_PROTECTED);
  EXPECT_EQ(install_boot_seed(), EFI_SUCCESS);
  EXPECT_EQ(installed_seed(), run_of(0x80, 32));
  // Room for the variable was reserved before the failure, so these 64 bytes lie beyond the count
  // of 32 but inside the block, and must hold nothing of what was read.
  const uint8_t *reserved = installed()->seed + 32;
  EXPECT_TRUE(all_zero(std::vector<uint8_t>(reserved, reserved + 64)));
  EXPECT_TRUE(fw.has_variable(RANDOM_SEED, KESTU_BOOT_SEED_TABLE_GUID));
}

TEST_F(seed_test, NothingObtainedWithAnEarlierRecord)
{
  fw.add_rng();
  with_variable(64);
  with_earlier(16);
  fw.fail_on(fake_service::GetRNG, 1, EFI_DEVICE_ERROR);
  // The first GetVariable call asks for the size and the second reads the data, so this fails the
  // read.
  fw.fail_on(fake_service::GetVariable, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(install_boot_seed(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), logged(OBTAIN_WARNING) + logged(RETAIN_WARNING));
  // With no new bytes the earlier record is neither replaced nor merged into a new one.
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(installed_seed(), run_of(0x40, 16));
}

TEST_F(seed_test, SizeBeyond32BitsIsRefusedByTheAllocation)
{
  // A variable that claims nearly 4 GiB: the sum saturates.
  fw.add_rng();
  // Replaces the service itself, since no real variable could be this large. The needed size would
  // be 4 + 32 + 0xfffffff0 = 0x100000014, which cut to 32 bits is only 20 bytes.
  fw.rt.GetVariable = [](const CHAR16 *, const EFI_GUID *, uint32_t *, UINTN *size,
                         void *) -> EFI_STATUS {
    *size = 0xfffffff0;
    return EFI_BUFFER_TOO_SMALL;
  };
  fw.fail_on(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(install_boot_seed(), EFI_OUT_OF_RESOURCES);
  auto alloc = fw.calls_of(fake_service::AllocatePool);
  ASSERT_EQ(alloc.size(), 1u);
  // The request is held at the 32-bit maximum, so a wrapped, far too small block is never asked
  // for.
  EXPECT_EQ(alloc[0].arg[1], 0xffffffffu);
  EXPECT_EQ(fw.console_text(), logged(ALLOCATE_WARNING));
}

// Every firmware call of the step failing in turn, on a machine with all
// three sources (32 RNG bytes, a 64-byte variable, a 16-byte earlier record).
struct failure_row {
  const char *name;
  fake_service service;
  // Counts calls of this one service, starting at 1.
  uint32_t nth;
  EFI_STATUS status;
  bool raw_unsupported;
  EFI_STATUS result;
  std::string console;
  // Also fixes the order of the sources that are left; when one drops out, the next moves up
  // without a gap.
  std::vector<uint8_t> seed;  // of the installed record; empty: the earlier record stays
  // True where the step failed before the deletion or the deletion itself failed.
  bool variable_left;
  // Two blocks can remain only when the new record is installed and freeing the old one fails.
  size_t pool_blocks;  // at the end: the installed record, and the earlier one if kept
};

const std::vector<uint8_t> RNG = run_of(0x80, 32);
const std::vector<uint8_t> VAR = run_of(0x10, 64);
const std::vector<uint8_t> OLD = run_of(0x40, 16);

// Each row fails one call. Sources that still work are kept, so a failed generator gives VAR +
// OLD, or 80 bytes. Only a failed allocation or a failed install leaves the earlier record in
// place, and in the install row the variable is already gone by then. The byte \001 in the console
// text separates two log lines.
const failure_row FAILURES[] = {
    {"LocateProtocol: no generator", fake_service::LocateProtocol, 1, EFI_NOT_FOUND, false,
     EFI_SUCCESS, "", VAR + OLD, false, 1},
    {"GetVariable probe: no variable", fake_service::GetVariable, 1, EFI_DEVICE_ERROR, false,
     EFI_SUCCESS, "", RNG + OLD, true, 1},
    {"AllocatePool",
     fake_service::AllocatePool,
     1,
     EFI_OUT_OF_RESOURCES,
     false,
     EFI_OUT_OF_RESOURCES,
     ALLOCATE_WARNING + "\001" + RETAIN_WARNING,
     {},
     true,
     1},
    {"GetRNG raw: not asked again", fake_service::GetRNG, 1, EFI_DEVICE_ERROR, false, EFI_SUCCESS,
     "", VAR + OLD, false, 1},
    {"GetRNG default", fake_service::GetRNG, 2, EFI_DEVICE_ERROR, true, EFI_SUCCESS, "", VAR + OLD,
     false, 1},
    {"GetVariable read", fake_service::GetVariable, 2, EFI_DEVICE_ERROR, false, EFI_SUCCESS, "",
     RNG + OLD, true, 1},
    {"SetVariable", fake_service::SetVariable, 1, EFI_WRITE_PROTECTED, false, EFI_SUCCESS, "",
     RNG + OLD, true, 1},
    {"InstallConfigurationTable",
     fake_service::InstallConfigurationTable,
     1,
     EFI_OUT_OF_RESOURCES,
     false,
     EFI_OUT_OF_RESOURCES,
     OBTAIN_WARNING + "\001" + RETAIN_WARNING,
     {},
     false,
     1},
    {"FreePool of the earlier record", fake_service::FreePool, 1, EFI_INVALID_PARAMETER, false,
     EFI_SUCCESS, "", RNG + VAR + OLD, false, 2},
};

TEST_F(seed_test, EachFirmwareCallFailing)
{
  for (const failure_row &row : FAILURES) {
    SCOPED_TRACE(row.name);
    fake_firmware f;
    f.install();
    // The list belongs to the fixture, so blocks from the row before would otherwise be checked
    // against this row's earlier record.
    freed.clear();
    watch_frees(f);
    f.add_rng();
    f.rng_raw_supported = !row.raw_unsupported;
    f.set_variable(RANDOM_SEED, KESTU_BOOT_SEED_TABLE_GUID, 7, VAR);
    // The count of 16 needs 4 bytes more than the seed, hence 20.
    boot_seed_record *old = (boot_seed_record *)f.pool_block(20, EfiACPIReclaimMemory);
    old->count = 16;
    memcpy(old->seed, OLD.data(), 16);
    f.set_table(KESTU_BOOT_SEED_TABLE_GUID, old);
    f.fail_on(row.service, row.nth, row.status);

    EXPECT_EQ(install_boot_seed(), row.result);

    // Expected console: each warning line as logged.
    std::string want;
    size_t pos = 0;
    // Cuts the expected text at each \001 and passes every piece through logged() on its own,
    // because each warning is a separate log line. A row without the separator gives one piece,
    // and an empty text gives none.
    while (pos < row.console.size()) {
      size_t next = row.console.find('\001', pos);
      if (next == std::string::npos)
        next = row.console.size();
      want += logged(row.console.substr(pos, next - pos));
      // Steps over the separator; after the last piece this lands past the end and stops the loop.
      pos = next + 1;
    }
    EXPECT_EQ(f.console_text(), want);

    const boot_seed_record *r = (const boot_seed_record *)f.table(KESTU_BOOT_SEED_TABLE_GUID);
    if (row.seed.empty()) {
      // Checks the pointer as well as the bytes, so a copy with equal contents would not pass.
      EXPECT_EQ(r, old);
      EXPECT_EQ(std::vector<uint8_t>(old->seed, old->seed + old->count), OLD);
    } else {
      ASSERT_NE(r, old);
      EXPECT_EQ(std::vector<uint8_t>(r->seed, r->seed + r->count), row.seed);
      EXPECT_EQ(f.pool.at((void *)r).type, EfiACPIReclaimMemory);
    }
    EXPECT_EQ(f.has_variable(RANDOM_SEED, KESTU_BOOT_SEED_TABLE_GUID), row.variable_left);
    EXPECT_EQ(f.pool.size(), row.pool_blocks);
    // Whatever went back to the firmware held no seed byte any more.
    for (auto &b : freed) {
      // A discarded new record must be zero throughout, its count included, while the old one is
      // checked from its fifth byte. The copies are taken before the free, so the row where
      // FreePool fails is checked as well.
      size_t from = b.first == (void *)old ? 4 : 0;  // an earlier record keeps its count
      EXPECT_TRUE(all_zero(std::vector<uint8_t>(b.second.begin() + from, b.second.end())));
    }
    // Puts the fixture's machine back before this row's is destroyed.
    fw.install();
  }
}

}  // namespace
