// Firmware smoke test: an EFI application that runs the stub's firmware
// routines on real UEFI firmware (EDK2 under qemu-system-arm) and prints
// what they found, then powers the machine off. It proves the record
// layouts and the calling convention against the firmware itself, where the
// unit tests can only use the fake. Test tooling, not part of the image.
#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/core/placement.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/providers/measure.h"
#include "efi_stub/providers/secure_boot.h"
#include "platform/efi/proto/loaded_image.h"

namespace {

constexpr uint32_t EFI_RESET_SHUTDOWN = 2;
typedef void(EFIAPI *reset_system_fn)(uint32_t type, EFI_STATUS status, UINTN size,
                                      const void *data);

void report(const char *what, EFI_STATUS status) {
  log_message("smoke: %s 0x%lx\n", what, (unsigned long)status);
}

void check_memory_map() {
  boot_memory_map *m = nullptr;
  EFI_STATUS s = fetch_memory_map(&m, false);
  report("fetch_memory_map", s);
  if (s != EFI_SUCCESS) return;
  uint32_t conventional_pages = 0, n = 0;
  for (uint32_t off = 0; off + m->descriptor_size <= m->map_size; off += m->descriptor_size, n++) {
    const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)((const uint8_t *)m->map + off);
    if (d->Type == EfiConventionalMemory) conventional_pages += low_word(d->NumberOfPages);
  }
  log_message("smoke: map descriptors %u size %u version %u free pages %u\n", n,
              m->descriptor_size, m->descriptor_version, conventional_pages);
  boot_services()->FreePool(m);
}

void check_pages() {
  uint32_t a = 0;
  EFI_STATUS s = alloc_pages_below(0x200000, &a, 0x5fffffff);
  report("alloc_pages_below", s);
  if (s != EFI_SUCCESS) return;
  uint8_t *p = (uint8_t *)phys_to_ptr(a);
  p[0] = 1;
  p[0x1fffff] = 2;
  log_message("smoke: pages %s\n",
              (a & 0xfff) == 0 && a + 0x1fffff <= 0x5fffffff ? "below ceiling" : "misplaced");
  free_pages_sized(0x200000, a);
}

}  // namespace

extern "C" EFI_STATUS efi_smoke_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
  system_table = st;
  log_level = 10;
  log_message("smoke: start, signature %s\n",
              st->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE ? "ok" : "bad");

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  report("loaded image", boot_services()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                         (void **)&li));
  if (li)
    log_message("smoke: image base 0x%lx\n", (unsigned long)ptr_to_phys(li->ImageBase));

  check_memory_map();
  check_pages();

  uint32_t dest = 0, isize = 1, raddr = 0, rsize = 0;
  EFI_STATUS s = reserve_kernel_region(&dest, &isize, &raddr, &rsize);
  report("reserve_kernel_region", s);
  if (s == EFI_SUCCESS)
    log_message("smoke: kernel destination %s\n",
                (dest & 0x1fffff) == 0x8000 && raddr + 0x5000 == dest && rsize == 0x2000000
                    ? "2 MiB + 0x8000" : "wrong");

  report("check_cpu_and_record_state", check_cpu_and_record_state());
  if (cpu_mode_record_ptr)
    log_message("smoke: cpu table %s\n",
                find_configuration_table(KESTU_CPU_MODE_TABLE_GUID) == cpu_mode_record_ptr
                    ? "installed" : "missing");

  log_message("smoke: secure boot state %u\n", (uint32_t)query_secure_boot_state());
  uint8_t data[4] = {1, 2, 3, 4};
  report("measure_buffer_to_pcr", measure_buffer_to_pcr(ptr_to_phys(data), 4,
                                                        MEASURED_EVENT_LOAD_OPTIONS));
  log_message("smoke: device tree table %s\n",
              find_configuration_table(EFI_DTB_TABLE_GUID) ? "found" : "absent");

  if (s == EFI_SUCCESS) free_pages_sized(rsize, raddr);
  log_message("smoke: done\n");
  ((reset_system_fn)runtime_services()->ResetSystem)(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
