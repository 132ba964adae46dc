// The kernel's device tree, the exit from boot services and the hand-over,
// against the fake firmware. The hand-over hook longjmps back into the test,
// which then reads the tree the kernel would get with libfdt.
#include "efi_stub/core/device_tree.h"

#include <ctype.h>
#include <libfdt.h>
#include <setjmp.h>

#include <string>
#include <vector>

#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/exit.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/core/tests/provider_doubles.h"
#include "efi_stub/tests/firmware_test.h"
#include "platform/arm/sysreg.h"

namespace {

using bytes = std::vector<uint8_t>;

// Only passed through: the hand-over must deliver this same address. TREE_PAGES is 2 MiB in 4 KiB
// pages, that is 512.
constexpr uint32_t KERNEL_DESTINATION = 0x40208000;
constexpr uint32_t TREE_PAGES = 0x200000 / 4096;
const EFI_HANDLE IMAGE = (EFI_HANDLE)0x1230;

// Messages as the console shows them.
const char *const MAP_FAILED = "ERROR: Unable to retrieve UEFI memory map.\n";
// The strings lack what logged() adds. Tests join them in order and compare the result with the
// whole console, so a missing, extra or misplaced message fails as well as a wrong one.
const char *const FINAL = "ERROR: Failed to update FDT and exit boot services\n";
const char *const LOAD_FAILED = "ERROR: Failed to load device tree!\n";
const char *const IGNORING = "ERROR: Ignoring DTB from command line.\n";
const char *const FROM_FILE = "Using DTB from command line\n";
const char *const FROM_TABLE = "Using DTB from configuration table\n";
const char *const EMPTY = "Generating empty DTB\n";
const char *const EXITING = "Exiting boot services...\n";
const char *const NO_BUFFER = "ERROR: Unable to allocate memory for new device tree.\n";
const char *const BAD_HEADER = "ERROR: Device Tree header not valid!\n";
const char *const TRUNCATED = "ERROR: Truncated device tree! foo!\n";
const char *const CONSTRUCT = "ERROR: Unable to construct new device tree.\n";
const char *const EXIT_FAILED = "ERROR: Exit boot services failed.\n";
const char *const BAD_TABLE = "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n";
const char *const SB_UNKNOWN = "ERROR: Could not determine UEFI Secure Boot status.\n";
const char *const SB_ENABLED = "UEFI Secure Boot is enabled.\n";

// A tree made with libfdt: a root with a "model", a "/memory" node, the
// given reservations and, when not null, a "/chosen" with "bootargs".
bytes make_tree(const std::vector<std::pair<uint64_t, uint64_t>> &reservations,
                const char *bootargs = nullptr, bool chosen = true, uint32_t padding = 0)
{
  // The buffer is larger than the tree needs, because libfdt edits in place and fails when no room
  // is left. The final pack and resize cut it to exactly the total size in the header, which lets
  // BadFiles make a truncated tree by dropping a single byte.
  bytes b(0x10000 + padding);
  EXPECT_EQ(fdt_create_empty_tree(b.data(), (int)b.size()), 0);
  for (auto &r : reservations)
    EXPECT_EQ(fdt_add_mem_rsv(b.data(), r.first, r.second), 0);
  EXPECT_EQ(fdt_setprop_string(b.data(), 0, "model", "kestu,test-board"), 0);
  int memory = fdt_add_subnode(b.data(), 0, "memory@40000000");
  EXPECT_GE(memory, 0);
  EXPECT_EQ(fdt_setprop_string(b.data(), memory, "device_type", "memory"), 0);
  // With `chosen` false the node is left out and `bootargs` is not used, even when it is given.
  if (chosen) {
    int c = fdt_add_subnode(b.data(), 0, "chosen");
    EXPECT_GE(c, 0);
    if (bootargs)
      EXPECT_EQ(fdt_setprop_string(b.data(), c, "bootargs", bootargs), 0);
  }
  if (padding) {
    bytes filler(padding, 0x5a);
    EXPECT_EQ(fdt_setprop(b.data(), memory, "filler", filler.data(), (int)filler.size()), 0);
  }
  EXPECT_EQ(fdt_pack(b.data()), 0);
  b.resize(fdt_totalsize(b.data()));
  return b;
}

// Device tree values are big-endian whatever the host is, so expected values are built byte by
// byte. For example, be64(0x40208000) gives 00 00 00 00 40 20 80 00.
bytes be64(uint64_t v)
{
  bytes b(8);
  for (int i = 0; i < 8; i++)
    b[i] = (uint8_t)(v >> (56 - 8 * i));
  return b;
}
bytes be32(uint32_t v)
{
  return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

bytes property(const void *tree, const char *path, const char *name)
{
  // A missing node, a missing property and a property without a value all give an empty vector.
  // Where absence itself is the point, use has_property(), which tells the last case from the
  // other two.
  int node = fdt_path_offset(tree, path);
  if (node < 0)
    return {};
  int len = 0;
  const uint8_t *p = (const uint8_t *)fdt_getprop(tree, node, name, &len);
  if (!p)
    return {};
  return bytes(p, p + len);
}
bool has_property(const void *tree, const char *path, const char *name)
{
  int node = fdt_path_offset(tree, path);
  return node >= 0 && fdt_getprop(tree, node, name, nullptr) != nullptr;
}

// The test that is running, for the hand-over hook.
class device_tree_test;
// The hook lambda captures nothing, so it finds the fixture through this pointer. SetUp() must set
// it before a test can reach the hand-over.
device_tree_test *running = nullptr;

// Runs the whole step against a firmware map of five regions, three of them runtime ones. A
// successful step does not return: the hook stores its arguments in the fixture and jumps back to
// the setjmp, so `handed_over` tells the two outcomes apart. Tests then call expect_handover() for
// the tree and the final map, or expect_books_balanced() for what a failure leaves behind. The
// tests that use a local firmware set the jump point themselves instead of calling run().
class device_tree_test : public firmware_test {
 protected:
  void SetUp() override
  {
    firmware_test::SetUp();
    // The doubles, the option flags and the record pointer are globals shared by the tests, so
    // they start from known values here. A test changes them after this and before its run.
    doubles = provider_doubles{};
    novamap_flag = 0;
    disable_pci_dma_flag = 0;
    noinitrd_flag = 0;
    record = {};
    // The record is a member and not a pool block, so it does not appear in the pool counts the
    // tests make.
    cpu_mode_record_ptr = &record;
    fake_sysregs.cpsr = 0x600001d3;
    fake_sysregs.sctlr = 0x00c5187d;
    // 0x8000 pages are 128 MiB, from 0x40000000 up to 0x48000000, which includes the kernel's
    // destination. It is the first descriptor of the map, and FailedVirtualMapGoesOnWithAllOnes
    // relies on that.
    fw.add_memory(EfiConventionalMemory, 0x40000000, 0x8000);
    // The three runtime regions of the layout example, with ordinary
    // memory between them.
    fw.add_memory(EfiRuntimeServicesCode, 0x48013000, 3, EFI_MEMORY_RUNTIME);
    fw.add_memory(EfiBootServicesData, 0x48100000, 0x10);
    // 512 pages are 2 MiB, and the start lies on a 2 MiB boundary. This is the region that gets
    // the larger virtual alignment; the other two runtime regions are smaller.
    fw.add_memory(EfiRuntimeServicesData, 0x48200000, 512, EFI_MEMORY_RUNTIME);
    fw.add_memory(EfiRuntimeServicesData, 0x48410000, 16, EFI_MEMORY_RUNTIME);
    running = this;
    // The arguments are saved before the jump, since nothing after longjmp runs. Control comes out
    // of the setjmp a second time with the value 1, which skips the call and leaves `status`
    // untouched.
    host_handover_hook = [](uint32_t destination, uint32_t tree, uint32_t size) {
      running->handed_over = true;
      running->handover_destination = destination;
      running->handover_tree = tree;
      running->handover_size = size;
      longjmp(running->back, 1);
    };
  }
  void TearDown() override
  {
    host_handover_hook = nullptr;
    // The pointer refers to a member of this fixture, which is about to be destroyed.
    cpu_mode_record_ptr = nullptr;
    novamap_flag = 0;
    disable_pci_dma_flag = 0;
    firmware_test::TearDown();
  }

  // The step, to its hand-over or its failure.
  void run(const char *line)
  {
    // These results are members because an automatic variable of the function that called setjmp,
    // if changed after it, has no defined value after longjmp. `status` keeps EFI_SUCCESS on a
    // hand-over, so a test must look at `handed_over` to know that the step succeeded.
    handed_over = false;
    status = EFI_SUCCESS;
    // The baseline for expect_books_balanced(), which counts pool blocks relative to it. It is
    // read from `fw`, so run() only suits tests that use the fixture's firmware.
    pool_before = fw.pool.size();
    if (setjmp(back) == 0)
      status = build_device_tree_and_exit(IMAGE, &image, KERNEL_DESTINATION, line);
  }

  void secure_boot(uint8_t value)
  {
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x7, {value});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 0x7, {0});
  }

