// The PE entry and the boot sequence against the fake firmware: the main
// road to the hand-over, every firmware call of the entry and the sequence
// failing in turn, the runtime properties and the ramdisk's hard limit.
#include "efi_stub/core/entry.h"

#include <setjmp.h>

#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/exit.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/tests/fake_image.h"
#include "efi_stub/tests/firmware_test.h"
#include "platform/arm/sysreg.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/load_file2.h"

namespace {

constexpr uint32_t IMAGE = 0x20000000;
constexpr uint32_t RAM = 0x40000000;

// The start as the firmware sees it: a status, or the hand-over to the
// start-up code (host builds have none: the hook records it and jumps back).
constexpr EFI_STATUS HANDED_OVER = 0x4b455354;  // no status the stub returns
struct handover_record {
  bool done;
  uint32_t destination, tree, size;
  bool guard_rebased;  // the stack guard's word as the continuation finds it
};
handover_record handover;
jmp_buf handover_jump;

EFI_STATUS run_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *table)
{
  handover = {};
  host_handover_hook = [](uint32_t destination, uint32_t tree, uint32_t size) {
    handover = {true, destination, tree, size, fake_image.guard_rebased};
    longjmp(handover_jump, 1);
  };
  if (setjmp(handover_jump))
    return HANDED_OVER;
  return uefi_application_entry(handle, table);
}

class entry_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    fake_image = {};
    fake_sysregs = {};
    fake_sysregs.cpsr = 0x600001d3;      // SVC
    fake_sysregs.sctlr = 0x00c5187d;     // MMU on
    fake_sysregs.id_mmfr0 = 0x10201105;  // LPAE
    novamap_flag = noinitrd_flag = disable_pci_dma_flag = 0;
    cpu_mode_record_ptr = nullptr;
    fw.add_memory(EfiLoaderCode, IMAGE, 2);
    image.LoadOptions = (void *)options;
    image.LoadOptionsSize = sizeof options - 2;
    handle = fw.add_handle();
    fw.add_protocol(handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
  }
  // Free RAM for the kernel region.
  void add_ram() { fw.add_memory(EfiConventionalMemory, RAM, 0x4000); }
  void TearDown() override
  {
    host_handover_hook = nullptr;
    firmware_test::TearDown();
  }
  EFI_STATUS start() { return run_entry(handle, &fw.st); }

  static constexpr char16_t options[] = u"quiet-not console=ttyAMA0";
  EFI_LOADED_IMAGE_PROTOCOL image{};
  EFI_HANDLE handle = nullptr;
};

