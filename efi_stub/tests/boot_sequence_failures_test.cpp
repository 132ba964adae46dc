// The whole UEFI start against one fake firmware that offers everything a
// real one does: graphics output, TPM, random number generator, a FAT volume
// with a device-tree file, a LoadFile2 ramdisk, the firmware's device tree,
// runtime services and PCI devices. The start is first run to its hand-over
// and its firmware calls are checked against the order the boot sequence
// follows; then each of those calls fails in turn, and the row of that call
// says what the start must do: hand over or return which status, with which
// console text, and what stays allocated for the kernel (the records behind
// installed tables, the command line, the memory-reservation head) against
// what must be given back (working buffers, the kernel region on failure).
// Last, the whole-start cases of the exit, the virtual map and the "dtb=" and
// "initrd=" files.
#include <libfdt.h>
#include <setjmp.h>

#include <algorithm>
#include <functional>
#include <map>

#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/entry.h"
#include "efi_stub/core/exit.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/providers/files.h"
#include "efi_stub/providers/initrd.h"
#include "efi_stub/providers/seed.h"
#include "efi_stub/providers/tests/tcg_log_builder.h"
#include "efi_stub/providers/video.h"
#include "efi_stub/tests/fake_image.h"
#include "efi_stub/tests/fake_volume.h"
#include "efi_stub/tests/firmware_test.h"
#include "platform/arm/sysreg.h"
#include "platform/efi/proto/file.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/pci_io.h"
#include "platform/efi/proto/rng.h"

namespace {

// Where things lie. The image (with its unpacking heap, as the firmware
// loaded it) is where fake_image says; the two RAM banks are not backed by
// host memory (the stub never writes the kernel region); everything the stub
// writes comes from the fake firmware's arena.
constexpr uint32_t IMAGE = 0x20000000;
constexpr uint32_t IMAGE_PAGES = 18;    // the image with its unpacking heap
constexpr uint32_t RAM_PAGES = 0x4000;  // 64 MiB in each of the two banks
constexpr uint32_t FOUR_MIB = 0x400000;
// The ramdisk's ceiling is the kernel destination's 4 MiB boundary + 512 MiB:
// by default the banks lie so far below the arena that the ceiling is 32 MiB
// above the arena's start, above all of it.
constexpr uint32_t BANK_BELOW_ARENA = 0x1e000000;
constexpr uint32_t KERNEL_PAGES = 0x2000;  // the kept 32 MiB
constexpr uint32_t TREE_PAGES = 0x200;     // the kernel's 2 MiB device tree

constexpr EFI_STATUS INJECTED = EFI_DEVICE_ERROR;
constexpr EFI_STATUS HANDED_OVER = 0x4b455354;  // no status the stub returns

const char16_t OPTIONS[] =
    u"console=ttyAMA0 video=efifb:auto dtb=boot/tree.dtb initrd=initrd.img "
    u"efi=disable_early_pci_dma";

// --- the hand-over seam ---

struct handover_record {
  bool done;
  uint32_t destination, tree, size;
};
handover_record handover;
jmp_buf handover_jump;

EFI_STATUS run_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *table)
{
  handover = {};
  host_handover_hook = [](uint32_t destination, uint32_t tree, uint32_t size) {
    handover = {true, destination, tree, size};
    longjmp(handover_jump, 1);
  };
  if (setjmp(handover_jump))
    return HANDED_OVER;
  return uefi_application_entry(handle, table);
}

// --- what the platform holds ---

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed)
{
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; i++)
    v[i] = (uint8_t)(seed + i * 5 + (i >> 8));
  return v;
}

// A small device tree whose root "model" tells where it came from; `padding`
// bytes of an extra property make it as large as a test needs.
std::vector<uint8_t> device_tree(const char *model, uint32_t padding = 0)
{
  std::vector<uint8_t> blob(padding + 4096);
  EXPECT_EQ(fdt_create_empty_tree(blob.data(), (int)blob.size()), 0);
  EXPECT_EQ(fdt_setprop_string(blob.data(), 0, "model", model), 0);
  if (padding) {
    std::vector<uint8_t> fill(padding, 0x5a);
    EXPECT_EQ(fdt_setprop(blob.data(), 0, "padding", fill.data(), (int)fill.size()), 0);
  }
  // A reservation the kernel's tree must not carry.
  EXPECT_EQ(fdt_add_mem_rsv(blob.data(), 0x48000000, 0x1000), 0);
  EXPECT_EQ(fdt_pack(blob.data()), 0);
  blob.resize(fdt_totalsize(blob.data()));
  return blob;
}

fake_graphics_mode graphics_mode(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT f,
                                 uint64_t frame_buffer)
{
  fake_graphics_mode m{};
  m.info.HorizontalResolution = width;
  m.info.VerticalResolution = height;
  m.info.PixelFormat = f;
  m.info.PixelsPerScanLine = width;
  m.frame_buffer = frame_buffer;
  return m;
}

// One firmware with everything; a test changes what it needs before start().
struct platform {
  // The first bank `bank_below_arena` below the arena's 4 MiB boundary, the
  // second 128 MiB above the first.
  explicit platform(bool load_file2 = true, uint32_t bank_below_arena = BANK_BELOW_ARENA);

  fake_firmware fw{16u << 20};
  fake_volume volume;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  EFI_HANDLE image_handle = nullptr;
  std::u16string options = OPTIONS;
  std::vector<uint8_t> firmware_tree = device_tree("firmware tree");
  std::vector<uint8_t> file_tree = device_tree("file tree");
  std::vector<uint8_t> ramdisk = pattern(5000, 0x31);
  std::vector<uint8_t> tpm_log;
  EFI_RT_PROPERTIES_TABLE properties{1, 8, 0x3fff};
  EFI_HANDLE bridge = nullptr, nic = nullptr, vga = nullptr;

  uint32_t ram = 0, ram2 = 0;

  void build(bool load_file2, uint32_t bank_below_arena)
  {
    ram = (fw.arena_base() & ~(FOUR_MIB - 1)) - bank_below_arena;
    ram2 = ram + 0x08000000;
    fw.install();
    log_level = 7;
    novamap_flag = noinitrd_flag = disable_pci_dma_flag = 0;
    video_request = {};
    cpu_mode_record_ptr = nullptr;
    dp_from_text_cache = nullptr;
    fake_image = {};
    fake_sysregs = {};
    fake_sysregs.cpsr = 0x600001d3;      // SVC
    fake_sysregs.sctlr = 0x00c5187d;     // MMU on
    fake_sysregs.id_mmfr0 = 0x10201105;  // LPAE

    fw.add_memory(EfiLoaderCode, IMAGE, IMAGE_PAGES);
    fw.add_memory(EfiConventionalMemory, ram, RAM_PAGES);
    fw.add_memory(EfiConventionalMemory, ram2, RAM_PAGES);
    fw.add_memory(EfiRuntimeServicesCode, 0x7f003000, 3, EFI_MEMORY_RUNTIME);
    fw.add_memory(EfiRuntimeServicesData, 0x7f200000, 512, EFI_MEMORY_RUNTIME);

    image_handle = fw.add_handle();
    fw.add_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
    image.DeviceHandle = fw.add_volume(volume);
    volume.files[u"boot\\tree.dtb"].data = file_tree;
    volume.files[u"initrd.img"].data = pattern(3000, 0x77);
    fw.add_device_path_from_text();

    // Graphics: 800x600 current, 1024x768 the largest.
    fw.add_graphics_output(
        {graphics_mode(800, 600, PixelBlueGreenRedReserved8BitPerColor, 0x10000000),
         graphics_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor, 0x10400000)},
        0, true);

    // TPM 2.0 with a crypto-agile log of two events.
    fw.add_tcg2();
    tcg_log_builder log;
    log.spec_id_header({TCG_SHA256});
    log.agile_event(0, EV_EVENT_TAG, {TCG_SHA256}, pattern(12, 1));
    log.agile_event(7, EV_EVENT_TAG, {TCG_SHA256}, pattern(20, 2));
    tpm_log = log.bytes;
    fw.tcg2_log[2] = {EFI_SUCCESS, fake_phys(tpm_log.data()),
                      fake_phys(tpm_log.data() + log.events.back())};

