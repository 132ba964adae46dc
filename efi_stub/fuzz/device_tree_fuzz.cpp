// Fuzz target: the device-tree step with a hostile "dtb=" file, through the
// exit from boot services to the hand-over, against the fake firmware.
//
// Input: byte 0 chooses the run (bit 0 "efi=novamap", bit 1 Secure Boot on,
// bit 2 ExitBootServices finds the map changed once, bit 3
// SetVirtualAddressMap fails, bit 4 an empty command line); the rest is the
// file, in pages whose bytes behind the file are poisoned under ASan, so a
// copy past its end stops the run. (Debian's libfdt is not instrumented: its
// own loads go unchecked, which is why the step checks the file's length
// before libfdt reads its header.)
//
// Checked: the step either hands over or returns EFI_LOAD_ERROR after the
// final message, with every page and pool block given back and boot services
// still running; a hand-over happens only for a file whose header is valid
// and whose totalsize it holds, with a packed tree of the size handed over,
// no reservations, the "/chosen" properties filled from the installed final
// map, and no firmware call after the exit but SetVirtualAddressMap.
#include <libfdt.h>
#include <setjmp.h>
#include <string.h>

#include <string>
#include <vector>

#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/device_tree.h"
#include "efi_stub/core/exit.h"
#include "efi_stub/core/log.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/core/tests/provider_doubles.h"
#include "efi_stub/fuzz/fuzz_require.h"
#include "efi_stub/tests/fake_firmware.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTU_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTU_FUZZ_ASAN 1
#endif
#if defined(KESTU_FUZZ_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr uint32_t KERNEL_DESTINATION = 0x40208000;
constexpr const char *FINAL = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";

jmp_buf back;
bool handed_over;
uint32_t handover_tree, handover_size;

// The bytes behind the file up to its last page's end.
uint32_t poisoned_address, poisoned_size;