  std::string expected_console(std::initializer_list<const char *> messages)
  {
    std::string out;
    for (const char *m : messages)
      out += logged(m);
    return out;
  }

  const void *tree() const { return (const void *)(uintptr_t)handover_tree; }
  boot_memory_map *final_map()
  {
    return (boot_memory_map *)fw.table(KESTU_BOOT_MEMORY_MAP_TABLE_GUID);
  }

  // After a failure: only the firmware's own pool blocks (and the memory
  // map record when the exit left it) remain, and no page is held.
  void expect_books_balanced(bool map_record_kept)
  {
    // No page may stay allocated, neither the tree buffer nor the pages of a loaded file.
    EXPECT_EQ(fw.allocated_pages(), 0u);
    boot_memory_map *m = final_map();
    // The callers show the rule: a failure before the first ExitBootServices call withdraws and
    // frees the map record, while a failure during or after that call leaves it installed. The
    // pool then holds exactly one block more than before the run.
    EXPECT_EQ(m != nullptr, map_record_kept);
    EXPECT_EQ(fw.pool.size(), pool_before + (map_record_kept ? 1u : 0u));
    if (m) {
      ASSERT_EQ(fw.pool.count(m), 1u);
      EXPECT_EQ(fw.pool[m].type, EfiACPIReclaimMemory);
    }
    EXPECT_FALSE(fw.boot_services_exited);
  }