    fw.add_rng();
    fw.set_variable(u"RandomSeed", KESTU_BOOT_SEED_TABLE_GUID, 7, pattern(16, 0xa0));
    if (load_file2)
      fw.add_load_file2(ramdisk);
    fw.set_device_tree(firmware_tree.data());
    fw.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);

    bridge = fw.add_pci_function(0, 1, 0x0604, 0x0007).handle;
    nic = fw.add_pci_function(1, 0, 0x0200, 0x0006).handle;
    vga = fw.add_pci_function(1, 1, 0x0300, 0x0007).handle;
    // The banks must clear the image.
    EXPECT_TRUE(ram >= IMAGE + IMAGE_PAGES * EFI_PAGE_SIZE || ram2 + (RAM_PAGES << 12) <= IMAGE);
  }
  ~platform()
  {
    host_handover_hook = nullptr;
    dp_from_text_cache = nullptr;
  }

  EFI_STATUS start()
  {
    image.LoadOptions = (void *)options.data();
    image.LoadOptionsSize = options.size() * 2;
    return run_entry(image_handle, &fw.st);
  }

  fake_firmware::pci_function &pci(EFI_HANDLE h)
  {
    for (auto &f : fw.pci)
      if (f->handle == h)
        return *f;
    abort();
  }
  bool disconnected(EFI_HANDLE h) const
  {
    for (const fake_call &c : fw.calls_of(fake_service::DisconnectController))
      if (c.arg[0] == fake_phys(h) && c.status == EFI_SUCCESS)
        return true;
    return false;
  }
};

platform::platform(bool load_file2, uint32_t bank_below_arena)
{
  build(load_file2, bank_below_arena);
}

// --- the calls of the whole start, in the order the boot sequence makes them ---

enum class site {
  // entry
  loaded_image,
  // command line: the load options measured, converted, parsed
  options_measure_locate,
  options_measure_pool,
  options_measure_hash,
  options_measure_free,
  command_line_pool,
  parse_pool,
  parse_free,
  // kernel region
  kernel_map_probe,
  kernel_map_pool,
  kernel_map_read,
  kernel_pages,
  kernel_map_free,
  kernel_head_free,
  kernel_tail_free,
  // processor record
  cpu_pool,
  cpu_table,
  // graphics
  gop_probe,
  display_pool,
  display_table,
  gop_handles_pool,
  gop_handles,
  gop_protocol,
  gop_console_out,
  gop_query,
  gop_query_free,
  gop_set_mode,
  gop_handles_free,
  // TPM event log
  tpm_locate,
  tpm_get_log,
  tpm_pool,
  tpm_table,
  // initial ramdisk from LoadFile2, measured
  initrd_locate,
  initrd_protocol,
  initrd_probe,
  initrd_pages,
  initrd_load,
  initrd_measure_locate,
  initrd_measure_pool,
  initrd_measure_hash,
  initrd_measure_free,
  initrd_record_pool,
  initrd_table,
  // entropy seed
  seed_locate,
  seed_variable_size,
  seed_pool,
  seed_rng,
  seed_variable_read,
  seed_variable_delete,
  seed_table,
  // memory-reservation head
  memreserve_pool,
  memreserve_table,
  // device tree: runtime map, Secure Boot, the "dtb=" file, the tree buffer
  runtime_map_probe,
  runtime_map_pool,
  secure_boot,
  dtb_from_text,
  dtb_convert,
  dtb_locate_volume,
  dtb_path_free,
  dtb_own_volume,
  dtb_open_volume,
  dtb_open,
  dtb_info,
  dtb_pages,
  dtb_read,
  dtb_close_file,
  dtb_close_root,
  tree_pages,
  // PCI bus-master stop: the handles, the first pass (disconnect), the
  // second (bridges)
  pci_probe,
  pci_pool,
  pci_handles,
  pci1_bridge_protocol,
  pci1_bridge_location,
  pci1_nic_protocol,
  pci1_nic_location,
  pci1_nic_class,
  pci1_nic_disconnect,
  pci1_vga_protocol,
  pci1_vga_location,
  pci1_vga_class,
  pci2_bridge_protocol,
  pci2_bridge_class,
  pci2_bridge_command,
  pci2_bridge_write,
  pci2_nic_protocol,
  pci2_nic_class,
  pci2_vga_protocol,
  pci2_vga_class,
  pci_free,
  // final map, exit, virtual map
  final_map_probe,
  final_map_pool,
  final_map_table,
  final_map_read,
  exit,
  virtual_map,
  // the console (any OutputString)
  console,
};

struct expected_call {
  site where;
  fake_service service;
  const EFI_GUID *guid;  // the GUID the call carries, or null for none checked
  uint64_t arg0;         // 0: not checked
};