void poison_behind_file(uint32_t address, uint32_t size)
{
  uint32_t end = (address + size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
  poisoned_address = address + size;
  poisoned_size = end - poisoned_address;
#if defined(KESTU_FUZZ_ASAN)
  ASAN_POISON_MEMORY_REGION((void *)(uintptr_t)poisoned_address, poisoned_size);
#endif
}

void unpoison()
{
#if defined(KESTU_FUZZ_ASAN)
  if (poisoned_size)
    ASAN_UNPOISON_MEMORY_REGION((void *)(uintptr_t)poisoned_address, poisoned_size);
#endif
  poisoned_size = 0;
}

bool property_is(const void *tree, int node, const char *name, const uint8_t *value, int len)
{
  int got = 0;
  const void *p = fdt_getprop(tree, node, name, &got);
  return p != nullptr && got == len && memcmp(p, value, len) == 0;
}

void be32(uint8_t *out, uint32_t v)
{
  out[0] = (uint8_t)(v >> 24);
  out[1] = (uint8_t)(v >> 16);
  out[2] = (uint8_t)(v >> 8);
  out[3] = (uint8_t)v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > 0x300000)
    return 0;
  uint8_t mode = data[0];
  fake_firmware fw(8u << 20);
  fw.install();
  log_level = 7;
  fw.add_memory(EfiConventionalMemory, 0x40000000, 0x8000);
  fw.add_memory(EfiRuntimeServicesCode, 0x48013000, 3, EFI_MEMORY_RUNTIME);
  fw.add_memory(EfiRuntimeServicesData, 0x48200000, 512, EFI_MEMORY_RUNTIME);
  if (mode & 2)
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 7, {1});
  fw.exit_map_changes = (mode & 4) ? 1 : 0;
  if (mode & 8)
    fw.set_virtual_address_map_status = EFI_DEVICE_ERROR;
  novamap_flag = mode & 1;
  disable_pci_dma_flag = 0;

  cpu_mode_record record = {};
  cpu_mode_record_ptr = &record;
  doubles = provider_doubles{};
  const uint8_t *file = data + 1;
  uint32_t file_size = (uint32_t)(size - 1);
  doubles.file_status = file_size ? EFI_SUCCESS : EFI_NOT_READY;
  doubles.file.assign(file, file + file_size);
  doubles.after_load = poison_behind_file;
  host_handover_hook = [](uint32_t, uint32_t tree, uint32_t tree_size) {
    handed_over = true;
    handover_tree = tree;
    handover_size = tree_size;
    longjmp(back, 1);
  };

  EFI_LOADED_IMAGE_PROTOCOL image = {};
  const char *line = (mode & 16) ? "" : "dtb=fuzz.dtb console=ttyAMA0";
  handed_over = false;
  EFI_STATUS status = EFI_SUCCESS;
  if (setjmp(back) == 0)
    status = build_device_tree_and_exit((EFI_HANDLE)0x10, &image, KERNEL_DESTINATION, line);
  unpoison();

  bool file_used = file_size != 0 && !(mode & 2);
  // libfdt wants the tree 8-byte aligned, as the loader's pages are.
  std::vector<uint64_t> aligned((file_size + 7) / 8 + 1);
  memcpy(aligned.data(), file, file_size);
  const void *source = aligned.data();
  if (!handed_over) {
    REQUIRE(status == EFI_LOAD_ERROR);
    std::string console = fw.console_text();
    REQUIRE(console.size() >= strlen(FINAL) &&
            console.compare(console.size() - strlen(FINAL), strlen(FINAL), FINAL) == 0);
    REQUIRE(fw.allocated_pages() == 0);
    REQUIRE(fw.pool.empty() && fw.tables.empty());
    REQUIRE(!fw.boot_services_exited);
    // Only a file can make the step fail here.
    REQUIRE(file_used);
  } else {
    REQUIRE(fw.boot_services_exited);
    for (fake_service s : fw.calls_after_exit)
      REQUIRE(s == fake_service::SetVirtualAddressMap);
    if (file_used) {
      REQUIRE(file_size >= sizeof(fdt_header) && fdt_check_header(source) == 0);
      REQUIRE(file_size >= fdt_totalsize(source));
    }
    const void *tree = (const void *)(uintptr_t)handover_tree;
    REQUIRE(fw.pages.count(handover_tree) == 1 && fw.pages[handover_tree].pages == 512);
    REQUIRE(fdt_check_header(tree) == 0);
    REQUIRE(handover_size == fdt_totalsize(tree) && handover_size <= DEVICE_TREE_BUFFER_SIZE);
    REQUIRE(fdt_num_mem_rsv(tree) == 0);
    // Packed: the strings block ends the tree.
    REQUIRE(fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree) == handover_size);
    int chosen = fdt_path_offset(tree, "/chosen");
    REQUIRE(chosen >= 0);
    auto *m = (boot_memory_map *)fw.table(KESTU_BOOT_MEMORY_MAP_TABLE_GUID);
    REQUIRE(m != nullptr);
    uint8_t v[8] = {};
    be32(v + 4, fake_phys(&fw.st));
    REQUIRE(property_is(tree, chosen, "kestu,uefi-system-table", v, 8));
    be32(v + 4, fake_phys(m) + 24);
    REQUIRE(property_is(tree, chosen, "kestu,uefi-mmap-start", v, 8));
    be32(v, m->map_size);
    REQUIRE(property_is(tree, chosen, "kestu,uefi-mmap-size", v, 4));
    be32(v, m->descriptor_size);
    REQUIRE(property_is(tree, chosen, "kestu,uefi-mmap-desc-size", v, 4));
    be32(v, m->descriptor_version);
    REQUIRE(property_is(tree, chosen, "kestu,uefi-mmap-desc-ver", v, 4));
    if (line[0] != '\0')
      REQUIRE(property_is(tree, chosen, "bootargs", (const uint8_t *)line, (int)strlen(line) + 1));
    // A structurally sound file gives a structurally sound tree.
    if (file_used && fdt_check_full(source, file_size) == 0)
      REQUIRE(fdt_check_full(tree, handover_size) == 0);
    // The virtual addresses as the run chose.
    for (uint32_t i = 0; i < memory_map_count(m); i++) {
      const EFI_MEMORY_DESCRIPTOR *d = memory_map_entry(m, i);
      if (!(d->Attribute & EFI_MEMORY_RUNTIME))
        continue;
      if (novamap_flag)
        REQUIRE(d->VirtualStart == d->PhysicalStart);
      else if (mode & 8)
        REQUIRE(d->VirtualStart == ~(uint64_t)0);
      else
        REQUIRE(d->VirtualStart >= RUNTIME_VIRTUAL_BASE &&
                d->VirtualStart % 0x10000 == d->PhysicalStart % 0x10000);
    }
  }

  host_handover_hook = nullptr;
  cpu_mode_record_ptr = nullptr;
  novamap_flag = 0;
  return 0;
}