  // The hand-over and the tree the kernel gets.
  void expect_handover()
  {
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after
    // the call still run.
    ASSERT_TRUE(handed_over);
    EXPECT_EQ(handover_destination, KERNEL_DESTINATION);
    EXPECT_TRUE(fw.boot_services_exited);
    // The tree lies in the 512 pages kept for the kernel.
    ASSERT_EQ(fw.pages.count(handover_tree), 1u);
    EXPECT_EQ(fw.pages[handover_tree].pages, TREE_PAGES);
    EXPECT_EQ(fw.pages[handover_tree].type, EfiLoaderData);
    ASSERT_EQ(fdt_check_header(tree()), 0);
    EXPECT_EQ(handover_size, fdt_totalsize(tree()));
    EXPECT_LT(handover_size, 0x200000u);
    // The reservations of a source tree must not reach the kernel, whichever source the tree came
    // from.
    EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
    EXPECT_EQ(property(tree(), "/chosen", "kestu,uefi-system-table"), be64(fake_phys(&fw.st)));
    // The four memory-map properties describe the installed final map.
    boot_memory_map *m = final_map();
    ASSERT_NE(m, nullptr);
    // The property points at the first descriptor, which lies 24 bytes into the record, and not at
    // the record itself. A record at 0x1000 would give 0x1018.
    EXPECT_EQ(property(tree(), "/chosen", "kestu,uefi-mmap-start"), be64(fake_phys(m) + 24));
    EXPECT_EQ(property(tree(), "/chosen", "kestu,uefi-mmap-size"), be32(m->map_size));
    EXPECT_EQ(property(tree(), "/chosen", "kestu,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(property(tree(), "/chosen", "kestu,uefi-mmap-desc-ver"), be32(1));
    // The key stored with the map is the one given in the last ExitBootServices call. This ties
    // the map the kernel reads to the one the firmware accepted, also after a refusal and a second
    // read.
    EXPECT_EQ(m->map_key, fw.exit_keys.back());
    // After the exit: SetVirtualAddressMap at most, no log, no boot service.
    for (fake_service s : fw.calls_after_exit)
      EXPECT_EQ(s, fake_service::SetVirtualAddressMap);
    // The hand-over half of the record was filled from the registers. SetUp() chose a CPSR ending
    // in 0x13, SVC mode, so SCTLR is the control register to expect.
    EXPECT_EQ(record.handover_cpsr, fake_sysregs.cpsr);
    EXPECT_EQ(record.handover_sctlr, fake_sysregs.sctlr);
  }

  // Runtime descriptors of the final map, in map order.
  std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors()
  {
    // The entries are reached through memory_map_entry() and not by pointer arithmetic on the
    // type, because the firmware's stride may exceed the size of the structure. The result holds
    // copies.
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    boot_memory_map *m = final_map();
    for (uint32_t i = 0; i < memory_map_count(m); i++)
      if (memory_map_entry(m, i)->Attribute & EFI_MEMORY_RUNTIME)
        out.push_back(*memory_map_entry(m, i));
    return out;
  }

  EFI_LOADED_IMAGE_PROTOCOL image{};
  cpu_mode_record record{};
  // Valid only while the function that called setjmp on it is still active, so each use sets it
  // directly before the step.
  jmp_buf back;
  bool handed_over = false;
  uint32_t handover_destination = 0, handover_tree = 0, handover_size = 0;
  EFI_STATUS status = EFI_SUCCESS;
  size_t pool_before = 0;
};

// ---- the whole step ---------------------------------------------------------

TEST_F(device_tree_test, EmptyTreeWithoutSources)
{
  // With no "SecureBoot" variable, no firmware table and a file loader that finds nothing, the
  // step builds a tree itself. The loader is asked once all the same, before the step falls back.
  run("console=ttyAMA0 root=/dev/vda");
  expect_handover();
  EXPECT_EQ(fw.console_text(), expected_console({EMPTY, EXITING}));
  EXPECT_EQ(doubles.file_calls, 1u);  // no "SecureBoot": disabled
  EXPECT_EQ(doubles.option, u"dtb=");
  EXPECT_EQ(doubles.soft_limit, 0xffffffffu);
  EXPECT_EQ(doubles.hard_limit, 0xffffffffu);
  // Only a generated tree gets the two cell counts. The test with a firmware tree checks that they
  // are not added there.
  EXPECT_EQ(property(tree(), "/", "#address-cells"), be32(2));
  EXPECT_EQ(property(tree(), "/", "#size-cells"), be32(2));
  std::string line = "console=ttyAMA0 root=/dev/vda";
  bytes args(line.begin(), line.end());
  args.push_back(0);
  EXPECT_EQ(property(tree(), "/chosen", "bootargs"), args);
  // Packed: nothing but the tree itself; no node besides "/chosen".
  EXPECT_EQ(fdt_first_subnode(tree(), 0), fdt_path_offset(tree(), "/chosen"));
  EXPECT_LT(fdt_next_subnode(tree(), fdt_path_offset(tree(), "/chosen")), 0);
  // A packed tree ends with its strings block, so the total size equals that block's offset plus
  // its length. Free space left from the 2 MiB buffer would make the total larger.
  EXPECT_EQ(fdt_totalsize(tree()), fdt_off_dt_strings(tree()) + fdt_size_dt_strings(tree()));
}

TEST_F(device_tree_test, FirmwareTreeKeepsItsNodesAndLosesItsReservations)
{
  bytes source = make_tree({{0x48000000, 0x1000}, {0x49000000, 0x200000}}, "from firmware");
  // The firmware hands out the address of `source` itself, so an edit in place would change it.
  // The untouched copy serves both as the expected content and as proof that nothing was written.
  bytes copy = source;
  fw.set_device_tree(source.data());
  run("");
  expect_handover();
  EXPECT_EQ(fw.console_text(), expected_console({FROM_TABLE, EXITING}));
  EXPECT_EQ(property(tree(), "/", "model"), property(copy.data(), "/", "model"));
  EXPECT_EQ(property(tree(), "/memory@40000000", "device_type"),
            property(copy.data(), "/memory@40000000", "device_type"));
  // An empty line leaves the firmware's "bootargs" alone.
  EXPECT_EQ(property(tree(), "/chosen", "bootargs"), property(copy.data(), "/chosen", "bootargs"));
  EXPECT_FALSE(has_property(tree(), "/", "#address-cells"));
  EXPECT_EQ(source, copy);  // the firmware's memory is only read
}

TEST_F(device_tree_test, CommandLineReplacesBootargsAndChosenIsAdded)
{
  struct row {
    const char *line;
    bool chosen;
  };
  // The first row must replace "old"; the second has no "/chosen", so the node must be created
  // before "bootargs" can be set. "model" is compared to show that the rest of the tree survives
  // either way.
  for (row r : {row{"quiet", true}, row{"quiet", false}}) {
    SCOPED_TRACE(r.chosen ? "with /chosen" : "without /chosen");
    fake_firmware local;
    local.install();
    // The map is copied so that the local firmware has the same runtime regions as the fixture's.
    local.memory_map = fw.memory_map;
    bytes source = make_tree({}, "old", r.chosen);
    local.set_device_tree(source.data());
    // run() is not used here, so its reset has to be done by hand. Otherwise a hand-over of the
    // first pass would still count in the second.
    handed_over = false;
    if (setjmp(back) == 0)
      build_device_tree_and_exit(IMAGE, &image, KERNEL_DESTINATION, r.line);
    ASSERT_TRUE(handed_over);
    const void *t = tree();
    EXPECT_EQ(property(t, "/chosen", "bootargs"), (bytes{'q', 'u', 'i', 'e', 't', 0}));
    EXPECT_EQ(property(t, "/", "model"), property(source.data(), "/", "model"));
    fw.install();
  }
}

TEST_F(device_tree_test, FileTreeWhenSecureBootIsOff)
{
  // The variable is present and zero, which permits the file just as a missing variable does. A
  // firmware tree is installed too, so the test also shows that the file takes precedence over it.
  secure_boot(0);
  bytes firmware_tree = make_tree({}, "from firmware");
  fw.set_device_tree(firmware_tree.data());
  doubles.file_status = EFI_SUCCESS;
  doubles.file = make_tree({{0x50000000, 0x1000}}, "from file");
  std::string model = "kestu,file-board";
  // An in-place change cannot alter the length. Both model names have 16 characters, so each value
  // is 17 bytes with its terminator.
  ASSERT_EQ(fdt_setprop_inplace(doubles.file.data(), 0, "model", "kestu,file-board", 17), 0);
  run("dtb=\\board.dtb");
  expect_handover();
  EXPECT_EQ(fw.console_text(), expected_console({FROM_FILE, EXITING}));
  EXPECT_EQ(property(tree(), "/", "model"), bytes(model.c_str(), model.c_str() + 17));
  std::string line = "dtb=\\board.dtb";
  EXPECT_EQ(property(tree(), "/chosen", "bootargs"), bytes(line.c_str(), line.c_str() + 15));
  // The file's pages stay where the loader put them; the tree is a copy.
  EXPECT_EQ(fw.pages.count(doubles.file_address), 1u);
  EXPECT_NE(doubles.file_address, handover_tree);
}

TEST_F(device_tree_test, SecureBootStatesThatIgnoreTheFile)
{
  // "Unknown" is treated like "enabled": no file is loaded. The complaint depends only on "dtb="
  // occurring somewhere in the line, so "nodtb=1" triggers it and a bare "dtb" does not.
  struct row {
    const char *what;
    const char *line;
    bool unknown;  // GetVariable fails; else Secure Boot on
    std::string console;
  };
  const row rows[] = {
      {"enabled, dtb= named", "dtb=x.dtb", false,
       logged(SB_ENABLED) + logged(IGNORING) + logged(FROM_TABLE) + logged(EXITING)},
      {"unknown, a token containing dtb=", "nodtb=1", true,
       logged(SB_UNKNOWN) + logged(IGNORING) + logged(FROM_TABLE) + logged(EXITING)},
      {"enabled, no dtb=", "dtb", false, logged(SB_ENABLED) + logged(FROM_TABLE) + logged(EXITING)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_firmware local;
    local.install();
    local.memory_map = fw.memory_map;
    if (r.unknown)
      local.fail_on(fake_service::GetVariable, 1, EFI_DEVICE_ERROR);
    else
      local.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 0x7, {1});
    bytes source = make_tree({}, nullptr);
    local.set_device_tree(source.data());
    doubles = provider_doubles{};
    doubles.file_status = EFI_SUCCESS;
    // These three bytes are no tree, so the step would fail if it used them. The count of zero
    // further down shows that the loader is not even called.
    doubles.file = {1, 2, 3};
    handed_over = false;
    if (setjmp(back) == 0)
      build_device_tree_and_exit(IMAGE, &image, KERNEL_DESTINATION, r.line);
    EXPECT_TRUE(handed_over);
    EXPECT_EQ(doubles.file_calls, 0u);
    EXPECT_EQ(local.console_text(), r.console);
    EXPECT_EQ(property(tree(), "/", "model"), property(source.data(), "/", "model"));
    fw.install();
  }
}

TEST_F(device_tree_test, FirmwareTableWithBadHeaderGivesAnEmptyTree)
{
  // A bad firmware table is ignored and an empty tree takes its place. This differs from a bad
  // file named on the command line, which makes the start fail, as BadFiles shows.
  bytes junk(64, 0x11);
  fw.set_device_tree(junk.data());
  run("");
  expect_handover();
  EXPECT_EQ(fw.console_text(), expected_console({BAD_TABLE, EMPTY, EXITING}));
  EXPECT_EQ(property(tree(), "/", "#address-cells"), be32(2));
  EXPECT_EQ(property(tree(), "/", "#size-cells"), be32(2));
  EXPECT_GE(fdt_path_offset(tree(), "/chosen"), 0);
  EXPECT_FALSE(has_property(tree(), "/chosen", "bootargs"));
}

TEST_F(device_tree_test, FindFirmwareTreeWritesTheSizeOnlyForATree)
{
  // The value 77 is a marker: it must survive both the call without a table and the one with a bad
  // header. Only a valid tree replaces it with its size.
  uint32_t size = 77;
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  bytes junk(64, 0);
  fw.set_device_tree(junk.data());
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 77u);
  bytes good = make_tree({});
  fw.set_device_tree(good.data());
  // The result is the firmware's own tree and not a copy, so a caller must not write to it.
  EXPECT_EQ(find_firmware_device_tree(&size), good.data());
  EXPECT_EQ(size, good.size());
}

// ---- files that are no tree ------------------------------------------------

TEST_F(device_tree_test, BadFiles)
{
  bytes good = make_tree({});
  // The header still states the full size, one byte more than the file has. `short_header` keeps a
  // correct magic number but ends one byte before the 40-byte header does.
  bytes truncated(good.begin(), good.end() - 1);
  bytes short_header(good.begin(), good.begin() + 39);
  bytes too_large = make_tree({}, "x", true, 0x200000);
  // The reservation block starts 8 bytes before the end: no entry fits.
  bytes no_rsv_end = good;
  // An entry takes 16 bytes, an address and a size of eight bytes each, and only eight are left.
  // fdt_check_header() accepts this tree, so the refusal has to come from a later look at the
  // reservation block.
  fdt_set_off_mem_rsvmap(no_rsv_end.data(), (uint32_t)no_rsv_end.size() - 8);
  EXPECT_EQ(fdt_check_header(no_rsv_end.data()), 0);
  struct row {
    const char *what;
    bytes file;
    std::string console;
  };
  const row rows[] = {
      {"not a tree", bytes(4096, 0x42), logged(BAD_HEADER) + logged(CONSTRUCT)},
      {"a text file", bytes{'d', 't', 'b', '\n'}, logged(BAD_HEADER) + logged(CONSTRUCT)},
      {"one byte short", truncated, logged(TRUNCATED) + logged(CONSTRUCT)},
      {"shorter than a header", short_header, logged(BAD_HEADER) + logged(CONSTRUCT)},
      {"larger than the 2 MiB buffer", too_large, logged(CONSTRUCT)},
      {"reservation block without an end", no_rsv_end, logged(CONSTRUCT)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fake_firmware local(16u << 20);
    local.install();
    local.memory_map = fw.memory_map;
    doubles = provider_doubles{};
    doubles.file_status = EFI_SUCCESS;
    doubles.file = r.file;
    handed_over = false;
    EFI_STATUS s = EFI_SUCCESS;
    // These files are expected to make the step return. The setjmp is there so that an unexpected
    // hand-over ends as a failed check and not as a jump through an unset buffer.
    if (setjmp(back) == 0)
      s = build_device_tree_and_exit(IMAGE, &image, KERNEL_DESTINATION, "dtb=f");
    EXPECT_FALSE(handed_over);
    // The messages differ but the status is the same for every row. The file is announced, and the
    // exit too, before its content is examined, so the specific message comes third and the final
    // one last.
    EXPECT_EQ(s, EFI_LOAD_ERROR);
    EXPECT_EQ(local.console_text(),
              logged(FROM_FILE) + logged(EXITING) + r.console + logged(FINAL));
    EXPECT_EQ(local.allocated_pages(), 0u);  // the file and the tree buffer
    EXPECT_TRUE(local.pool.empty());         // the runtime map
    EXPECT_EQ(local.count(fake_service::ExitBootServices), 0u);
    fw.install();
  }
}

// ---- each firmware call failing in turn --------------------------------------

struct failure_row {
  const char *what;
  fake_service service;
  // Counted per service. GetMemoryMap runs as runtime-map probe (1), final map probe (2), final
  // read (3) and repeated read (4). AllocatePool serves the runtime map first, then the final map
  // record. AllocatePages serves the tree buffer first, or second when a file is loaded before it.
  // Adding a call of one of these services to the step shifts the numbers in the table below.
  uint32_t nth;
  EFI_STATUS injected;
  bool with_file;
  // The pool failure for the runtime map is the one row whose injected status comes through. The
  // others end as EFI_LOAD_ERROR, whatever the firmware returned.
  EFI_STATUS expected;
  std::vector<const char *> messages;  // the whole console
  bool map_record_kept;
  // With 1, the first ExitBootServices call is refused and the retry begins. The rows for the
  // fourth GetMemoryMap call and the second ExitBootServices call need this, since a first success
  // would never reach them.
  uint32_t map_changes = 0;  // ExitBootServices calls that find the map changed
};
// GoogleTest finds this overload by the argument's namespace and prints the row's name in place of
// its raw bytes.
void PrintTo(const failure_row &r, std::ostream *out) { *out << r.what; }

class device_tree_failure_test : public device_tree_test,
                                 public ::testing::WithParamInterface<failure_row> {};

TEST_P(device_tree_failure_test, FailsAsItShould)
{
  const failure_row &r = GetParam();
  bytes source = make_tree({{0x48000000, 0x1000}}, "fw");
  bytes copy = source;
  // With a file, no firmware tree is installed. This keeps the two sources apart and moves the
  // tree buffer to the second page allocation.
  if (r.with_file) {
    doubles.file_status = EFI_SUCCESS;
    doubles.file = make_tree({});
  } else {
    fw.set_device_tree(source.data());
  }
  fw.fail_on(r.service, r.nth, r.injected);
  fw.exit_map_changes = r.map_changes;
  run("root=/dev/vda");
  EXPECT_FALSE(handed_over);
  EXPECT_EQ(status, r.expected);
  std::string console;
  for (const char *m : r.messages)
    console += logged(m);
  EXPECT_EQ(fw.console_text(), console);
  expect_books_balanced(r.map_record_kept);
  // The firmware's tree stays its own, installed and unchanged.
  if (!r.with_file)
    EXPECT_EQ(fw.table(EFI_DTB_TABLE_GUID), source.data());
  EXPECT_EQ(source, copy);
  // The virtual map may be set only once the exit has succeeded, and no row gets that far.
  EXPECT_EQ(fw.count(fake_service::SetVirtualAddressMap), 0u);
}

// The rows follow the order of the step, so the expected console grows from MAP_FAILED alone to
// the messages of the exit. Each ends with FINAL.
INSTANTIATE_TEST_SUITE_P(each_call, device_tree_failure_test,
                         ::testing::Values(failure_row{"runtime-map probe",
                                                       fake_service::GetMemoryMap,
                                                       1,
                                                       EFI_DEVICE_ERROR,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {MAP_FAILED, FINAL},
                                                       false},
                                           failure_row{"runtime-map pool",
                                                       fake_service::AllocatePool,
                                                       1,
                                                       EFI_OUT_OF_RESOURCES,
                                                       false,
                                                       EFI_OUT_OF_RESOURCES,
                                                       {MAP_FAILED, FINAL},
                                                       false},
                                           failure_row{"loading the file",
                                                       fake_service::AllocatePages,
                                                       1,
                                                       EFI_OUT_OF_RESOURCES,
                                                       true,
                                                       EFI_LOAD_ERROR,
                                                       {LOAD_FAILED, FINAL},
                                                       false},
                                           failure_row{"tree buffer",
                                                       fake_service::AllocatePages,
                                                       1,
                                                       EFI_OUT_OF_RESOURCES,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, NO_BUFFER, FINAL},
                                                       false},
                                           failure_row{"tree buffer after a file",
                                                       fake_service::AllocatePages,
                                                       2,
                                                       EFI_OUT_OF_RESOURCES,
                                                       true,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_FILE, EXITING, NO_BUFFER, FINAL},
                                                       false},
                                           failure_row{"final map probe",
                                                       fake_service::GetMemoryMap,
                                                       2,
                                                       EFI_DEVICE_ERROR,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       false},
                                           failure_row{"final map record",
                                                       fake_service::AllocatePool,
                                                       2,
                                                       EFI_OUT_OF_RESOURCES,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       false},
                                           failure_row{"installing the map",
                                                       fake_service::InstallConfigurationTable,
                                                       1,
                                                       EFI_OUT_OF_RESOURCES,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       false},
                                           failure_row{"reading the final map",
                                                       fake_service::GetMemoryMap,
                                                       3,
                                                       EFI_DEVICE_ERROR,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       false},
                                           failure_row{"ExitBootServices",
                                                       fake_service::ExitBootServices,
                                                       1,
                                                       EFI_DEVICE_ERROR,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       true},
                                           failure_row{"ExitBootServices refusing twice",
                                                       fake_service::ExitBootServices,
                                                       0,
                                                       EFI_INVALID_PARAMETER,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       true},
                                           failure_row{"reading the map again",
                                                       fake_service::GetMemoryMap,
                                                       4,
                                                       EFI_DEVICE_ERROR,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       true,
                                                       1},
                                           failure_row{"second ExitBootServices",
                                                       fake_service::ExitBootServices,
                                                       2,
                                                       EFI_DEVICE_ERROR,
                                                       false,
                                                       EFI_LOAD_ERROR,
                                                       {FROM_TABLE, EXITING, EXIT_FAILED, FINAL},
                                                       true,
                                                       1}),
                         [](const ::testing::TestParamInfo<failure_row> &info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "runtime-map probe" becomes "runtime_map_probe". Names must
                           // also be unique after the change, so two rows may not differ in
                           // punctuation alone.
                           std::string name;
                           for (const char *c = info.param.what; *c; c++)
                             name += isalnum(*c) ? *c : '_';
                           return name;
                         });

