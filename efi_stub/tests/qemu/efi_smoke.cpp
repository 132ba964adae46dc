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
#include "efi_stub/providers/graphics.h"
#include "efi_stub/providers/measure.h"
#include "efi_stub/providers/secure_boot.h"
#include "efi_stub/providers/video.h"
#include "platform/arm/sysreg.h"
#include "platform/efi/proto/device_path.h"
#include "platform/efi/proto/file.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/loaded_image.h"
#include "platform/efi/proto/pci_io.h"
#include "platform/efi/proto/rng.h"
#include "platform/efi/proto/simple_text.h"
#include "platform/efi/proto/tcg2.h"

namespace {

constexpr uint32_t EFI_RESET_SHUTDOWN = 2;
typedef void(EFIAPI *reset_system_fn)(uint32_t type, EFI_STATUS status, UINTN size,
                                      const void *data);

void report(const char *what, EFI_STATUS status)
{
  log_message("smoke: %s 0x%lx\n", what, (unsigned long)status);
}

// With the memory just above the image as the map types it: where the
// firmware put the image decides whether room above it can be had.
void check_memory_map(uint32_t image_end)
{
  boot_memory_map *m = nullptr;
  EFI_STATUS s = fetch_memory_map(&m, false);
  report("fetch_memory_map", s);
  if (s != EFI_SUCCESS)
    return;
  uint32_t conventional_pages = 0, n = 0, above_type = 0xffffffff;
  for (uint32_t off = 0; off + m->descriptor_size <= m->map_size; off += m->descriptor_size, n++) {
    const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)((const uint8_t *)m->map + off);
    if (d->Type == EfiConventionalMemory)
      conventional_pages += low_word(d->NumberOfPages);
    if (d->PhysicalStart <= image_end && image_end - d->PhysicalStart < d->NumberOfPages * 4096)
      above_type = d->Type;
  }
  log_message("smoke: map descriptors %u size %u version %u free pages %u\n", n, m->descriptor_size,
              m->descriptor_version, conventional_pages);
  log_message("smoke: memory above the image 0x%x type %u\n", image_end, above_type);
  boot_services()->FreePool(m);
}

void check_pages()
{
  uint32_t a = 0;
  EFI_STATUS s = alloc_pages_below(0x200000, &a, 0x5fffffff);
  report("alloc_pages_below", s);
  if (s != EFI_SUCCESS)
    return;
  uint8_t *p = (uint8_t *)phys_to_ptr(a);
  p[0] = 1;
  p[0x1fffff] = 2;
  log_message("smoke: pages %s\n",
              (a & 0xfff) == 0 && a + 0x1fffff <= 0x5fffffff ? "below ceiling" : "misplaced");
  free_pages_sized(0x200000, a);
}

// Our GUIDs against the firmware's: each protocol the machine offers must be
// found under the GUID we spelled.
void check_guids(EFI_LOADED_IMAGE_PROTOCOL *li)
{
  struct probe {
    const char *name;
    const EFI_GUID *guid;
    EFI_HANDLE handle;  // null: LocateProtocol
  };
  const probe probes[] = {
      {"device path from text", &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr},
      {"rng", &EFI_RNG_PROTOCOL_GUID, nullptr},
      {"pci io", &EFI_PCI_IO_PROTOCOL_GUID, nullptr},
      {"graphics output", &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr},
      {"simple file system", &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, li->DeviceHandle},
      {"device path", &EFI_DEVICE_PATH_PROTOCOL_GUID, li->DeviceHandle},
      {"text output", &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, system_table->ConsoleOutHandle},
      {"text input", &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, system_table->ConsoleInHandle},
  };
  for (const probe &p : probes) {
    void *iface = nullptr;
    EFI_STATUS s = p.handle ? boot_services()->HandleProtocol(p.handle, p.guid, &iface)
                            : boot_services()->LocateProtocol(p.guid, nullptr, &iface);
    log_message("smoke: protocol %s %s\n", p.name, s == EFI_SUCCESS && iface ? "found" : "absent");
  }
  log_message("smoke: rt properties table %s\n",
              find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID) ? "found" : "absent");
}

// The file protocol's layout and EFI_FILE_INFO_ID: this application's own
// file, opened from its volume, reports its size.
void check_file(EFI_LOADED_IMAGE_PROTOCOL *li)
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
  if (boot_services()->HandleProtocol(li->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      (void **)&fs) != EFI_SUCCESS)
    return;
  report("open volume", fs->OpenVolume(fs, &root));
  if (!root)
    return;
  report("open file", root->Open(root, &file, u"EFI\\BOOT\\BOOTARM.EFI", EFI_FILE_MODE_READ, 0));
  if (file) {
    alignas(8) uint8_t info[592];
    UINTN size = sizeof info;
    report("file info", file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info));
    const EFI_FILE_INFO *fi = (const EFI_FILE_INFO *)info;
    log_message("smoke: file size %u\n", low_word(fi->FileSize));
    uint8_t head[2] = {0, 0};
    UINTN n = sizeof head;
    file->Read(file, &n, head);
    log_message("smoke: file starts %c%c\n", head[0], head[1]);
    file->Close(file);
  }
  root->Close(root);
}

