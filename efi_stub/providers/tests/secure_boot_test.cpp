// Secure Boot state from the fake runtime services' variables.
#include "efi_stub/providers/secure_boot.h"

#include <optional>

#include "efi_stub/core/table_guids.h"
#include "efi_stub/tests/firmware_test.h"

namespace {

using bytes = std::vector<uint8_t>;
// The two masks differ only in the non-volatile bit, which is what decides whether a MokSBStateRT
// of 1 is believed.
constexpr uint32_t NV =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct variable {
  uint32_t attributes;
  bytes data;
};

struct sb_case {
  const char *what;
  // An empty optional means the variable does not exist, which is different from one that holds 0.
  std::optional<variable> secure_boot, setup_mode, moksb;
  // Hits the first GetVariable call, so the variable itself need not be set.
  EFI_STATUS secure_boot_error;  // injected into the read of "SecureBoot", when not 0
  secure_boot_state expected;
  const char *message;  // levelled text, or ""
  // Shows how far the query went: 1 stops at SecureBoot, 2 at SetupMode, and 3 also asked for
  // MokSBStateRT.
  uint32_t reads;       // GetVariable calls made
};

const char *const ENABLED = "UEFI Secure Boot is enabled.\n";
const char *const UNKNOWN = "ERROR: Could not determine UEFI Secure Boot status.\n";

// Rows follow the order of the reads. SetupMode is read even when SecureBoot is 0, and only a
// one-byte 1 means setup mode; a missing, longer or different value does not. MokSBStateRT turns
// the result to disabled only as a single byte 1 without the non-volatile attribute, so each of
// the last four rows breaks one part of that condition or its value.
const sb_case CASES[] = {
    {"no SecureBoot", {}, variable{NV, {1}}, {}, 0, SECURE_BOOT_DISABLED, "", 1},
    {"SecureBoot two bytes", variable{NV, {1, 0}}, {}, {}, 0, SECURE_BOOT_UNKNOWN, UNKNOWN, 1},
    {"SecureBoot unreadable", {}, {}, {}, EFI_DEVICE_ERROR, SECURE_BOOT_UNKNOWN, UNKNOWN, 1},
    {"SecureBoot 0", variable{NV, {0}}, variable{NV, {0}}, {}, 0, SECURE_BOOT_DISABLED, "", 2},
    {"SecureBoot 1, setup mode",
     variable{NV, {1}},
     variable{NV, {1}},
     {},
     0,
     SECURE_BOOT_DISABLED,
     "",
     2},
    {"SecureBoot 1, SetupMode 2",
     variable{NV, {1}},
     variable{NV, {2}},
     {},
     0,
     SECURE_BOOT_ENABLED,
     ENABLED,
     3},
    {"SecureBoot 1, no SetupMode, no MokSBStateRT",
     variable{NV, {1}},
     {},
     {},
     0,
     SECURE_BOOT_ENABLED,
     ENABLED,
     3},
    {"SecureBoot 2 counts as on",
     variable{NV, {2}},
     variable{NV, {0}},
     {},
     0,
     SECURE_BOOT_ENABLED,
     ENABLED,
     3},
    {"SetupMode too long counts as 0",
     variable{NV, {1}},
     variable{NV, {1, 1}},
     {},
     0,
     SECURE_BOOT_ENABLED,
     ENABLED,
     3},
    {"MokSBStateRT 1, volatile", variable{NV, {1}}, variable{NV, {0}}, variable{VOLATILE, {1}}, 0,
     SECURE_BOOT_DISABLED, "", 3},
    {"MokSBStateRT 1, non-volatile", variable{NV, {1}}, variable{NV, {0}}, variable{NV, {1}}, 0,
     SECURE_BOOT_ENABLED, ENABLED, 3},
    {"MokSBStateRT 0", variable{NV, {1}}, variable{NV, {0}}, variable{VOLATILE, {0}}, 0,
     SECURE_BOOT_ENABLED, ENABLED, 3},
    {"MokSBStateRT 2", variable{NV, {1}}, variable{NV, {0}}, variable{VOLATILE, {2}}, 0,
     SECURE_BOOT_ENABLED, ENABLED, 3},
    {"MokSBStateRT too long", variable{NV, {1}}, variable{NV, {0}}, variable{VOLATILE, {1, 0}}, 0,
     SECURE_BOOT_ENABLED, ENABLED, 3},
};

class secure_boot_test : public firmware_test {};

TEST_F(secure_boot_test, EveryCase)
{
  for (const sb_case &c : CASES) {
    SCOPED_TRACE(c.what);
    // A new machine for each row, so that variables, injected failures and call counts do not
    // carry over.
    fake_firmware f;
    f.install();
    if (c.secure_boot)
      f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                     c.secure_boot->data);
    if (c.setup_mode)
      f.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                     c.setup_mode->data);
    if (c.moksb)
      f.set_variable(u"MokSBStateRT", MOK_VENDOR_GUID, c.moksb->attributes, c.moksb->data);
    // The same names under the wrong vendor must not count.
    f.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
    if (c.secure_boot_error)
      f.fail_on(fake_service::GetVariable, 1, c.secure_boot_error);

    EXPECT_EQ(query_secure_boot_state(), c.expected);
    // An empty message demands a silent console, not merely the absence of this text.
    EXPECT_EQ(f.console_text(), *c.message ? logged(c.message) : "");
    auto reads = f.calls_of(fake_service::GetVariable);
    EXPECT_EQ(reads.size(), c.reads);
    // With room for one byte, a longer variable comes back as an error instead of a cut-off value.
    for (auto &r : reads)
      EXPECT_EQ(r.arg[0], 1u);  // each a one-byte buffer, size 1
    // EXPECT does not stop the test, so each index is guarded by the number of reads really made.
    if (reads.size() >= 1) {
      EXPECT_EQ(reads[0].arg[1], 0u);  // "SecureBoot": no attributes asked
      EXPECT_TRUE(reads[0].guid == EFI_GLOBAL_VARIABLE);
    }
    if (reads.size() >= 2) {
      EXPECT_EQ(reads[1].arg[1], 0u);
      EXPECT_TRUE(reads[1].guid == EFI_GLOBAL_VARIABLE);
    }
    if (reads.size() >= 3) {
      // Without the attributes the caller could not tell a volatile MokSBStateRT from a
      // non-volatile one.
      EXPECT_NE(reads[2].arg[1], 0u);  // "MokSBStateRT": attributes asked
      EXPECT_TRUE(reads[2].guid == MOK_VENDOR_GUID);
    }
    // The query must leave the variables as it found them.
    EXPECT_EQ(f.count(fake_service::SetVariable), 0u);
    // The row's machine is destroyed at the end of this pass, so the fixture's own becomes current
    // again first.
    fw.install();
  }
}

TEST_F(secure_boot_test, QuietHidesTheInformationOnly)
{
  // This level drops the "enabled" line while the state is still returned.
  log_level = 4;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NV, {1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  EXPECT_EQ(fw.console_text(), "");
  fake_firmware f;
  f.install();
  // Two bytes make the state unknown, and that error is printed even at the quiet level.
  f.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NV, {1, 1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNKNOWN);
  EXPECT_EQ(f.console_text(), logged(UNKNOWN));
  fw.install();
}

}  // namespace