// ---- ExitBootServices refusing the map key -----------------------------------

TEST_F(device_tree_test, RefusedOnceTheSecondMapIsUsed)
{
  fw.exit_map_changes = 1;
  run("");
  expect_handover();
  ASSERT_EQ(fw.exit_keys.size(), 2u);
  EXPECT_NE(fw.exit_keys[0], fw.exit_keys[1]);
  boot_memory_map *m = final_map();
  // Read again into the same record: its whole buffer, one descriptor more.
  auto maps = fw.calls_of(fake_service::GetMemoryMap);
  // Runtime-map probe, final map probe, final read and the read after the refusal. The last one
  // offers the whole buffer and not the size of the earlier map, because the map has grown from
  // five descriptors to six: 6 * 48 = 288 bytes.
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[3].arg[0], m->buffer_size);
  EXPECT_EQ(maps[3].arg[1], fake_phys(m) + 24);
  EXPECT_EQ(m->map_size, 6u * 48);
  EXPECT_EQ(property(tree(), "/chosen", "kestu,uefi-mmap-size"), be32(6 * 48));
  // The record is reused at the same address, so the table entry stays correct and need not be
  // installed again.
  EXPECT_EQ(fw.count(fake_service::InstallConfigurationTable), 1u);
  // The second run started afresh: three runtime descriptors, not six.
  EXPECT_EQ(fw.virtual_map.size(), 3u * 48);
}