std::vector<expected_call> expected_calls(const platform &p)
{
  using s = fake_service;
  const EFI_GUID *none = nullptr;
  uint64_t bridge = fake_phys(p.bridge), nic = fake_phys(p.nic), vga = fake_phys(p.vga);
  return {
      {site::loaded_image, s::HandleProtocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, 0},
      {site::options_measure_locate, s::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, 0},
      {site::options_measure_pool, s::AllocatePool, none, EfiLoaderData},
      {site::options_measure_hash, s::HashLogExtendEvent, none, 0},
      {site::options_measure_free, s::FreePool, none, 0},
      {site::command_line_pool, s::AllocatePool, none, EfiLoaderData},
      {site::parse_pool, s::AllocatePool, none, EfiLoaderData},
      {site::parse_free, s::FreePool, none, 0},
      {site::kernel_map_probe, s::GetMemoryMap, none, 0},
      {site::kernel_map_pool, s::AllocatePool, none, EfiLoaderData},
      {site::kernel_map_read, s::GetMemoryMap, none, 0},
      {site::kernel_pages, s::AllocatePages, none, AllocateAddress},
      {site::kernel_map_free, s::FreePool, none, 0},
      {site::kernel_head_free, s::FreePages, none, p.ram},
      {site::kernel_tail_free, s::FreePages, none, p.ram + 0x3000 + 0x2000000},
      {site::cpu_pool, s::AllocatePool, none, EfiLoaderData},
      {site::cpu_table, s::InstallConfigurationTable, &KESTU_CPU_MODE_TABLE_GUID, 0},
      {site::gop_probe, s::LocateHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, ByProtocol},
      {site::display_pool, s::AllocatePool, none, EfiACPIReclaimMemory},
      {site::display_table, s::InstallConfigurationTable, &KESTU_DISPLAY_INFO_TABLE_GUID, 0},
      {site::gop_handles_pool, s::AllocatePool, none, EfiLoaderData},
      {site::gop_handles, s::LocateHandle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, ByProtocol},
      {site::gop_protocol, s::HandleProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 0},
      {site::gop_console_out, s::HandleProtocol, &EFI_CONSOLE_OUT_DEVICE_GUID, 0},
      {site::gop_query, s::QueryMode, none, 1},
      {site::gop_query_free, s::FreePool, none, 0},
      {site::gop_set_mode, s::SetMode, none, 1},
      {site::gop_handles_free, s::FreePool, none, 0},
      {site::tpm_locate, s::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, 0},
      {site::tpm_get_log, s::GetEventLog, &EFI_TCG2_PROTOCOL_GUID, 2},
      {site::tpm_pool, s::AllocatePool, none, EfiACPIReclaimMemory},
      {site::tpm_table, s::InstallConfigurationTable, &KESTU_TPM_LOG_TABLE_GUID, 0},
      {site::initrd_locate, s::LocateDevicePath, &EFI_LOAD_FILE2_PROTOCOL_GUID, 0},
      {site::initrd_protocol, s::HandleProtocol, &EFI_LOAD_FILE2_PROTOCOL_GUID, 0},
      {site::initrd_probe, s::LoadFile, none, 0},
      {site::initrd_pages, s::AllocatePages, none, AllocateMaxAddress},
      {site::initrd_load, s::LoadFile, none, 5000},
      {site::initrd_measure_locate, s::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, 0},
      {site::initrd_measure_pool, s::AllocatePool, none, EfiLoaderData},
      {site::initrd_measure_hash, s::HashLogExtendEvent, none, 0},
      {site::initrd_measure_free, s::FreePool, none, 0},
      {site::initrd_record_pool, s::AllocatePool, none, EfiLoaderData},
      {site::initrd_table, s::InstallConfigurationTable, &KESTU_EFI_INITRD_MEDIA_GUID, 0},
      {site::seed_locate, s::LocateProtocol, &EFI_RNG_PROTOCOL_GUID, 0},
      {site::seed_variable_size, s::GetVariable, &KESTU_BOOT_SEED_TABLE_GUID, 0},
      {site::seed_pool, s::AllocatePool, none, EfiACPIReclaimMemory},
      {site::seed_rng, s::GetRNG, none, 1},
      {site::seed_variable_read, s::GetVariable, &KESTU_BOOT_SEED_TABLE_GUID, 16},
      {site::seed_variable_delete, s::SetVariable, &KESTU_BOOT_SEED_TABLE_GUID, 0},
      {site::seed_table, s::InstallConfigurationTable, &KESTU_BOOT_SEED_TABLE_GUID, 0},
      {site::memreserve_pool, s::AllocatePool, none, EfiLoaderData},
      {site::memreserve_table, s::InstallConfigurationTable, &KESTU_MEMRESERVE_TABLE_GUID, 0},
      {site::runtime_map_probe, s::GetMemoryMap, none, 0},
      {site::runtime_map_pool, s::AllocatePool, none, EfiLoaderData},
      {site::secure_boot, s::GetVariable, &EFI_GLOBAL_VARIABLE, 1},
      {site::dtb_from_text, s::LocateProtocol, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, 0},
      {site::dtb_convert, s::ConvertTextToDevicePath, none, 0},
      {site::dtb_locate_volume, s::LocateDevicePath, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 0},
      {site::dtb_path_free, s::FreePool, none, 0},
      {site::dtb_own_volume, s::HandleProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, 0},
      {site::dtb_open_volume, s::OpenVolume, none, 0},
      {site::dtb_open, s::FileOpen, none, 0},
      {site::dtb_info, s::FileGetInfo, none, 0},
      {site::dtb_pages, s::AllocatePages, none, AllocateMaxAddress},
      {site::dtb_read, s::FileRead, none, 0},
      {site::dtb_close_file, s::FileClose, none, 0},
      {site::dtb_close_root, s::FileClose, none, 0},
      {site::tree_pages, s::AllocatePages, none, AllocateMaxAddress},
      {site::pci_probe, s::LocateHandle, &EFI_PCI_IO_PROTOCOL_GUID, ByProtocol},
      {site::pci_pool, s::AllocatePool, none, EfiLoaderData},
      {site::pci_handles, s::LocateHandle, &EFI_PCI_IO_PROTOCOL_GUID, ByProtocol},
      {site::pci1_bridge_protocol, s::HandleProtocol, &EFI_PCI_IO_PROTOCOL_GUID, bridge},
      {site::pci1_bridge_location, s::PciGetLocation, none, bridge},
      {site::pci1_nic_protocol, s::HandleProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nic},
      {site::pci1_nic_location, s::PciGetLocation, none, nic},
      {site::pci1_nic_class, s::PciRead, none, nic},
      {site::pci1_nic_disconnect, s::DisconnectController, none, nic},
      {site::pci1_vga_protocol, s::HandleProtocol, &EFI_PCI_IO_PROTOCOL_GUID, vga},
      {site::pci1_vga_location, s::PciGetLocation, none, vga},
      {site::pci1_vga_class, s::PciRead, none, vga},
      {site::pci2_bridge_protocol, s::HandleProtocol, &EFI_PCI_IO_PROTOCOL_GUID, bridge},
      {site::pci2_bridge_class, s::PciRead, none, bridge},
      {site::pci2_bridge_command, s::PciRead, none, bridge},
      {site::pci2_bridge_write, s::PciWrite, none, bridge},
      {site::pci2_nic_protocol, s::HandleProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nic},
      {site::pci2_nic_class, s::PciRead, none, nic},
      {site::pci2_vga_protocol, s::HandleProtocol, &EFI_PCI_IO_PROTOCOL_GUID, vga},
      {site::pci2_vga_class, s::PciRead, none, vga},
      {site::pci_free, s::FreePool, none, 0},
      {site::final_map_probe, s::GetMemoryMap, none, 0},
      {site::final_map_pool, s::AllocatePool, none, EfiACPIReclaimMemory},
      {site::final_map_table, s::InstallConfigurationTable, &KESTU_BOOT_MEMORY_MAP_TABLE_GUID, 0},
      {site::final_map_read, s::GetMemoryMap, none, 0},
      {site::exit, s::ExitBootServices, none, 0},
      {site::virtual_map, s::SetVirtualAddressMap, none, 0},
  };
}

// --- what each failure must leave ---

// The console of the full start, message by message.
enum message_index { M_BOOTING, M_ENTERING, M_INITRD, M_MEASURED, M_DTB_FILE, M_EXITING, M_END };
const char *const BASELINE_MESSAGES[M_END] = {
    "Booting Kestu Kernel...\n",
    "Entering in SVC mode with MMU enabled\n",
    "Loaded initrd from KESTU_EFI_INITRD_MEDIA_GUID device path\n",
    "Measured initrd data into PCR 9\n",
    "Using DTB from command line\n",
    "Exiting boot services...\n",
};
const char *const FINAL = "ERROR: Failed to update FDT and exit boot services\n";

// The console of a row: the first `keep` messages of the full start, then
// `added`, then the full start's messages from `resume` on (M_END: none).
struct console_text {
  int keep;
  std::vector<const char *> added;
  int resume;
};
const console_text AS_BASELINE = {M_END, {}, M_END};

// What stays allocated (and installed) at the end of a start.
enum keep_bit : uint32_t {
  K_CPU = 1 << 0,          // processor mode record, installed
  K_DISPLAY = 1 << 1,      // display information, installed
  K_TPM = 1 << 2,          // TPM event log, installed
  K_INITRD = 1 << 3,       // ramdisk location record, installed, and the ramdisk's pages
  K_SEED = 1 << 4,         // entropy seed, installed
  K_MEMRESERVE = 1 << 5,   // memory-reservation head, installed
  K_MMAP = 1 << 6,         // final memory map, installed
  K_CMDLINE = 1 << 7,      // the command line
  K_HEAD_LOOSE = 1 << 8,   // the memory-reservation head, not installed
  K_RUNTIME_MAP = 1 << 9,  // the runtime map handed to SetVirtualAddressMap
  K_KERNEL = 1 << 10,      // the 32 MiB kernel region
  K_TREE = 1 << 12,        // the kernel's 2 MiB device tree
  K_DTB_FILE = 1 << 13,    // the loaded "dtb=" file
};
constexpr uint32_t HANDOVER_KEEPS = K_CPU | K_DISPLAY | K_TPM | K_INITRD | K_SEED | K_MEMRESERVE |
                                    K_MMAP | K_CMDLINE | K_RUNTIME_MAP | K_KERNEL | K_TREE |
                                    K_DTB_FILE;
// A failure of the device-tree and exit step: the tables of the earlier
// steps and the command line stay; the display table is withdrawn; the
// kernel region, the tree, the file and the runtime map go.
constexpr uint32_t TREE_STEP_KEEPS = K_CPU | K_TPM | K_INITRD | K_SEED | K_MEMRESERVE | K_CMDLINE;

// What the kernel finds that differs from the full start.
enum effect_bit : uint32_t {
  E_MODE_0 = 1 << 0,              // the display stays in mode 0 (800x600)
  E_FIRMWARE_TREE = 1 << 1,       // the firmware's tree, not the file
  E_KERNEL_IN_BANK2 = 1 << 2,     // the kernel region in the second bank
  E_VIRTUAL_ALL_ONES = 1 << 3,    // runtime descriptors without virtual addresses
  E_SEED_RNG_ONLY = 1 << 4,       // the seed holds the 32 RNG bytes only
  E_SEED_VARIABLE_ONLY = 1 << 5,  // the seed holds the variable's 16 bytes only
  E_VARIABLE_LEFT = 1 << 6,       // "RandomSeed" still exists
  E_NIC_CONNECTED = 1 << 7,       // the network function was not disconnected
  E_BRIDGE_MASTERING = 1 << 8,    // the bridge still masters the bus
};

