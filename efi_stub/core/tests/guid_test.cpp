// Every GUID the stub uses, against its registry spelling: catches a digit
// lost or a byte group split wrongly when the initialisers were written.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include "efi_stub/core/table_guids.h"
#include "platform/efi/proto/device_path.h"
#include "platform/efi/proto/file.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/load_file2.h"
#include "platform/efi/proto/loaded_image.h"
#include "platform/efi/proto/pci_io.h"
#include "platform/efi/proto/rng.h"
#include "platform/efi/proto/simple_text.h"
#include "platform/efi/proto/tcg2.h"

namespace {

// Checks the stub's GUID constants two ways against one table that pairs each constant with its
// expected text. The first test renders a constant's bytes in registry form through registry_text
// and compares the strings, so a wrong digit or swapped byte shows up under the entry's name. The
// second compares the raw bytes of the entries pairwise, which catches one value used for two
// constants. A constant is covered only once it has a row in the table.
struct guid_case {
  const char *name;
  const EFI_GUID &guid;
  const char *text;
};

// Some neighbours differ in a single digit, such as file info (09576E92) and device path
// (09576E91), so copying a row without changing both the constant and the text is easy to miss by
// eye.
const guid_case GUIDS[] = {
    {"boot memory map", KESTU_BOOT_MEMORY_MAP_TABLE_GUID, "800F683F-D08B-423A-A293-965C3C6FE2B4"},
    {"cpu mode", KESTU_CPU_MODE_TABLE_GUID, "EF79E4AA-3C3D-4989-B902-07A943E550D2"},
    {"memreserve", KESTU_MEMRESERVE_TABLE_GUID, "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2"},
    {"initrd media", KESTU_EFI_INITRD_MEDIA_GUID, "5568E427-68FC-4F3D-AC74-CA555231CC68"},
    {"display info", KESTU_DISPLAY_INFO_TABLE_GUID, "E03FC20A-85DC-406E-B90E-4AB502371D95"},
    {"boot seed", KESTU_BOOT_SEED_TABLE_GUID, "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"},
    {"tpm log", KESTU_TPM_LOG_TABLE_GUID, "B7799CB0-ECA2-4943-9667-1FAE07B747FA"},
    {"mok vendor", MOK_VENDOR_GUID, "605DAB50-E046-4300-ABB6-3DD810DD8B23"},
    {"global variable", EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"console out device", EFI_CONSOLE_OUT_DEVICE_GUID, "D3B36F2C-D551-11D4-9A46-0090273FC14D"},
    {"dtb table", EFI_DTB_TABLE_GUID, "B1B621D5-F19C-41A5-830B-D9152C69AAE0"},
    {"rt properties", EFI_RT_PROPERTIES_TABLE_GUID, "EB66918A-7EEF-402A-842E-931D21C38AE9"},
    {"loaded image", EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"text output", EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477C2-69C7-11D2-8E39-00A0C969723B"},
    {"text input", EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477C1-69C7-11D2-8E39-00A0C969723B"},
    {"graphics output", EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
    {"simple file system", EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
     "964E5B22-6459-11D2-8E39-00A0C969723B"},
    {"file info", EFI_FILE_INFO_ID, "09576E92-6D3F-11D2-8E39-00A0C969723B"},
    {"device path", EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {"device path from text", EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID,
     "05C99A21-C70F-4AD2-8A5F-35DF3343F51E"},
    {"load file 2", EFI_LOAD_FILE2_PROTOCOL_GUID, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"},
    {"rng", EFI_RNG_PROTOCOL_GUID, "3152BCA5-EADE-433D-862E-C01CDC291F44"},
    {"rng raw", EFI_RNG_ALGORITHM_RAW, "E43176D7-B6E8-4827-B784-7FFDC4B68561"},
    {"tcg2", EFI_TCG2_PROTOCOL_GUID, "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {"cc measurement", EFI_CC_MEASUREMENT_PROTOCOL_GUID, "96751A3D-72F4-41A6-A794-ED5D0E67AE6B"},
    {"tcg2 final events", EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1E2ED096-30E2-4254-BD89-863BBEF82325"},
    {"cc final events", EFI_CC_FINAL_EVENTS_TABLE_GUID, "DD4A4648-2DE7-4665-964D-21D9EF5FB446"},
    {"pci io", EFI_PCI_IO_PROTOCOL_GUID, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
};

// The registry form of a GUID's 16 bytes in memory (the first three groups
// little-endian, the last two in byte order).
std::string registry_text(const EFI_GUID &g)
{
  // Reads the structure as raw bytes, so the result depends on the layout the firmware sees and
  // not on how the fields were written.
  const uint8_t *b = (const uint8_t *)&g;
  // 32 hex digits, 4 hyphens and the closing NUL make 37.
  char s[37];
  // The first three groups are printed from their highest byte down. For the boot memory map, the
  // bytes 3F 68 0F 80 give 800F683F and 8B D0 gives D08B, while A2 93 in the fourth group stays
  // A293.
  snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13],
           b[14], b[15]);
  return s;
}

TEST(Guids, MatchTheirRegistrySpelling)
{
  for (const guid_case &c : GUIDS)
    EXPECT_EQ(registry_text(c.guid), c.text) << c.name;
}

TEST(Guids, AllDistinct)
{
  // Starting j at i + 1 compares each pair once and never an entry with itself, which would always
  // be equal.
  for (size_t i = 0; i < sizeof GUIDS / sizeof GUIDS[0]; i++)
    for (size_t j = i + 1; j < sizeof GUIDS / sizeof GUIDS[0]; j++)
      EXPECT_NE(memcmp(&GUIDS[i].guid, &GUIDS[j].guid, 16), 0)
          << GUIDS[i].name << " " << GUIDS[j].name;
}

}  // namespace
