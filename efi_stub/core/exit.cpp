// Leaving boot services and handing over to the start-up code. The exit
// callback is the only stub routine called through a pointer; from the final
// GetMemoryMap to ExitBootServices it touches only memory the stub owns.
#include "efi_stub/core/exit.h"

#include <libfdt.h>

#include "efi_stub/core/cpu_check.h"
#include "efi_stub/core/firmware.h"
#include "efi_stub/core/options.h"
#include "efi_stub/core/providers.h"
#include "efi_stub/core/table_guids.h"

namespace {

constexpr uint64_t FRAME_64K = 0x10000;
constexpr uint64_t FRAME_2M = 0x200000;

// alignment must be a power of two. 0x20008000 with 64 KiB gives 0x20010000; an aligned value
// stays as it is, and 0 wraps round and back to 0.
uint64_t round_up(uint64_t value, uint64_t alignment)
{
  return ((value - 1) | (alignment - 1)) + 1;
}

void store_be32(uint8_t *out, uint32_t value)
{
  out[0] = (uint8_t)(value >> 24);
  out[1] = (uint8_t)(value >> 16);
  out[2] = (uint8_t)(value >> 8);
  out[3] = (uint8_t)value;
}

// Steps in bytes because the firmware's descriptor size may exceed sizeof(EFI_MEMORY_DESCRIPTOR);
// plain array indexing would then land inside the wrong descriptor.
EFI_MEMORY_DESCRIPTOR *descriptor_at(void *descriptors, uint32_t offset)
{
  return (EFI_MEMORY_DESCRIPTOR *)((uint8_t *)descriptors + offset);
}

// One in-place write of a 4-byte big-endian value.
int set_be32_inplace(void *tree, int node, const char *name, uint32_t value)
{
  uint8_t bytes[4];
  store_be32(bytes, value);
  return fdt_setprop_inplace(tree, node, name, bytes, sizeof bytes);
}

}  // namespace

// Runs well before the final map is read, since a pool allocation after that read would make the
// map key stale.
EFI_STATUS alloc_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, uint32_t *bytes,
                                    uint32_t *descriptor_size, uint32_t *descriptor_version)
{
  UINTN map_size = 0;
  UINTN map_key = 0;
  UINTN probe_descriptor_size = 0;
  uint32_t probe_version = 0;
  // A size of 0 with no buffer makes the firmware answer EFI_BUFFER_TOO_SMALL and report the size
  // it needs, so that answer is the success case here.
  EFI_STATUS status = boot_services()->GetMemoryMap(&map_size, nullptr, &map_key,
                                                    &probe_descriptor_size, &probe_version);
  if (status != EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  void *block = nullptr;
  status = boot_services()->AllocatePool(EfiLoaderData, map_size, &block);
  if (status != EFI_SUCCESS)
    return status;
  *buffer = (EFI_MEMORY_DESCRIPTOR *)block;
  *bytes = (uint32_t)map_size;
  *descriptor_size = (uint32_t)probe_descriptor_size;
  *descriptor_version = probe_version;
  return EFI_SUCCESS;
}

bool assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR *runtime_map,
                                      uint32_t runtime_map_bytes, uint32_t *count)
{
  *count = 0;
  // The layout restarts from its base on every call, so the second run after a stale key rebuilds
  // runtime_map from its start instead of appending to it.
  uint64_t base = RUNTIME_VIRTUAL_BASE;
  uint32_t copied_bytes = 0;  // the next copy's offset in runtime_map
  bool all_copied = true;
  // A stride of 0 would never leave the first descriptor.
  if (descriptor_size == 0)
    return true;

  for (uint32_t offset = 0; offset < map_size; offset += descriptor_size) {
    // The walk reads whole descriptors only.
    if (map_size - offset < sizeof(EFI_MEMORY_DESCRIPTOR))
      break;
    EFI_MEMORY_DESCRIPTOR *d = descriptor_at(descriptors, offset);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME))
      continue;
    d->VirtualStart = d->PhysicalStart;
    if (novamap_flag)
      continue;

    // The region's length plus its offset inside its 64 KiB frame.
    uint64_t in_frame = d->PhysicalStart & (FRAME_64K - 1);
    // Example: 3 pages at 0x1f405000 have in_frame 0x5000 and size 0x8000. With base at 0x20000000
    // the region gets VirtualStart 0x20005000 and base moves to 0x20008000; the next region starts
    // from 0x20010000, or from 0x20200000 if it is big and aligned. Physical and virtual addresses
    // thus agree in their low 16 bits, and no two regions share a 64 KiB frame.
    uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE + in_frame;
    bool big_and_aligned = size >= FRAME_2M && (d->PhysicalStart & (FRAME_2M - 1)) == 0;
    base = round_up(base, big_and_aligned ? FRAME_2M : FRAME_64K);
    d->VirtualStart = base + in_frame;
    base += size;

    // The subtraction cannot wrap: copied_bytes grows only after this test has shown that the copy
    // fits.
    if (runtime_map_bytes - copied_bytes < descriptor_size) {
      all_copied = false;
      continue;
    }
    // Copied after VirtualStart is set, because SetVirtualAddressMap reads the new address from
    // this copy. The whole stride is taken, so the copies stay evenly spaced.
    memcpy((uint8_t *)runtime_map + copied_bytes, d, descriptor_size);
    copied_bytes += descriptor_size;
    *count += 1;
  }
  return all_copied;
}