struct failure_row {
  site where;
  EFI_STATUS status;  // returned to the firmware, or HANDED_OVER
  console_text console;
  uint32_t keeps;
  uint32_t effects;
};

constexpr uint32_t DEFAULT = 0;
const char *const RAMDISK_DEVICE_ERROR = "ERROR: Failed to load initrd: 0x80000007\n";
const char *const RAMDISK_LOAD_ERROR = "ERROR: Failed to load initrd: 0x80000001\n";
const console_text FAILED_TO_RELOCATE = {
    M_ENTERING,
    {"ERROR: Unable to allocate memory for uncompressed kernel.\n",
     "ERROR: Failed to relocate kernel\n"},
    M_END};
console_text dtb_file_failure(const char *message)
{
  return {M_DTB_FILE, {message, "ERROR: Failed to load device tree!\n", FINAL}, M_END};
}
const console_text EXIT_FAILED = {M_END, {"ERROR: Exit boot services failed.\n", FINAL}, M_END};
const console_text RUNTIME_MAP_FAILED = {
    M_DTB_FILE, {"ERROR: Unable to retrieve UEFI memory map.\n", FINAL}, M_END};
constexpr uint32_t NO_PCI_STOP = E_NIC_CONNECTED | E_BRIDGE_MASTERING;
constexpr uint32_t SEED_UNDELETED = E_SEED_RNG_ONLY | E_VARIABLE_LEFT;