TEST_F(entry_test, WrongSignatureEndsAtOnceInSilence)
{
  EFI_SYSTEM_TABLE table = fw.st;
  table.Hdr.Signature ^= 1;
  EXPECT_EQ(uefi_application_entry(handle, &table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(system_table, &table);
  EXPECT_TRUE(fw.calls.empty());
  EXPECT_EQ(fw.console_text(), "");
}

// The whole road to the hand-over: the messages, the tables the kernel will
// find, the stack guard's word
// rebased for the device-tree step and left so for the continuation, which
// puts it back.
TEST_F(entry_test, RunsTheSequenceToTheHandOver)
{
  add_ram();
  EXPECT_EQ(start(), HANDED_OVER);
  EXPECT_EQ(fw.console_text(), logged("Booting Kestu Kernel...\n") +
                                   logged("Entering in SVC mode with MMU enabled\n") +
                                   logged("Generating empty DTB\n") +
                                   logged("Exiting boot services...\n"));
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ(handover.destination, RAM + 0x8000);
  EXPECT_NE(handover.tree, 0u);
  EXPECT_TRUE(handover.guard_rebased);
  ASSERT_EQ(fake_image.rebased_at.size(), 1u);
  EXPECT_TRUE(fake_image.restored_at.empty());
  EXPECT_EQ(fw.calls[fake_image.rebased_at[0] - 1].service,
            fake_service::InstallConfigurationTable);
  const uint8_t *head = (const uint8_t *)fw.table(KESTU_MEMRESERVE_TABLE_GUID);
  ASSERT_NE(head, nullptr);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(head[i], 0) << i;
  EXPECT_EQ(fw.pool[(void *)head].type, EfiLoaderData);
  EXPECT_EQ(fw.pool[(void *)head].size, 16u);
  EXPECT_NE(fw.table(KESTU_CPU_MODE_TABLE_GUID), nullptr);
  EXPECT_NE(fw.table(KESTU_BOOT_MEMORY_MAP_TABLE_GUID), nullptr);
  // Kept for the kernel: its region.
  EXPECT_EQ(fw.pages.count(RAM + 0x3000), 1u);
}

// The last step failing: its status, with the kernel region and the display
// record given back and the guard's word restored.
TEST_F(entry_test, DeviceTreeStepFailing)
{
  add_ram();
  fw.fail_on(fake_service::ExitBootServices, 0, EFI_INVALID_PARAMETER);
  EFI_STATUS status = start();
  EXPECT_NE(status, HANDED_OVER);
  EXPECT_NE(status, EFI_SUCCESS);
  std::string last = logged("ERROR: Failed to update FDT and exit boot services\n");
  std::string console = fw.console_text();
  ASSERT_GE(console.size(), last.size());
  EXPECT_EQ(console.substr(console.size() - last.size()), last);
  EXPECT_EQ(fw.allocated_pages(), 0u);
  EXPECT_EQ(fake_image.restored_at.size(), 1u);
  EXPECT_FALSE(fake_image.guard_rebased);
}

TEST_F(entry_test, EmptyLoadOptionsParseTheBuiltInLine)
{
  add_ram();
  image.LoadOptions = nullptr;
  image.LoadOptionsSize = 0;
  EXPECT_EQ(start(), HANDED_OVER);
  EXPECT_NE(fw.console_text().find("Booting Kestu Kernel"), std::string::npos);
  EXPECT_EQ(log_level, 7);
}

// Each firmware call of the entry and the sequence fails in turn.
struct failure_row {
  const char *what;
  fake_service service;
  uint32_t nth;
  EFI_STATUS injected;
  EFI_STATUS returned;
  const char *message;    // the last line the console shows
  uint32_t pool_blocks;   // still allocated at the end (failures only)
  bool memreserve_table;  // installed at the end
};

const failure_row FAILURES[] = {
    {"loaded image", fake_service::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
     "ERROR: Failed to get loaded image protocol\n", 0, false},
    {"command line", fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n", 0, false},
    {"option parse", fake_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     "ERROR: Failed to parse options\n", 0, false},
    {"kernel region", fake_service::GetMemoryMap, 0, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
     "ERROR: Failed to relocate kernel\n", 1, false},
    {"processor record", fake_service::AllocatePool, 4, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     nullptr, 1, false},
    {"memreserve pool", fake_service::AllocatePool, 5, EFI_OUT_OF_RESOURCES, HANDED_OVER,
     "ERROR: Failed to allocate memreserve entry!\n", 0, false},
    {"memreserve table", fake_service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES,
     HANDED_OVER, "ERROR: Failed to install memreserve config table!\n", 0, false},
    {"graphics probe", fake_service::LocateHandle, 1, EFI_DEVICE_ERROR, HANDED_OVER, nullptr, 0,
     true},
};

TEST_F(entry_test, EachFirmwareCallFailing)
{
  for (const failure_row &row : FAILURES) {
    SCOPED_TRACE(row.what);
    fake_firmware f;
    f.install();
    f.add_memory(EfiLoaderCode, IMAGE, 2);
    f.add_memory(EfiConventionalMemory, RAM, 0x4000);
    EFI_HANDLE h = f.add_handle();
    f.add_protocol(h, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
    f.fail_on(row.service, row.nth, row.injected);
    EXPECT_EQ(run_entry(h, &f.st), row.returned);
    std::string console = f.console_text();
    if (row.message != nullptr && row.returned != HANDED_OVER) {
      std::string last = logged(row.message);
      ASSERT_GE(console.size(), last.size());
      EXPECT_EQ(console.substr(console.size() - last.size()), last);
    } else if (row.message != nullptr) {
      EXPECT_NE(console.find(logged(row.message)), std::string::npos) << console;
    }
    EXPECT_EQ(f.table(KESTU_MEMRESERVE_TABLE_GUID) != nullptr, row.memreserve_table);
    if (row.returned == HANDED_OVER) {
      // The step's failure did not end the start.
      EXPECT_TRUE(f.boot_services_exited);
      continue;
    }
    // The kernel region is always given back; what
    // stays is the command line and the records handed on.
    EXPECT_EQ(f.allocated_pages(), 0u);
    EXPECT_EQ(f.pool.size(), row.pool_blocks);
    EXPECT_FALSE(fake_image.guard_rebased);
  }
}

TEST_F(entry_test, RuntimePropertiesWithoutVirtualMapSetNovamap)
{
  struct {
    const char *what;
    bool table;
    uint32_t supported;
    uint8_t novamap;
  } rows[] = {
      {"no table", false, 0, 0},
      {"all services", true, 0x3fff, 0},
      {"no SetVirtualAddressMap", true, 0x3fff & ~0x80u, 1},
      {"undefined bits only", true, 0xffffc000u, 1},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware f;
    f.install();
    f.add_memory(EfiLoaderCode, IMAGE, 2);
    f.add_memory(EfiConventionalMemory, RAM, 0x4000);
    EFI_RT_PROPERTIES_TABLE properties{1, 8, row.supported};
    if (row.table)
      f.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    EFI_HANDLE h = f.add_handle();
    f.add_protocol(h, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
    novamap_flag = 0;
    EXPECT_EQ(run_entry(h, &f.st), HANDED_OVER);
    EXPECT_EQ(novamap_flag, row.novamap);
    // No virtual map once the flag is set.
    EXPECT_EQ(f.count(fake_service::SetVirtualAddressMap) == 0, row.novamap == 1);
  }
}

TEST_F(entry_test, NovamapOptionStaysWithFullRuntimeProperties)
{
  add_ram();
  static constexpr char16_t novamap[] = u"efi=novamap";
  image.LoadOptions = (void *)novamap;
  image.LoadOptionsSize = sizeof novamap - 2;
  EFI_RT_PROPERTIES_TABLE properties{1, 8, 0x3fff};
  fw.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
  EXPECT_EQ(start(), HANDED_OVER);
  EXPECT_EQ(novamap_flag, 1);
  EXPECT_EQ(fw.count(fake_service::SetVirtualAddressMap), 0u);
}

// The ramdisk's hard limit: the 4 MiB boundary below the kernel destination
// plus 512 MiB. A kernel region at 0x40200000 gives the destination
// 0x40208000 and the limit 0x60000000: the ramdisk's pages are asked for with
// their last byte at or below it.
EFI_LOAD_FILE2_PROTOCOL ramdisk_source{};
EFI_STATUS EFIAPI ramdisk_load(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN,
                               UINTN *size, void *buffer)
{
  if (buffer == nullptr || *size < 4096) {
    *size = 4096;
    return EFI_BUFFER_TOO_SMALL;
  }
  memset(buffer, 0x5a, 4096);
  return EFI_SUCCESS;
}

TEST_F(entry_test, RamdiskBelowTheHardLimit)
{
  fw.add_memory(EfiConventionalMemory, 0x40200000, 0x4000);
  ramdisk_source.LoadFile = ramdisk_load;
  EFI_HANDLE source = fw.add_handle();
  fw.add_protocol(source, EFI_LOAD_FILE2_PROTOCOL_GUID, &ramdisk_source);
  fw.locate_device_path = [source](const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **,
                                   EFI_HANDLE *handle) {
    if (!(*guid == EFI_LOAD_FILE2_PROTOCOL_GUID))
      return EFI_NOT_FOUND;
    *handle = source;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(start(), HANDED_OVER);
  bool asked = false;
  for (const fake_call &c : fw.calls_of(fake_service::AllocatePages))
    if (c.arg[0] == AllocateMaxAddress && c.arg[2] == 1) {
      EXPECT_EQ(c.arg[3], 0x5fffffffu);
      asked = true;
    }
  EXPECT_TRUE(asked);
}

}  // namespace
