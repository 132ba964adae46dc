// Processor check and CPU-mode record against the fake firmware and the
// fake system registers.
#include "efi_stub/core/cpu_check.h"

#include "efi_stub/core/table_guids.h"
#include "efi_stub/tests/firmware_test.h"
#include "platform/arm/sysreg.h"

namespace {

// These are the values of the low five bits of CPSR. set_cpu() ORs one of them into 0x600001c0,
// whose low five bits are clear, so HYP yields 0x600001da and no bit of the mode is disturbed.
constexpr uint32_t HYP = 0x1a, SVC = 0x13, SYS = 0x1f;
constexpr uint32_t LPAE_OK = 0x10201105;  // VMSA field 5

// Each test describes a processor with set_cpu(), runs the check and then compares status,
// console, configuration tables, pool and the record behind cpu_mode_record_ptr. The registers and
// that pointer are globals, so SetUp() clears them; otherwise the failure tests, which expect a
// null pointer, could see a record of an earlier test.
class cpu_check_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    fake_sysregs = {};
    cpu_mode_record_ptr = nullptr;
  }
  void set_cpu(uint32_t mode, uint32_t sctlr, uint32_t hsctlr, uint32_t mmfr0 = LPAE_OK)
  {
    fake_sysregs.cpsr = 0x600001c0 | mode;
    fake_sysregs.sctlr = sctlr;
    fake_sysregs.hsctlr = hsctlr;
    fake_sysregs.id_mmfr0 = mmfr0;
  }
};

struct mode_case {
  const char *what;
  uint32_t mode, sctlr, hsctlr;
  const char *message;
  uint32_t recorded_control;
};

// Where both control registers are given, their lowest bits differ, so reading the wrong one turns
// the message round. In the first row SCTLR ends in 0x78 (MMU off) and HSCTLR in 0x79 (MMU on),
// and HYP must report "enabled". The last row shows that a mode other than HYP is reported as SVC
// and uses SCTLR.
const mode_case MODES[] = {
    {"HYP, HYP MMU on", HYP, 0x00c50078, 0x30c51879, "Entering in HYP mode with MMU enabled\n",
     0x30c51879},
    {"HYP, HYP MMU off, SCTLR.M set", HYP, 0x00c5187d, 0x30c51878,
     "Entering in HYP mode with MMU disabled\n", 0x30c51878},
    {"SVC, MMU off", SVC, 0x00c50078, 0x30c51879, "Entering in SVC mode with MMU disabled\n",
     0x00c50078},
    {"SVC, MMU on", SVC, 0x00c5187d, 0, "Entering in SVC mode with MMU enabled\n", 0x00c5187d},
    {"System mode", SYS, 0x00c5187d, 0x30c51878, "Entering in SVC mode with MMU enabled\n",
     0x00c5187d},
};

TEST_F(cpu_check_test, ModesAndRecord)
{
  for (const mode_case &c : MODES) {
    SCOPED_TRACE(c.what);
    // A firmware of its own gives each row an empty console, pool and table list. The fixture's
    // firmware is installed again at the end of the pass, before this one is destroyed.
    fake_firmware f;
    f.install();
    set_cpu(c.mode, c.sctlr, c.hsctlr);
    ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
    EXPECT_EQ(f.console_text(), logged(c.message));
    ASSERT_NE(cpu_mode_record_ptr, nullptr);
    EXPECT_EQ(f.table(KESTU_CPU_MODE_TABLE_GUID), cpu_mode_record_ptr);
    EXPECT_EQ(f.pool[cpu_mode_record_ptr].type, EfiLoaderData);
    // Four 32-bit words: CPSR and control register at entry, then the same pair at the hand-over.
    EXPECT_EQ(f.pool[cpu_mode_record_ptr].size, 16u);
    const uint32_t *w = (const uint32_t *)cpu_mode_record_ptr;
    EXPECT_EQ(w[0], fake_sysregs.cpsr);
    EXPECT_EQ(w[1], c.recorded_control);
    fw.install();
  }
}