// With a TPM: the firmware's event log holds our tagged event, so the
// firmware accepted the record as we built it.
void check_event_log()
{
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2);
  if (!tcg2)
    return;
  EFI_PHYSICAL_ADDRESS start = 0, last = 0;
  BOOLEAN truncated = 0;
  report("event log",
         tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated));
  const measured_event &ev = measured_event_table[MEASURED_EVENT_LOAD_OPTIONS];
  uint8_t tagged[8 + MEASURED_DESCRIPTION_MAX];
  memcpy(tagged, &ev.tagged_event_id, 4);
  memcpy(tagged + 4, &ev.description_length, 4);
  memcpy(tagged + 8, ev.description, ev.description_length);
  uint32_t tagged_len = 8 + ev.description_length;
  // A log out of reach of our pointers (or none) is not searched.
  const uint8_t *p = (const uint8_t *)phys_to_ptr(start);
  const uint8_t *last_event = (const uint8_t *)phys_to_ptr(last);
  bool found = false;
  if (p && last_event)
    for (const uint8_t *end = last_event + 0x200; p + tagged_len <= end && !found; p++)
      found = memcmp(p, tagged, tagged_len) == 0;
  log_message("smoke: tagged event in log %s\n", found ? "yes" : "no");
}

// The graphics step as the boot sequence runs it, once for each request
// text: the record must describe the mode the firmware then reports.
void check_graphics(const char *request)
{
  video_request = {};
  parse_video_options(request);
  UINTN size = 0;
  EFI_STATUS probe = boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                   nullptr, &size, nullptr);
  report("graphics probe", probe);
  if (probe != EFI_BUFFER_TOO_SMALL)
    return;
  display_info *info = create_display_info_table();
  if (!info)
    return;
  report("setup_graphics_output",
         setup_graphics_output(info, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, (uint32_t)size));
  log_message(
      "smoke: display \"%s\" %ux%u bpp %u line %u size %u base 0x%x rgb %u@%u %u@%u %u@%u "
      "caps %u table %s\n",
      request, info->width, info->height, info->bits_per_pixel, info->line_length, info->size,
      info->base_low, info->red_size, info->red_pos, info->green_size, info->green_pos,
      info->blue_size, info->blue_pos, info->capabilities,
      find_configuration_table(KESTU_DISPLAY_INFO_TABLE_GUID) == info ? "installed" : "missing");
  remove_display_info_table(info);
  log_message("smoke: display table after removal %s\n",
              find_configuration_table(KESTU_DISPLAY_INFO_TABLE_GUID) ? "present" : "gone");
}

}  // namespace

extern "C" EFI_STATUS efi_smoke_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st)
{
  system_table = st;
  log_level = 10;
  log_message("smoke: start, signature %s\n",
              st->Hdr.Signature == EFI_SYSTEM_TABLE_SIGNATURE ? "ok" : "bad");
  // The mode the firmware starts applications in (HYP only on firmware
  // that runs there itself), with the MMU bit of that mode's control register.
  uint32_t cpsr = read_cpsr();
  bool hyp = (cpsr & arm::PSR_MODE_MASK) == arm::PSR_MODE_HYP;
  log_message("smoke: entry mode 0x%x %s mmu %u irq %s\n", cpsr & arm::PSR_MODE_MASK,
              hyp ? "hyp" : "not hyp", (hyp ? read_hsctlr() : read_sctlr()) & arm::SCTLR_M,
              cpsr & arm::PSR_I ? "masked" : "enabled");

  EFI_LOADED_IMAGE_PROTOCOL *li = nullptr;
  report("loaded image",
         boot_services()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&li));
  if (li)
    log_message("smoke: image base 0x%lx\n", (unsigned long)ptr_to_phys(li->ImageBase));

  if (li)
    check_guids(li);
  if (li)
    check_file(li);
  check_memory_map(li ? (uint32_t)ptr_to_phys(li->ImageBase) + low_word(li->ImageSize) : 0);
  check_pages();

  uint32_t dest = 0, isize = 1, raddr = 0, rsize = 0;
  EFI_STATUS s = reserve_kernel_region(&dest, &isize, &raddr, &rsize);
  report("reserve_kernel_region", s);
  if (s == EFI_SUCCESS)
    log_message("smoke: kernel destination %s\n",
                (dest & 0x1fffff) == 0x8000 && raddr + 0x5000 == dest && rsize == 0x2000000
                    ? "2 MiB + 0x8000"
                    : "wrong");

  report("check_cpu_and_record_state", check_cpu_and_record_state());
  if (cpu_mode_record_ptr)
    log_message("smoke: cpu table %s\n",
                find_configuration_table(KESTU_CPU_MODE_TABLE_GUID) == cpu_mode_record_ptr
                    ? "installed"
                    : "missing");

  log_message("smoke: secure boot state %u\n", (uint32_t)query_secure_boot_state());
  uint8_t data[4] = {1, 2, 3, 4};
  report("measure_buffer_to_pcr",
         measure_buffer_to_pcr(ptr_to_phys(data), 4, MEASURED_EVENT_LOAD_OPTIONS));
  check_event_log();
  log_message("smoke: device tree table %s\n",
              find_configuration_table(EFI_DTB_TABLE_GUID) ? "found" : "absent");

  // EDK2's ramfb starts in 800x600 and offers 640x480 and 1024x768 too.
  check_graphics("");
  check_graphics("mode=0");
  check_graphics("800x600");
  check_graphics("auto");

  if (s == EFI_SUCCESS)
    free_pages_sized(rsize, raddr);
  log_message("smoke: done\n");
  ((reset_system_fn)runtime_services()->ResetSystem)(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