// A failed call of each site, injected as EFI_DEVICE_ERROR. A failed FreePool
// or FreePages leaves its block or pages with the firmware (the books allow
// exactly those); nothing else changes.
const failure_row FAILURE_ROWS[] = {
    {site::loaded_image,
     INJECTED,
     {0, {"ERROR: Failed to get loaded image protocol\n"}, M_END},
     0,
     DEFAULT},
    // The load options are measured without a word when no protocol is found.
    {site::options_measure_locate, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::options_measure_pool,
     HANDED_OVER,
     {0, {"WARNING: Failed to measure data for event 1: 0x80000007\n"}, 0},
     HANDOVER_KEEPS,
     DEFAULT},
    {site::options_measure_hash,
     HANDED_OVER,
     {0, {"WARNING: Failed to measure data for event 1: 0x80000007\n"}, 0},
     HANDOVER_KEEPS,
     DEFAULT},
    {site::options_measure_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::command_line_pool,
     EFI_OUT_OF_RESOURCES,
     {0, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"}, M_END},
     0,
     DEFAULT},
    {site::parse_pool, INJECTED, {0, {"ERROR: Failed to parse options\n"}, M_END}, 0, DEFAULT},
    {site::parse_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    // The probe not answering "too small" is a load error; the others pass
    // their status up. The command line stays.
    {site::kernel_map_probe, EFI_LOAD_ERROR, FAILED_TO_RELOCATE, K_CMDLINE, DEFAULT},
    {site::kernel_map_pool, INJECTED, FAILED_TO_RELOCATE, K_CMDLINE, DEFAULT},
    {site::kernel_map_read, INJECTED, FAILED_TO_RELOCATE, K_CMDLINE, DEFAULT},
    // The walk goes on to the next bank that fits.
    {site::kernel_pages, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_KERNEL_IN_BANK2},
    {site::kernel_map_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::kernel_head_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::kernel_tail_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::cpu_pool,
     INJECTED,
     {M_INITRD, {"ERROR: allocate_pool() failed\n"}, M_END},
     K_CMDLINE,
     DEFAULT},
    {site::cpu_table,
     INJECTED,
     {M_INITRD, {"ERROR: install_configuration_table() failed\n"}, M_END},
     K_CMDLINE,
     DEFAULT},
    // Graphics gives up in silence, without the display table.
    {site::gop_probe, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_DISPLAY, DEFAULT},
    {site::display_pool, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_DISPLAY, DEFAULT},
    {site::display_table, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_DISPLAY, DEFAULT},
    {site::gop_handles_pool, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_DISPLAY, DEFAULT},
    {site::gop_handles, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_DISPLAY, DEFAULT},
    {site::gop_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_DISPLAY, DEFAULT},
    // Without the console-out tag the first usable output is taken all the same.
    {site::gop_console_out, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    // A mode that cannot be queried is passed over: the current one stays.
    {site::gop_query, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_MODE_0},
    {site::gop_query_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::gop_set_mode,
     HANDED_OVER,
     {M_INITRD, {"ERROR: Failed to set requested mode\n"}, M_INITRD},
     HANDOVER_KEEPS,
     E_MODE_0},
    {site::gop_handles_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    // The TPM log step ends quietly but for its allocation.
    {site::tpm_locate, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_TPM, DEFAULT},
    {site::tpm_get_log, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_TPM, DEFAULT},
    {site::tpm_pool,
     HANDED_OVER,
     {M_INITRD, {"ERROR: Unable to allocate memory for event log\n"}, M_INITRD},
     HANDOVER_KEEPS & ~K_TPM,
     DEFAULT},
    {site::tpm_table, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS & ~K_TPM, DEFAULT},
    // The ramdisk's failures are reported once and the start goes on.
    {site::initrd_locate,
     HANDED_OVER,
     {M_INITRD, {RAMDISK_DEVICE_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    {site::initrd_protocol,
     HANDED_OVER,
     {M_INITRD, {RAMDISK_DEVICE_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    {site::initrd_probe,
     HANDED_OVER,
     {M_INITRD, {RAMDISK_LOAD_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    {site::initrd_pages,
     HANDED_OVER,
     {M_INITRD, {RAMDISK_DEVICE_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    {site::initrd_load,
     HANDED_OVER,
     {M_INITRD, {RAMDISK_LOAD_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    // A measurement that fails only warns: the ramdisk stands.
    {site::initrd_measure_locate,
     HANDED_OVER,
     {M_MEASURED, {}, M_DTB_FILE},
     HANDOVER_KEEPS,
     DEFAULT},
    {site::initrd_measure_pool,
     HANDED_OVER,
     {M_MEASURED, {"WARNING: Failed to measure data for event 0: 0x80000007\n"}, M_DTB_FILE},
     HANDOVER_KEEPS,
     DEFAULT},
    {site::initrd_measure_hash,
     HANDED_OVER,
     {M_MEASURED, {"WARNING: Failed to measure data for event 0: 0x80000007\n"}, M_DTB_FILE},
     HANDOVER_KEEPS,
     DEFAULT},
    {site::initrd_measure_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::initrd_record_pool,
     HANDED_OVER,
     {M_DTB_FILE, {RAMDISK_DEVICE_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    {site::initrd_table,
     HANDED_OVER,
     {M_DTB_FILE, {RAMDISK_DEVICE_ERROR}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT},
    // The seed takes what it gets; a variable read but not deleted counts
    // for nothing.
    {site::seed_locate, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_SEED_VARIABLE_ONLY},
    {site::seed_variable_size, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, SEED_UNDELETED},
    {site::seed_pool,
     HANDED_OVER,
     {M_DTB_FILE, {"WARNING: Failed to allocate memory for RNG seed.\n"}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_SEED,
     E_VARIABLE_LEFT},
    {site::seed_rng, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_SEED_VARIABLE_ONLY},
    {site::seed_variable_read, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, SEED_UNDELETED},
    {site::seed_variable_delete, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, SEED_UNDELETED},
    {site::seed_table,
     HANDED_OVER,
     {M_DTB_FILE,
      {"WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n"},
      M_DTB_FILE},
     HANDOVER_KEEPS & ~K_SEED,
     DEFAULT},
    {site::memreserve_pool,
     HANDED_OVER,
     {M_DTB_FILE, {"ERROR: Failed to allocate memreserve entry!\n"}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_MEMRESERVE,
     DEFAULT},
    // The head stays allocated without its table.
    {site::memreserve_table,
     HANDED_OVER,
     {M_DTB_FILE, {"ERROR: Failed to install memreserve config table!\n"}, M_DTB_FILE},
     (HANDOVER_KEEPS & ~K_MEMRESERVE) | K_HEAD_LOOSE,
     DEFAULT},
    // The runtime map probe answering otherwise is a load error; the pool's
    // status passes up.
    {site::runtime_map_probe, EFI_LOAD_ERROR, RUNTIME_MAP_FAILED, TREE_STEP_KEEPS, DEFAULT},
    {site::runtime_map_pool, INJECTED, RUNTIME_MAP_FAILED, TREE_STEP_KEEPS, DEFAULT},
    // Secure Boot undetermined: the file is ignored, the firmware's tree used.
    {site::secure_boot,
     HANDED_OVER,
     {M_DTB_FILE,
      {"ERROR: Could not determine UEFI Secure Boot status.\n",
       "ERROR: Ignoring DTB from command line.\n", "Using DTB from configuration table\n"},
      M_EXITING},
     HANDOVER_KEEPS & ~K_DTB_FILE,
     E_FIRMWARE_TREE},
    // A name that reaches no volume as a device path is looked for on the
    // image's own volume.
    {site::dtb_from_text, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::dtb_convert, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::dtb_locate_volume, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::dtb_path_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::dtb_own_volume, EFI_LOAD_ERROR, dtb_file_failure("ERROR: Failed to handle fs_proto\n"),
     TREE_STEP_KEEPS, DEFAULT},
    {site::dtb_open_volume, EFI_LOAD_ERROR, dtb_file_failure("ERROR: Failed to open volume\n"),
     TREE_STEP_KEEPS, DEFAULT},
    {site::dtb_open, EFI_LOAD_ERROR,
     dtb_file_failure("ERROR: Failed to open file: boot\\tree.dtb\n"), TREE_STEP_KEEPS, DEFAULT},
    {site::dtb_info, EFI_LOAD_ERROR, dtb_file_failure("ERROR: Failed to get file info\n"),
     TREE_STEP_KEEPS, DEFAULT},
    {site::dtb_pages, EFI_LOAD_ERROR,
     dtb_file_failure("ERROR: Failed to allocate memory for files\n"), TREE_STEP_KEEPS, DEFAULT},
    {site::dtb_read, EFI_LOAD_ERROR, dtb_file_failure("ERROR: Failed to read file\n"),
     TREE_STEP_KEEPS, DEFAULT},
    {site::dtb_close_file, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::dtb_close_root, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::tree_pages,
     EFI_LOAD_ERROR,
     {M_END, {"ERROR: Unable to allocate memory for new device tree.\n", FINAL}, M_END},
     TREE_STEP_KEEPS,
     DEFAULT},
    // The PCI step logs and goes on; a handle it cannot look at is passed over.
    {site::pci_probe,
     HANDED_OVER,
     {M_END, {"ERROR: Failed to locate PCI I/O handles'\n"}, M_END},
     HANDOVER_KEEPS,
     NO_PCI_STOP},
    {site::pci_pool,
     HANDED_OVER,
     {M_END, {"ERROR: Failed to allocate memory for 'pci_handle'\n"}, M_END},
     HANDOVER_KEEPS,
     NO_PCI_STOP},
    {site::pci_handles,
     HANDED_OVER,
     {M_END, {"ERROR: Failed to locate PCI I/O handles'\n"}, M_END},
     HANDOVER_KEEPS,
     NO_PCI_STOP},
    {site::pci1_bridge_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci1_bridge_location, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci1_nic_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_NIC_CONNECTED},
    {site::pci1_nic_location, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_NIC_CONNECTED},
    {site::pci1_nic_class, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_NIC_CONNECTED},
    {site::pci1_nic_disconnect, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_NIC_CONNECTED},
    {site::pci1_vga_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci1_vga_location, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci1_vga_class, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci2_bridge_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_BRIDGE_MASTERING},
    {site::pci2_bridge_class, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_BRIDGE_MASTERING},
    {site::pci2_bridge_command, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_BRIDGE_MASTERING},
    {site::pci2_bridge_write,
     HANDED_OVER,
     {M_END, {"ERROR: Failed to disable PCI busmastering\n"}, M_END},
     HANDOVER_KEEPS,
     E_BRIDGE_MASTERING},
    {site::pci2_nic_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci2_nic_class, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci2_vga_protocol, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci2_vga_class, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    {site::pci_free, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, DEFAULT},
    // The exit fails with boot services still running; a map the firmware
    // read stays installed for the kernel.
    {site::final_map_probe, EFI_LOAD_ERROR, EXIT_FAILED, TREE_STEP_KEEPS, DEFAULT},
    {site::final_map_pool, EFI_LOAD_ERROR, EXIT_FAILED, TREE_STEP_KEEPS, DEFAULT},
    {site::final_map_table, EFI_LOAD_ERROR, EXIT_FAILED, TREE_STEP_KEEPS, DEFAULT},
    {site::final_map_read, EFI_LOAD_ERROR, EXIT_FAILED, TREE_STEP_KEEPS, DEFAULT},
    {site::exit, EFI_LOAD_ERROR, EXIT_FAILED, TREE_STEP_KEEPS | K_MMAP, DEFAULT},
    // After the exit nothing ends the start.
    {site::virtual_map, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS, E_VIRTUAL_ALL_ONES},
};

// --- checking one start ---

// Text as the console shows it: a carriage return before each line feed,
// and for a levelled message the prefix.
std::string shown(const char *text)
{
  std::string s;
  for (const char *p = text; *p; p++) {
    if (*p == '\n')
      s += '\r';
    s += *p;
  }
  return s;
}
std::string levelled(const char *text) { return "EFI stub: " + shown(text); }

std::string console_of(const console_text &c)
{
  std::string out;
  for (int i = 0; i < c.keep && i < M_END; i++)
    out += levelled(BASELINE_MESSAGES[i]);
  for (const char *m : c.added)
    out += levelled(m);
  for (int i = c.resume; i < M_END; i++)
    out += levelled(BASELINE_MESSAGES[i]);
  return out;
}

struct stub_table {
  const EFI_GUID *guid;
  keep_bit bit;
  EFI_MEMORY_TYPE type;
};
const stub_table STUB_TABLES[] = {
    {&KESTU_CPU_MODE_TABLE_GUID, K_CPU, EfiLoaderData},
    {&KESTU_DISPLAY_INFO_TABLE_GUID, K_DISPLAY, EfiACPIReclaimMemory},
    {&KESTU_TPM_LOG_TABLE_GUID, K_TPM, EfiACPIReclaimMemory},
    {&KESTU_EFI_INITRD_MEDIA_GUID, K_INITRD, EfiLoaderData},
    {&KESTU_BOOT_SEED_TABLE_GUID, K_SEED, EfiACPIReclaimMemory},
    {&KESTU_MEMRESERVE_TABLE_GUID, K_MEMRESERVE, EfiLoaderData},
    {&KESTU_BOOT_MEMORY_MAP_TABLE_GUID, K_MMAP, EfiACPIReclaimMemory},
};

using block_list = std::vector<std::pair<uint32_t, uint32_t>>;  // (type, size) or (start, pages)

// Page runs sorted, with runs that touch joined (a run that a failed
// FreePages left behind joins its neighbour in the firmware's books).
block_list merged(block_list runs)
{
  std::sort(runs.begin(), runs.end());
  block_list out;
  for (auto &r : runs) {
    if (!out.empty() && out.back().first + (out.back().second << 12) == r.first)
      out.back().second += r.second;
    else
      out.push_back(r);
  }
  return out;
}

// The pool and page books at the end of a start. `failed`: the injected
// failure; when it was a FreePool or FreePages, the firmware still holds
// the block or pages it was to give back, and only those may remain.
void check_books(platform &p, uint32_t keeps, const fake_call *failed, uint32_t runtime_map_bytes,
                 bool handed_over)
{
  fake_firmware &fw = p.fw;
  std::map<void *, fake_pool_block> pool = fw.pool;
  std::map<uint64_t, fake_page_range> pages = fw.pages;
  if (failed && failed->service == fake_service::FreePool)
    pool.erase((void *)(uintptr_t)failed->arg[0]);
  block_list expected_pages;
  if (failed && failed->service == fake_service::FreePages)
    expected_pages.push_back({(uint32_t)failed->arg[0], (uint32_t)failed->arg[1]});

  // Each record behind a stub table.
  for (const stub_table &t : STUB_TABLES) {
    void *record = fw.table(*t.guid);
    EXPECT_EQ(record != nullptr, (keeps & t.bit) != 0) << "table " << t.bit;
    if (!record)
      continue;
    auto it = pool.find(record);
    ASSERT_NE(it, pool.end()) << "table " << t.bit << " not behind a live pool block";
    EXPECT_EQ(it->second.type, t.type) << "table " << t.bit;
    pool.erase(it);
  }
  // What stays in the pool without a table.
  block_list loose, expected_loose;
  for (auto &b : pool)
    loose.push_back({b.second.type, b.second.size});
  if (keeps & K_CMDLINE)
    expected_loose.push_back({EfiLoaderData, p.options.size() + 1});
  if (keeps & K_HEAD_LOOSE)
    expected_loose.push_back({EfiLoaderData, 16});
  if (keeps & K_RUNTIME_MAP)
    expected_loose.push_back({EfiLoaderData, runtime_map_bytes});
  std::sort(loose.begin(), loose.end());
  std::sort(expected_loose.begin(), expected_loose.end());
  EXPECT_EQ(loose, expected_loose) << "pool blocks without a table";

  // Pages.
  if (keeps & K_KERNEL)
    expected_pages.push_back({handover.destination - 0x5000, KERNEL_PAGES});
  if (keeps & K_TREE)
    expected_pages.push_back({handover.tree, TREE_PAGES});
  if (keeps & K_INITRD) {
    const initrd_location_record *r =
        (const initrd_location_record *)fw.table(KESTU_EFI_INITRD_MEDIA_GUID);
    if (r)
      expected_pages.push_back({r->base, pages_for(r->size)});
  }
  block_list actual_pages;
  for (auto &r : pages)
    actual_pages.push_back({(uint32_t)r.first, (uint32_t)r.second.pages});
  // The loaded "dtb=" file's pages (they lie wherever the firmware put them).
  if (keeps & K_DTB_FILE) {
    uint32_t want = pages_for(p.file_tree.size());
    auto known = [&](const std::pair<uint32_t, uint32_t> &r) {
      return std::find(expected_pages.begin(), expected_pages.end(), r) != expected_pages.end();
    };
    for (auto &r : actual_pages)
      if (r.second == want && !known(r)) {
        expected_pages.push_back(r);
        break;
      }
  }
  EXPECT_EQ(merged(actual_pages), merged(expected_pages)) << "page runs (start, pages)";
  if (!handed_over)
    EXPECT_FALSE(fake_image.guard_rebased);
}

// What the kernel finds, for a start that handed over.
void check_handover(platform &p, uint32_t effects)
{
  fake_firmware &fw = p.fw;
  EXPECT_TRUE(fw.boot_services_exited);
  for (fake_service s : fw.calls_after_exit)
    EXPECT_EQ(s, fake_service::SetVirtualAddressMap);
  uint32_t bank = effects & E_KERNEL_IN_BANK2 ? p.ram2 : p.ram;
  EXPECT_EQ(handover.destination, bank + 0x8000);
  const void *tree = (const void *)(uintptr_t)handover.tree;
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(handover.size, fdt_totalsize(tree));
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  const char *model = (const char *)fdt_getprop(tree, 0, "model", nullptr);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model, effects & E_FIRMWARE_TREE ? "firmware tree" : "file tree");
  int chosen = fdt_path_offset(tree, "/chosen");
  ASSERT_GE(chosen, 0);
  const char *bootargs = (const char *)fdt_getprop(tree, chosen, "bootargs", nullptr);
  ASSERT_NE(bootargs, nullptr);
  EXPECT_EQ(std::string(bootargs), std::string(p.options.begin(), p.options.end()));

  // Runtime regions: the two laid out from 0x20000000 in map order, or all
  // ones when the firmware refused the virtual map.
  const boot_memory_map *map = (const boot_memory_map *)fw.table(KESTU_BOOT_MEMORY_MAP_TABLE_GUID);
  ASSERT_NE(map, nullptr);
  const uint64_t laid_out[] = {0x20003000, 0x20200000};
  uint32_t runtime = 0;
  for (uint32_t i = 0; i < map->map_size / map->descriptor_size; i++) {
    const EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(map, i);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME))
      continue;
    if (runtime < 2)
      EXPECT_EQ(d->VirtualStart, effects & E_VIRTUAL_ALL_ONES ? ~0ull : laid_out[runtime]);
    runtime++;
  }
  EXPECT_EQ(runtime, 2u);

  const uint8_t *display = (const uint8_t *)fw.table(KESTU_DISPLAY_INFO_TABLE_GUID);
  if (display) {
    uint16_t width = display[0x12] | display[0x13] << 8;
    EXPECT_EQ(width, effects & E_MODE_0 ? 800 : 1024);
  }
  const boot_seed_record *seed = (const boot_seed_record *)fw.table(KESTU_BOOT_SEED_TABLE_GUID);
  if (seed) {
    uint32_t count = effects & E_SEED_RNG_ONLY ? 32 : effects & E_SEED_VARIABLE_ONLY ? 16 : 48;
    EXPECT_EQ(seed->count, count);
  }
  EXPECT_EQ(fw.has_variable(u"RandomSeed", KESTU_BOOT_SEED_TABLE_GUID),
            (effects & E_VARIABLE_LEFT) != 0);
  EXPECT_EQ(p.disconnected(p.nic), !(effects & E_NIC_CONNECTED));
  EXPECT_FALSE(p.disconnected(p.vga));
  EXPECT_FALSE(p.disconnected(p.bridge));
  EXPECT_EQ(p.pci(p.bridge).config16(0x04), effects & E_BRIDGE_MASTERING ? 0x0007 : 0x0003);
}

// What a call of the full start answers: the probes "too small", the
// Secure Boot variable and the name as a device path "not found".
EFI_STATUS baseline_answer(site where)
{
  switch (where) {
  case site::kernel_map_probe:
  case site::gop_probe:
  case site::initrd_probe:
  case site::seed_variable_size:
  case site::runtime_map_probe:
  case site::pci_probe:
  case site::final_map_probe:
    return EFI_BUFFER_TOO_SMALL;
  case site::secure_boot:
  case site::dtb_locate_volume:
    return EFI_NOT_FOUND;
  default:
    return EFI_SUCCESS;
  }
}

// The full start's calls, as recorded.
struct baseline {
  std::vector<fake_call> calls;
  std::string console;
  std::vector<std::u16string> console_pieces;
  uint32_t runtime_map_bytes = 0;
};

baseline run_baseline()
{
  baseline b;
  platform p;
  EXPECT_EQ(p.start(), HANDED_OVER);
  b.calls = p.fw.calls;
  b.console = p.fw.console_text();
  b.console_pieces = p.fw.console_pieces;
  // The runtime map's size: what the first probe of the device-tree step saw.
  b.runtime_map_bytes = (uint32_t)(p.fw.memory_map.size() * p.fw.descriptor_size);
  return b;
}

// The full start: its calls come in the order of the boot sequence, each
// with its GUID and its telling argument; its console and books are those of
// the hand-over.
TEST(boot_sequence_test, FullStartMakesTheseCallsAndHandsOver)
{
  platform p;
  ASSERT_EQ(p.start(), HANDED_OVER);
  std::vector<fake_call> calls;
  for (const fake_call &c : p.fw.calls)
    if (c.service != fake_service::OutputString)
      calls.push_back(c);
  std::vector<expected_call> want = expected_calls(p);
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_EQ(calls[i].service, want[i].service);
    EXPECT_EQ(calls[i].status, baseline_answer(want[i].where));
    if (want[i].guid)
      EXPECT_TRUE(calls[i].guid == *want[i].guid);
    if (want[i].arg0)
      EXPECT_EQ(calls[i].arg[0], want[i].arg0);
  }
  EXPECT_EQ(p.fw.console_text(), console_of(AS_BASELINE));
  check_books(p, HANDOVER_KEEPS, nullptr, (uint32_t)(p.fw.memory_map.size() * p.fw.descriptor_size),
              true);
  check_handover(p, DEFAULT);
  // Both measurements: the raw load options, then the ramdisk.
  ASSERT_EQ(p.fw.measurements.size(), 2u);
  EXPECT_EQ(p.fw.measurements[0].data,
            std::vector<uint8_t>((const uint8_t *)OPTIONS,
                                 (const uint8_t *)OPTIONS + sizeof OPTIONS - 2));
  EXPECT_EQ(p.fw.measurements[1].data, p.ramdisk);
}

// Each call of the full start fails in turn.
TEST(boot_sequence_test, EachFirmwareCallFailingInTurn)
{
  baseline b = run_baseline();
  platform reference;  // for the handles the call list names
  std::vector<expected_call> want = expected_calls(reference);
  std::map<site, const failure_row *> rows;
  for (const failure_row &r : FAILURE_ROWS)
    rows[r.where] = &r;

  uint32_t seen[(int)fake_service::Count] = {};
  size_t site_index = 0;
  size_t piece = 0;
  for (size_t n = 0; n < b.calls.size(); n++) {
    const fake_call &call = b.calls[n];
    uint32_t nth = ++seen[(int)call.service];
    platform p;
    p.fw.fail_on(call.service, nth, INJECTED);
    EFI_STATUS status = p.start();
    const fake_call *failed = nullptr;
    uint32_t k = 0;
    for (const fake_call &c : p.fw.calls)
      if (c.service == call.service && ++k == nth)
        failed = &c;

    if (call.service == fake_service::OutputString) {
      // A console that fails loses that piece of text; nothing else changes.
      SCOPED_TRACE("console piece " + std::to_string(piece));
      EXPECT_EQ(status, HANDED_OVER);
      std::u16string text;
      for (size_t i = 0; i < b.console_pieces.size(); i++)
        if (i != piece)
          text += b.console_pieces[i];
      EXPECT_EQ(p.fw.console, text);
      piece++;
      continue;
    }
    ASSERT_LT(site_index, want.size());
    site where = want[site_index++].where;
    SCOPED_TRACE("call " + std::to_string(n) + ", site " + std::to_string((int)where));
    ASSERT_TRUE(rows.count(where)) << "no row for this call";
    const failure_row &row = *rows[where];
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(p.fw.console_text(), console_of(row.console));
    check_books(p, row.keeps, failed, b.runtime_map_bytes, status == HANDED_OVER);
    if (status == HANDED_OVER) {
      check_handover(p, row.effects);
    } else {
      EXPECT_FALSE(p.fw.boot_services_exited);
      // Bus mastering was stopped when the start got as far as the final map.
      EXPECT_EQ(p.disconnected(p.nic), where > site::pci_free);
    }
  }
  EXPECT_EQ(site_index, want.size());
  EXPECT_EQ(rows.size(), want.size());
}

// "video=efifb:list" in the whole start: the mode list and its key wait,
// each of their calls failing in turn. A mode that cannot be queried gets no
// line; a key wait that fails for any reason but the time-out is reported and
// the list stays on the screen for the 10 seconds; the start goes on with the
// current mode either way.
TEST(boot_sequence_test, ModeListAndKeyWaitFailingInTurn)
{
  const std::u16string options =
      u"console=ttyAMA0 video=efifb:list dtb=boot/tree.dtb initrd=initrd.img "
      u"efi=disable_early_pci_dma";
  struct list_row {
    fake_service service;
    uint32_t nth;
    const char *what;
    int missing_mode;  // the mode without a line, or -1
    bool key_error;
  };
  const list_row rows[] = {
      {fake_service::CloseEvent, 0, "nothing fails", -1, false},
      {fake_service::QueryMode, 1, "mode 0 cannot be queried", 0, false},
      {fake_service::QueryMode, 2, "mode 1 cannot be queried", 1, false},
      {fake_service::CreateEvent, 1, "no timer event", -1, true},
      {fake_service::SetTimer, 1, "the timer cannot be set", -1, true},
      {fake_service::WaitForEvent, 1, "the wait fails", -1, true},
      {fake_service::ReadKeyStroke, 1, "the key cannot be read", -1, true},
      {fake_service::CloseEvent, 1, "the timer cannot be closed", -1, false},
  };
  const char *const mode_lines[] = {"Mode   0 * : Resolution 800x600-bgr\n",
                                    "Mode   1   : Resolution 1024x768-rgb\n"};
  for (const list_row &row : rows) {
    SCOPED_TRACE(row.what);
    platform p;
    p.options = options;
    p.fw.keys.push_back({0, u'x'});
    if (row.nth)
      p.fw.fail_on(row.service, row.nth, INJECTED);
    uint32_t map_bytes = (uint32_t)(p.fw.memory_map.size() * p.fw.descriptor_size);
    ASSERT_EQ(p.start(), HANDED_OVER);

    std::string want = levelled(BASELINE_MESSAGES[M_BOOTING]) +
                       levelled(BASELINE_MESSAGES[M_ENTERING]) +
                       shown("Available graphics modes are 0-1\n") +
                       shown("  * = current mode\n  - = unusable mode\n");
    for (int m = 0; m < 2; m++)
      if (m != row.missing_mode)
        want += shown(mode_lines[m]);
    want += shown("\nPress any key to continue (or wait 10 seconds)\n");
    if (row.key_error)
      want += levelled("ERROR: Unable to read key, continuing in 10 seconds\n");
    for (int i = M_INITRD; i < M_END; i++)
      want += levelled(BASELINE_MESSAGES[i]);
    EXPECT_EQ(p.fw.console_text(), want);
    EXPECT_EQ(p.fw.stalled_us, row.key_error ? 10000000u : 0u);
    // The timer lives only within the wait (unless the firmware would not
    // close it).
    EXPECT_EQ(p.fw.events.size(), row.service == fake_service::CloseEvent && row.nth ? 1u : 0u);
    check_books(p, HANDOVER_KEEPS, nullptr, map_bytes, true);
    check_handover(p, E_MODE_0);
  }
}

// --- the whole-start cases of the exit, the virtual map and the files ---

struct scenario {
  const char *what;
  bool load_file2;            // the firmware offers the ramdisk through LoadFile2
  uint32_t bank_below_arena;  // where the kernel's banks, hence the ramdisk's ceiling, lie
  std::function<void(platform &)> setup;
  EFI_STATUS status;
  console_text console;
  uint32_t keeps;
  uint32_t effects;
  std::function<void(platform &)> check;  // what else the case shows (may be empty)
};

const char *const CONSTRUCT_FAILED = "ERROR: Unable to construct new device tree.\n";

void use_dtb_file(platform &p, std::vector<uint8_t> contents)
{
  p.file_tree = std::move(contents);
  p.volume.files[u"boot\\tree.dtb"].data = p.file_tree;
}

const scenario SCENARIOS[] = {
    // The map changes once between its read and the exit: read again into
    // the same record, the callback runs again, the second exit succeeds, and
    // the kernel is told of the second map.
    {"exit refuses the map key once", true, BANK_BELOW_ARENA,
     [](platform &p) { p.fw.exit_map_changes = 1; }, HANDED_OVER, AS_BASELINE, HANDOVER_KEEPS,
     DEFAULT,
     [](platform &p) {
       ASSERT_EQ(p.fw.exit_keys.size(), 2u);
       EXPECT_NE(p.fw.exit_keys[0], p.fw.exit_keys[1]);
       const boot_memory_map *map =
           (const boot_memory_map *)p.fw.table(KESTU_BOOT_MEMORY_MAP_TABLE_GUID);
       EXPECT_EQ(map->map_size, p.fw.memory_map.size() * p.fw.descriptor_size);
       EXPECT_EQ(map->map_key, p.fw.exit_keys[1]);
       const void *tree = (const void *)(uintptr_t)handover.tree;
       int chosen = fdt_path_offset(tree, "/chosen");
       const uint8_t *size =
           (const uint8_t *)fdt_getprop(tree, chosen, "kestu,uefi-mmap-size", nullptr);
       ASSERT_NE(size, nullptr);
       EXPECT_EQ(read_be32(size), map->map_size);
     }},
    // Twice: the start fails with boot services running; the map record the
    // firmware filled stays installed.
    {"exit refuses the map key twice", true, BANK_BELOW_ARENA,
     [](platform &p) { p.fw.exit_map_changes = 2; }, EFI_LOAD_ERROR, EXIT_FAILED,
     TREE_STEP_KEEPS | K_MMAP, DEFAULT, [](platform &p) { EXPECT_EQ(p.fw.exit_keys.size(), 2u); }},
    // A firmware that refuses the virtual map: the kernel still starts, and
    // its map shows the runtime regions without virtual addresses. What the
    // firmware was offered: the two regions laid out from 0x20000000.
    {"SetVirtualAddressMap failing", true, BANK_BELOW_ARENA,
     [](platform &p) { p.fw.set_virtual_address_map_status = EFI_UNSUPPORTED; }, HANDED_OVER,
     AS_BASELINE, HANDOVER_KEEPS, E_VIRTUAL_ALL_ONES,
     [](platform &p) {
       ASSERT_EQ(p.fw.virtual_map.size(), 2u * p.fw.descriptor_size);
       const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)p.fw.virtual_map.data();
       EXPECT_EQ(d->PhysicalStart, 0x7f003000u);
       EXPECT_EQ(d->VirtualStart, 0x20003000u);
       d = (const EFI_MEMORY_DESCRIPTOR *)(p.fw.virtual_map.data() + p.fw.descriptor_size);
       EXPECT_EQ(d->PhysicalStart, 0x7f200000u);
       EXPECT_EQ(d->VirtualStart, 0x20200000u);
     }},
    {"dtb= file that is not a device tree",
     true,
     BANK_BELOW_ARENA,
     [](platform &p) { use_dtb_file(p, pattern(3000, 0x42)); },
     EFI_LOAD_ERROR,
     {M_END, {"ERROR: Device Tree header not valid!\n", CONSTRUCT_FAILED, FINAL}, M_END},
     TREE_STEP_KEEPS,
     DEFAULT,
     nullptr},
    {"dtb= file shorter than its tree",
     true,
     BANK_BELOW_ARENA,
     [](platform &p) {
       std::vector<uint8_t> tree = device_tree("file tree", 4000);
       tree.resize(tree.size() / 2);
       use_dtb_file(p, tree);
     },
     EFI_LOAD_ERROR,
     {M_END, {"ERROR: Truncated device tree! foo!\n", CONSTRUCT_FAILED, FINAL}, M_END},
     TREE_STEP_KEEPS,
     DEFAULT,
     nullptr},
    // A tree that does not fit the kernel's 2 MiB cannot be copied there.
    {"dtb= file too large",
     true,
     BANK_BELOW_ARENA,
     [](platform &p) { use_dtb_file(p, device_tree("file tree", 0x200000)); },
     EFI_LOAD_ERROR,
     {M_END, {CONSTRUCT_FAILED, FINAL}, M_END},
     TREE_STEP_KEEPS,
     DEFAULT,
     nullptr},
    // Without LoadFile2 the "initrd=" files are the source: one that is
    // missing is reported and the start goes on without a ramdisk.
    {"initrd= file missing",
     false,
     BANK_BELOW_ARENA,
     [](platform &p) {
       p.options =
           u"console=ttyAMA0 video=efifb:auto dtb=boot/tree.dtb initrd=missing.img "
           u"efi=disable_early_pci_dma";
     },
     HANDED_OVER,
     {M_INITRD,
      {"ERROR: Failed to open file: missing.img\n", "ERROR: Failed to load initrd: 0x8000000e\n"},
      M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT,
     nullptr},
    // The ceiling 4 MiB above the arena's 4 MiB boundary: a 5 MiB file has
    // no room below it.
    {"initrd= file larger than the memory below the ceiling",
     false,
     0x20000000 - FOUR_MIB,
     [](platform &p) { p.volume.files[u"initrd.img"].data = pattern(5 << 20, 0x19); },
     HANDED_OVER,
     {M_INITRD,
      {"ERROR: Failed to allocate memory for files\n",
       "ERROR: Failed to load initrd: 0x8000000e\n"},
      M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT,
     nullptr},
    {"initrd= file without room below the ceiling, firmware out of resources",
     false,
     0x20000000 - FOUR_MIB,
     [](platform &p) {
       p.fw.no_room_status = EFI_OUT_OF_RESOURCES;
       p.volume.files[u"initrd.img"].data = pattern(5 << 20, 0x19);
     },
     HANDED_OVER,
     {M_INITRD,
      {"ERROR: Failed to allocate memory for files\n",
       "ERROR: Failed to load initrd: 0x80000009\n"},
      M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT,
     nullptr},
    // No room below the ceiling for the LoadFile2 ramdisk ("not found")
    // sends the step to the "initrd=" files, which fit.
    {"LoadFile2 ramdisk larger than the memory below the ceiling",
     true,
     0x20000000 - FOUR_MIB,
     [](platform &p) {
       p.ramdisk = pattern(5 << 20, 0x23);
       p.fw.load_file2_data = p.ramdisk;
     },
     HANDED_OVER,
     {M_INITRD, {"Loaded initrd from command line option\n"}, M_DTB_FILE},
     HANDOVER_KEEPS,
     DEFAULT,
     [](platform &p) {
       const initrd_location_record *r =
           (const initrd_location_record *)p.fw.table(KESTU_EFI_INITRD_MEDIA_GUID);
       ASSERT_NE(r, nullptr);
       const uint8_t *at = (const uint8_t *)(uintptr_t)r->base;
       EXPECT_EQ(std::vector<uint8_t>(at, at + r->size), p.volume.files[u"initrd.img"].data);
       EXPECT_LE(r->base + r->size - 1, (p.ram & ~(FOUR_MIB - 1)) + 0x20000000 - 1);
       EXPECT_EQ(p.fw.measurements.size(), 1u);  // the load options only
     }},
    // A firmware that answers "out of resources" there: a failed ramdisk,
    // and the files are not tried.
    {"LoadFile2 ramdisk without room below the ceiling, firmware out of resources",
     true,
     0x20000000 - FOUR_MIB,
     [](platform &p) {
       p.fw.no_room_status = EFI_OUT_OF_RESOURCES;
       p.ramdisk = pattern(5 << 20, 0x23);
       p.fw.load_file2_data = p.ramdisk;
     },
     HANDED_OVER,
     {M_INITRD, {"ERROR: Failed to load initrd: 0x80000009\n"}, M_DTB_FILE},
     HANDOVER_KEEPS & ~K_INITRD,
     DEFAULT,
     [](platform &p) { EXPECT_EQ(p.volume.loaded.size(), 1u); }},  // the dtb= file only
};

TEST(boot_sequence_test, WholeStartCases)
{
  for (const scenario &c : SCENARIOS) {
    SCOPED_TRACE(c.what);
    platform p(c.load_file2, c.bank_below_arena);
    c.setup(p);
    // The runtime map is sized by the map as it is before the exit.
    uint32_t map_bytes = (uint32_t)(p.fw.memory_map.size() * p.fw.descriptor_size);
    EFI_STATUS status = p.start();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(p.fw.console_text(), console_of(c.console));
    check_books(p, c.keeps, nullptr, map_bytes, status == HANDED_OVER);
    if (status == HANDED_OVER)
      check_handover(p, c.effects);
    else
      EXPECT_FALSE(p.fw.boot_services_exited);
    if (c.check)
      c.check(p);
  }
}

}  // namespace