EFI_STATUS exit_callback_update_mmap_props(boot_memory_map *map, exit_context *context)
{
  // Stored before any step can fail; hand_over_after_exit later finds the final map through it.
  context->memory_map = map;
  if (!assign_runtime_virtual_addresses(map->map, map->map_size, map->descriptor_size,
                                        context->runtime_map, context->runtime_map_bytes,
                                        &context->runtime_entry_count))
    return EFI_LOAD_ERROR;

  void *tree = phys_to_ptr(context->device_tree);
  // In-place writes of equal length move nothing in the tree, so this one offset stays valid for
  // all four properties.
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0)
    return EFI_LOAD_ERROR;

  // The placeholder is 8 bytes long: the upper four stay 0 and the 32-bit address fills the lower
  // four, so 0x7e5f0018 is stored as 00 00 00 00 7e 5f 00 18.
  uint8_t start[8] = {};
  store_be32(start + 4, ptr_to_phys(map->map));
  if (fdt_setprop_inplace(tree, chosen, "kestu,uefi-mmap-start", start, sizeof start) != 0)
    return EFI_LOAD_ERROR;
  if (set_be32_inplace(tree, chosen, "kestu,uefi-mmap-size", map->map_size) != 0)
    return EFI_LOAD_ERROR;
  if (set_be32_inplace(tree, chosen, "kestu,uefi-mmap-desc-size", map->descriptor_size) != 0)
    return EFI_LOAD_ERROR;
  if (set_be32_inplace(tree, chosen, "kestu,uefi-mmap-desc-ver", map->descriptor_version) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_retry(EFI_HANDLE image, exit_context *context,
                                    exit_callback_fn callback)
{
  EFI_BOOT_SERVICES *bs = boot_services();
  // Disconnecting drivers may change the map: before the map is taken.
  if (disable_pci_dma_flag)
    disable_pci_bus_mastering();

  boot_memory_map *map = nullptr;
  EFI_STATUS status = fetch_memory_map(&map, true);
  if (status != EFI_SUCCESS)
    return status;

  status = callback(map, context);
  if (status != EFI_SUCCESS) {
    // The table is withdrawn before its block is freed, so the configuration table never points at
    // freed memory; the context's pointer to the block is cleared as well.
    bs->InstallConfigurationTable(&KESTU_BOOT_MEMORY_MAP_TABLE_GUID, nullptr);
    bs->FreePool(map);
    context->memory_map = nullptr;
    return status;
  }

  status = bs->ExitBootServices(image, map->map_key);
  // Only a stale key is worth another try; success and every other error go straight back to the
  // caller.
  if (status != EFI_INVALID_PARAMETER)
    return status;

  // The map changed after it was read: once more into the same record, with
  // no firmware call between the read and the exit.
  status = read_memory_map_into(map);
  if (status != EFI_SUCCESS)
    return status;
  // The new read replaced the descriptors, and with them the assigned VirtualStart values, and the
  // map's size may differ, so addresses and tree properties are written again.
  status = callback(map, context);
  if (status != EFI_SUCCESS)
    return status;
  // A second stale key is not retried: EFI_INVALID_PARAMETER then goes back to the caller.
  return bs->ExitBootServices(image, map->map_key);
}

void hand_over_after_exit(const exit_context *context, uint32_t descriptor_size,
                          uint32_t descriptor_version, uint32_t kernel_destination)
{
  // Boot services have ended: runtime services only, and no log.
  if (!novamap_flag) {
    EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
        (UINTN)context->runtime_entry_count * descriptor_size, descriptor_size, descriptor_version,
        context->runtime_map);
    if (status != EFI_SUCCESS) {
      // The firmware keeps its physical addresses: tell the kernel so.
      boot_memory_map *map = context->memory_map;
      // Changes the final map, not runtime_map, because the tree's properties point the kernel at
      // the final map. The conditions stop on a zero stride or a partial descriptor.
      for (uint32_t offset = 0; map->descriptor_size != 0 && offset < map->map_size &&
                                map->map_size - offset >= sizeof(EFI_MEMORY_DESCRIPTOR);
           offset += map->descriptor_size) {
        EFI_MEMORY_DESCRIPTOR *d = descriptor_at(map->map, offset);
        if (d->Attribute & EFI_MEMORY_RUNTIME)
          d->VirtualStart = ~(uint64_t)0;
      }
    }
  }
  // Comes after SetVirtualAddressMap so that the record shows the state left by the last firmware
  // call. It writes through cpu_mode_record_ptr, so check_cpu_and_record_state must have succeeded
  // earlier.
  record_cpu_state_at_handover();
  uint32_t tree = context->device_tree;
  const uint8_t *header = (const uint8_t *)phys_to_ptr(tree);
  // The word at offset 4 is the tree's totalsize, which fdt_pack reduced to the space in use, so
  // the size passed on is not the 2 MiB of the buffer.
  continue_boot_from_uefi(kernel_destination, tree, read_be32(header + 4));
}

#if defined(KESTU_HOST)
#include <stdlib.h>

void (*host_handover_hook)(uint32_t kernel_destination, uint32_t device_tree, uint32_t size);

extern "C" void continue_boot_from_uefi(uint32_t kernel_destination, uint32_t device_tree,
                                        uint32_t size)
{
  if (host_handover_hook != nullptr)
    host_handover_hook(kernel_destination, device_tree, size);
  // The function is declared noreturn, so a hook that is unset or that returns must not let
  // control reach the caller.
  abort();
}
#endif