TEST_F(device_tree_test, RefusedTwiceTheStartFails)
{
  // Both attempts are refused and there is no third one. The map record stays installed because
  // ExitBootServices had already been called.
  fw.exit_map_changes = 2;
  run("");
  EXPECT_FALSE(handed_over);
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.count(fake_service::ExitBootServices), 2u);
  EXPECT_EQ(fw.console_text(), expected_console({EMPTY, EXITING, EXIT_FAILED, FINAL}));
  expect_books_balanced(true);
}

// ---- the exit callback failing -----------------------------------------------

TEST_F(device_tree_test, RuntimeMapOverfilledOnTheFirstRun)
{
  // After the probe the map gains more runtime descriptors than the whole
  // map had: the callback cannot copy them all.
  fw.before_call = [&](fake_service s, uint32_t nth) {
    // The second call is the final map probe. By then the runtime map has been sized from the
    // first, for five descriptors, while the final map holds 3 + 8 = 11 runtime ones. The failure
    // comes before ExitBootServices is called.
    if (s == fake_service::GetMemoryMap && nth == 2)
      for (int i = 0; i < 8; i++)
        fw.add_memory(EfiRuntimeServicesData, 0x60000000 + 0x100000 * i, 1, EFI_MEMORY_RUNTIME);
  };
  run("");
  EXPECT_FALSE(handed_over);
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_text(), expected_console({EMPTY, EXITING, EXIT_FAILED, FINAL}));
  // The record was withdrawn and given back.
  expect_books_balanced(false);
  EXPECT_EQ(fw.count(fake_service::ExitBootServices), 0u);
}