TEST_F(cpu_check_test, QuietHidesTheModeMessage)
{
  log_level = 4;
  set_cpu(SVC, 0, 0);
  ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(cpu_check_test, VmsaFieldAsSignedNumber)
{
  for (uint32_t field = 0; field < 16; field++) {
    SCOPED_TRACE(field);
    fake_firmware f;
    f.install();
    set_cpu(SVC, 1, 0, 0x10201100 | field);
    // Read as a signed four-bit number, 8 to 15 are -8 to -1 and so lie below 5. An unsigned
    // comparison with 5 would wrongly accept them.
    bool accepted = field >= 5 && field <= 7;
    EFI_STATUS s = check_cpu_and_record_state();
    if (accepted) {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_NE(f.table(KESTU_CPU_MODE_TABLE_GUID), nullptr);
      EXPECT_EQ(f.pool.size(), 1u);
      EXPECT_EQ(f.console_text(), logged("Entering in SVC mode with MMU enabled\n"));
    } else {
      EXPECT_EQ(s, EFI_UNSUPPORTED);
      // Refused after the mode message and both firmware calls succeeded;
      // the table is withdrawn and the record freed.
      EXPECT_EQ(f.console_text(),
                logged("Entering in SVC mode with MMU enabled\n") +
                    logged("ERROR: This LPAE kernel is not supported by your CPU\n"));
      auto installs = f.calls_of(fake_service::InstallConfigurationTable);
      ASSERT_EQ(installs.size(), 2u);
      EXPECT_EQ(installs[0].status, EFI_SUCCESS);
      EXPECT_EQ(installs[1].arg[0], 0u);
      EXPECT_EQ(f.table(KESTU_CPU_MODE_TABLE_GUID), nullptr);
      EXPECT_TRUE(f.pool.empty());
      EXPECT_EQ(cpu_mode_record_ptr, nullptr);
    }
    fw.install();
  }
}

TEST_F(cpu_check_test, PoolFailure)
{
  // HSCTLR is 1 and SCTLR 0, so "enabled" can only come from the HYP register. The mode line
  // precedes the error because it is printed before the record is allocated.
  set_cpu(HYP, 0, 1);
  fw.fail_on(fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(check_cpu_and_record_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_text(), logged("Entering in HYP mode with MMU enabled\n") +
                                   logged("ERROR: allocate_pool() failed\n"));
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_TRUE(fw.tables.empty());
  EXPECT_EQ(cpu_mode_record_ptr, nullptr);
}

TEST_F(cpu_check_test, InstallFailure)
{
  set_cpu(SVC, 0, 0);
  fw.fail_on(fake_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(check_cpu_and_record_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_text(), logged("Entering in SVC mode with MMU disabled\n") +
                                   logged("ERROR: install_configuration_table() failed\n"));
  EXPECT_TRUE(fw.pool.empty());
  EXPECT_TRUE(fw.tables.empty());
  // The processor is not looked at once the record is gone: the LPAE
  // message never comes.
  EXPECT_EQ(fw.count(fake_service::InstallConfigurationTable), 1u);
}

TEST_F(cpu_check_test, HandoverCompletesTheRecord)
{
  set_cpu(HYP, 0x00c50078, 0x30c51879);
  // The first two words are fixed here and must survive both hand-over calls below. Only the last
  // two are written again.
  ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
  // The continuation may run in another mode: the mode is read afresh.
  set_cpu(SVC, 0x00c5187d, 0xdeadbeef);
  size_t calls = fw.calls.size();
  record_cpu_state_at_handover();
  EXPECT_EQ(fw.calls.size(), calls);  // no firmware call
  const uint32_t *w = (const uint32_t *)cpu_mode_record_ptr;
  EXPECT_EQ(w[0], 0x600001c0u | HYP);
  EXPECT_EQ(w[1], 0x30c51879u);
  EXPECT_EQ(w[2], 0x600001c0u | SVC);
  EXPECT_EQ(w[3], 0x00c5187du);

  // A second call overwrites the hand-over pair. SCTLR has its lowest bit set and HSCTLR has not,
  // so the last word shows which register was read.
  set_cpu(HYP, 0x1, 0x30c51878);
  record_cpu_state_at_handover();
  EXPECT_EQ(w[2], 0x600001c0u | HYP);
  EXPECT_EQ(w[3], 0x30c51878u);
}

}  // namespace