TEST_F(device_tree_test, RuntimeMapOverfilledOnTheSecondRun)
{
  fw.exit_map_changes = 1;
  fw.before_call = [&](fake_service s, uint32_t) {
    // The regions appear as the first ExitBootServices call is made, so the first run of the
    // callback has already succeeded with three. The retry fails before a second call, which is
    // why the count stays at one and the record is kept.
    if (s == fake_service::ExitBootServices)
      for (int i = 0; i < 8; i++)
        fw.add_memory(EfiRuntimeServicesData, 0x60000000 + 0x100000 * i, 1, EFI_MEMORY_RUNTIME);
  };
  run("");
  EXPECT_FALSE(handed_over);
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  expect_books_balanced(true);
  EXPECT_EQ(fw.count(fake_service::ExitBootServices), 1u);
}

TEST_F(device_tree_test, CallbackNeedsChosenAndThePlaceholders)
{
  bytes buffer(0x1000);
  ASSERT_EQ(fdt_create_empty_tree(buffer.data(), (int)buffer.size()), 0);
  boot_memory_map *m = nullptr;
  ASSERT_EQ(fetch_memory_map(&m, false), EFI_SUCCESS);
  exit_context c{};
  c.device_tree = fake_phys(buffer.data());
  // The context has no runtime map, so virtual mapping is switched off. The failures below then
  // come from the tree alone.
  novamap_flag = 1;
  EXPECT_EQ(exit_callback_update_mmap_props(m, &c), EFI_LOAD_ERROR);  // no "/chosen"
  int chosen = fdt_add_subnode(buffer.data(), 0, "chosen");
  ASSERT_GE(chosen, 0);
  // The start address needs an eight-byte value, and the callback refuses one of four bytes. The
  // placeholders must therefore have their final lengths before the exit begins.
  const uint8_t short_value[4] = {0xff, 0xff, 0xff, 0xff};
  ASSERT_EQ(fdt_setprop(buffer.data(), chosen, "kestu,uefi-mmap-start", short_value, 4), 0);
  EXPECT_EQ(exit_callback_update_mmap_props(m, &c), EFI_LOAD_ERROR);  // wrong length
  // The context receives the map even when the callback fails.
  EXPECT_EQ(c.memory_map, m);
  fw.bs.FreePool(m);
}

// ---- the runtime virtual map -------------------------------------------------

TEST_F(device_tree_test, RuntimeRegionsGetTheirVirtualAddresses)
{
  // The runtime-map probe (the first GetMemoryMap) answers another stride
  // and version than the final map, so each call shows whose it was given
  // (the kernel's properties, checked with the hand-over, get the final
  // map's 48 and 1).
  fw.before_call = [&](fake_service s, uint32_t nth) {
    if (s != fake_service::GetMemoryMap)
      return;
    // Set before the call is carried out, so the answer to that same call already uses it. Call 1
    // answers with 56 and version 2, later calls with 48 and version 1.
    fw.descriptor_size = nth == 1 ? 56 : 48;
    fw.descriptor_version = nth == 1 ? 2 : 1;
  };
  run("");
  expect_handover();
  auto runtime = runtime_descriptors();
  ASSERT_EQ(runtime.size(), 3u);
  // Addresses are given out upward from 0x20000000. The first region keeps its offset 0x3000
  // within 64 KiB and ends at 0x20006000. The second is 2 MiB long and aligned, so it moves up to
  // 0x20200000 and ends at 0x20400000, where the third begins. The boot-services region between
  // them takes no space.
  EXPECT_EQ(runtime[0].VirtualStart, 0x20003000u);
  EXPECT_EQ(runtime[1].VirtualStart, 0x20200000u);
  EXPECT_EQ(runtime[2].VirtualStart, 0x20400000u);
  // SetVirtualAddressMap got the copies, made at the final map's stride,
  // with the probe's stride and version.
  auto calls = fw.calls_of(fake_service::SetVirtualAddressMap);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(fw.set_virtual_address_map_descriptor_size, 56u);
  EXPECT_EQ(fw.set_virtual_address_map_version, 2u);
  ASSERT_EQ(fw.virtual_map.size(), 3u * 56);
  for (int i = 0; i < 3; i++) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, fw.virtual_map.data() + 48 * i, sizeof d);
    EXPECT_EQ(d.PhysicalStart, runtime[i].PhysicalStart);
    EXPECT_EQ(d.VirtualStart, runtime[i].VirtualStart);
    EXPECT_EQ(d.NumberOfPages, runtime[i].NumberOfPages);
  }
  // The runtime map is a pool block of the probe's size, kept with the map.
  void *runtime_map = (void *)(uintptr_t)calls[0].arg[3];
  ASSERT_EQ(fw.pool.count(runtime_map), 1u);
  EXPECT_EQ(fw.pool[runtime_map].type, EfiLoaderData);
  // The block has room for all five descriptors of the probe, 280 bytes, although only three are
  // runtime ones.
  EXPECT_EQ(fw.pool[runtime_map].size, 5u * 56);
  EXPECT_EQ(fw.pool.size(), 2u);  // the runtime map and the final map
}

TEST_F(device_tree_test, NovamapKeepsPhysicalAddresses)
{
  // Without virtual mapping the runtime map is not needed: its probe and its pool block drop out,
  // leaving the probe and the read of the final map.
  novamap_flag = 1;
  run("");
  expect_handover();
  EXPECT_EQ(fw.count(fake_service::SetVirtualAddressMap), 0u);
  EXPECT_EQ(fw.count(fake_service::GetMemoryMap), 2u);  // no runtime-map probe
  EXPECT_EQ(fw.pool.size(), 1u);                        // the final map only
  for (auto &d : runtime_descriptors())
    EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

TEST_F(device_tree_test, FailedVirtualMapGoesOnWithAllOnes)
{
  // By now the exit has succeeded and there is no way back, so the step goes on to the kernel. All
  // ones in every runtime descriptor marks that no virtual address is in force.
  fw.set_virtual_address_map_status = EFI_UNSUPPORTED;
  run("");
  expect_handover();
  EXPECT_EQ(fw.count(fake_service::SetVirtualAddressMap), 1u);
  for (auto &d : runtime_descriptors())
    EXPECT_EQ(d.VirtualStart, ~0ull);
  boot_memory_map *m = final_map();
  EXPECT_EQ(memory_map_entry(m, 0)->VirtualStart, 0u);  // not a runtime one
}

TEST_F(device_tree_test, PciBusMasteringStopsBeforeTheFinalMap)
{
  disable_pci_dma_flag = 1;
  // The double adds a region at the moment bus mastering is stopped, as a real disconnection may
  // change memory. A final map read too early would lack it and have five descriptors instead of
  // six.
  doubles.on_pci_stop = [&] { fw.add_memory(EfiBootServicesData, 0x4a000000, 4); };
  run("");
  expect_handover();
  ASSERT_EQ(doubles.pci_stops.size(), 1u);
  // After the runtime-map probe, before the final map's probe.
  auto &calls = fw.calls;
  // The value serves as a position in the firmware's call list, so the loop counts the map reads
  // made before the stop.
  size_t stop = doubles.pci_stops[0];
  size_t maps_before = 0;
  for (size_t i = 0; i < stop; i++)
    maps_before += calls[i].service == fake_service::GetMemoryMap;
  EXPECT_EQ(maps_before, 1u);
  EXPECT_EQ(final_map()->map_size, 6u * 48);  // the disconnection's change is in the map
}

TEST_F(device_tree_test, PciBusMasteringLeftAloneByDefault)
{
  run("");
  expect_handover();
  EXPECT_TRUE(doubles.pci_stops.empty());
}

TEST(runtime_virtual_addresses, LayoutInMapOrder)
{
  // Stride 48, a boot-services descriptor between runtime ones, and a
  // runtime map with room for exactly three copies.
  constexpr uint32_t STRIDE = 48;
  struct region {
    uint64_t start, pages, attribute;
  };
  const region regions[] = {
      {0x48013000, 3, EFI_MEMORY_RUNTIME},
      {0x48100000, 16, 0},
      {0x48200000, 512, EFI_MEMORY_RUNTIME},
      {0x48410000, 16, EFI_MEMORY_RUNTIME},
  };
  uint8_t map[4 * STRIDE] = {};
  for (int i = 0; i < 4; i++) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.PhysicalStart = regions[i].start;
    d.NumberOfPages = regions[i].pages;
    d.Attribute = regions[i].attribute;
    memcpy(map + i * STRIDE, &d, sizeof d);
  }
  uint8_t runtime[3 * STRIDE];
  // The fill shows which bytes are written, and 99 in `count` shows that the function sets the
  // count and does not add to it.
  memset(runtime, 0x77, sizeof runtime);
  uint32_t count = 99;
  novamap_flag = 0;
  EXPECT_TRUE(assign_runtime_virtual_addresses((EFI_MEMORY_DESCRIPTOR *)map, sizeof map, STRIDE,
                                               (EFI_MEMORY_DESCRIPTOR *)runtime, sizeof runtime,
                                               &count));
  EXPECT_EQ(count, 3u);
  const uint64_t expected[] = {0x20003000, 0, 0x20200000, 0x20400000};
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(((EFI_MEMORY_DESCRIPTOR *)(map + i * STRIDE))->VirtualStart, expected[i]);
  // A whole stride is compared, including the virtual address and the padding. The copy must
  // therefore be made after the address has been assigned.
  EXPECT_EQ(memcmp(runtime, map, STRIDE), 0);
  EXPECT_EQ(memcmp(runtime + STRIDE, map + 2 * STRIDE, STRIDE), 0);
  EXPECT_EQ(memcmp(runtime + 2 * STRIDE, map + 3 * STRIDE, STRIDE), 0);

  // Room for two: the third still gets its address but is not copied.
  memset(runtime, 0x77, sizeof runtime);
  EXPECT_FALSE(assign_runtime_virtual_addresses((EFI_MEMORY_DESCRIPTOR *)map, sizeof map, STRIDE,
                                                (EFI_MEMORY_DESCRIPTOR *)runtime, 2 * STRIDE + 47,
                                                &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(((EFI_MEMORY_DESCRIPTOR *)(map + 3 * STRIDE))->VirtualStart, expected[3]);
  for (uint32_t i = 2 * STRIDE; i < sizeof runtime; i++)
    EXPECT_EQ(runtime[i], 0x77);

  // novamap: physical addresses, nothing copied.
  novamap_flag = 1;
  EXPECT_TRUE(assign_runtime_virtual_addresses((EFI_MEMORY_DESCRIPTOR *)map, sizeof map, STRIDE,
                                               nullptr, 0, &count));
  novamap_flag = 0;
  EXPECT_EQ(count, 0u);
  for (int i = 0; i < 4; i++) {
    auto *d = (EFI_MEMORY_DESCRIPTOR *)(map + i * STRIDE);
    EXPECT_EQ(d->VirtualStart, regions[i].attribute ? d->PhysicalStart : 0);
  }
}

TEST(runtime_virtual_addresses, CongruentFramesWithoutOverlap)
{
  // A 2 MiB region off a 2 MiB boundary gets 64 KiB alignment only, and a
  // large aligned one after a small one starts on the next 2 MiB.
  constexpr uint32_t STRIDE = 40;
  // Traced with the page counts: 0x20001000 for the first; 0x20010000 for the second, which ends
  // at 0x20268000; 0x20400000 for the third, which ends at 0x20800000; and 0x2080f000 for the
  // last, which keeps its offset 0xf000 within 64 KiB. The second is longer than 2 MiB but does
  // not start on such a boundary, so size alone does not earn the larger alignment.
  const uint64_t starts[] = {0x40001000, 0x40310000, 0x40600000, 0x40a0f000};
  const uint64_t pages[] = {1, 600, 1024, 2};
  uint8_t map[4 * STRIDE] = {};
  for (int i = 0; i < 4; i++) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.PhysicalStart = starts[i];
    d.NumberOfPages = pages[i];
    d.Attribute = EFI_MEMORY_RUNTIME;
    memcpy(map + i * STRIDE, &d, sizeof d);
  }
  uint8_t runtime[4 * STRIDE];
  uint32_t count = 0;
  ASSERT_TRUE(assign_runtime_virtual_addresses((EFI_MEMORY_DESCRIPTOR *)map, sizeof map, STRIDE,
                                               (EFI_MEMORY_DESCRIPTOR *)runtime, sizeof runtime,
                                               &count));
  // Starts at the base of the virtual range, so the first pass also checks that nothing is placed
  // below it. After that each region must begin at or behind the end of the one before.
  uint64_t previous_end = 0x20000000;
  for (int i = 0; i < 4; i++) {
    auto *d = (EFI_MEMORY_DESCRIPTOR *)(map + i * STRIDE);
    EXPECT_EQ(d->VirtualStart % 0x10000, d->PhysicalStart % 0x10000);
    EXPECT_GE(d->VirtualStart, previous_end);
    previous_end = d->VirtualStart + d->NumberOfPages * 4096;
  }
  auto *aligned = (EFI_MEMORY_DESCRIPTOR *)(map + 2 * STRIDE);
  EXPECT_EQ(aligned->VirtualStart % 0x200000, 0u);
  EXPECT_EQ(((EFI_MEMORY_DESCRIPTOR *)(map + STRIDE))->VirtualStart, 0x20010000u);
}

TEST(read_be32, HeaderWords)
{
  // The first word is the magic number of a device tree. The second begins with a zero byte and
  // has four different ones, so a swapped order cannot go unnoticed.
  const uint8_t header[8] = {0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(read_be32(header), 0xd00dfeedu);
  EXPECT_EQ(read_be32(header + 4), 0x00010203u);
}

}  // namespace
