// The last steps of the UEFI road: the final memory map and the exit from
// boot services (retried once when the map key went stale), the runtime
// regions' virtual addresses, SetVirtualAddressMap and the hand-over to the
// start-up code's continuation.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi_stub/core/memory.h"
#include "platform/efi/efi.h"

// Runtime regions are laid out from here, in map order.
constexpr uint64_t RUNTIME_VIRTUAL_BASE = 0x20000000;

// What the exit callback works on. Everything it writes is memory the stub
// already owns: between the final GetMemoryMap and ExitBootServices nothing
// may call the firmware.
struct exit_context {
  boot_memory_map *memory_map;         // the map the callback last ran for
  EFI_MEMORY_DESCRIPTOR *runtime_map;  // runtime descriptors' copies (null with novamap)
  uint32_t runtime_entry_count;        // descriptors copied into runtime_map
  uint32_t device_tree;                // the packed tree, its "/chosen" to fill
  uint32_t runtime_map_bytes;          // room at runtime_map, from its probe
};

// Runs after each GetMemoryMap and before each ExitBootServices.
using exit_callback_fn = EFI_STATUS (*)(boot_memory_map *map, exit_context *context);

// The 32-bit big-endian value at `address` (a device-tree header word).
static inline uint32_t read_be32(const void *address)
{
  const uint8_t *b = static_cast<const uint8_t *>(address);
  return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// Room for the runtime descriptors of the final map: an EfiLoaderData pool
// block of the size a GetMemoryMap probe reports now, with the probe's
// descriptor size and version. EFI_LOAD_ERROR when the probe does not answer
// EFI_BUFFER_TOO_SMALL, else AllocatePool's status; the outputs are written
// only on success (*bytes receives the block's size).
EFI_STATUS alloc_runtime_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, uint32_t *bytes,
                                    uint32_t *descriptor_size, uint32_t *descriptor_version);

// Gives every runtime descriptor of the map a VirtualStart: its physical
// address with novamap_flag, else the next free address from
// RUNTIME_VIRTUAL_BASE (64 KiB frames, 2 MiB for a 2 MiB region on a 2 MiB
// boundary), copying the descriptor into runtime_map. *count is the number
// copied. Returns false when a copy would not fit in runtime_map_bytes: the
// remaining runtime descriptors still get their addresses, but the runtime
// map no longer describes every runtime region.
bool assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR *runtime_map,
                                      uint32_t runtime_map_bytes, uint32_t *count);

// The exit callback: assigns the virtual addresses and writes the final
// map's address, size, descriptor size and version into the four
// "kestu,uefi-mmap-*" placeholders of the tree's "/chosen", in place.
// EFI_SUCCESS, or EFI_LOAD_ERROR ("/chosen" or a placeholder missing, or a
// runtime map too small).
EFI_STATUS exit_callback_update_mmap_props(boot_memory_map *map, exit_context *context);

// Stops PCI bus mastering first when asked, takes the final map (installed
// for the kernel), runs the callback and leaves boot services; a stale map
// key is retried once with the map read again into the same record.
// EFI_SUCCESS once boot services have ended, else the failing step's status
// (boot services still running; a record whose callback failed on its first
// run is withdrawn and freed, one fetched successfully otherwise stays
// installed).
EFI_STATUS exit_boot_services_retry(EFI_HANDLE image, exit_context *context,
                                    exit_callback_fn callback);

// After a successful exit: SetVirtualAddressMap over the runtime map unless
// novamap_flag (on failure every runtime descriptor of the final map gets
// VirtualStart all ones), the processor state at hand-over, and the jump to
// the continuation with the kernel destination and the packed tree. Calls no
// boot service and logs nothing.
[[noreturn]] void hand_over_after_exit(const exit_context *context, uint32_t descriptor_size,
                                       uint32_t descriptor_version, uint32_t kernel_destination);

// The start-up code's continuation (startup/boot_entry.S): cleans the caches,
// handles HYP mode and unpacks the kernel, which it enters with r1 =
// 0xffffffff and r2 = device_tree. Called once, after ExitBootServices.
extern "C" [[noreturn]] void continue_boot_from_uefi(uint32_t kernel_destination,
                                                     uint32_t device_tree, uint32_t size);

#if defined(KESTU_HOST)
// Host builds have no continuation: theirs calls this hook (a test sets it
// to record the hand-over and longjmp back out), then aborts.
extern void (*host_handover_hook)(uint32_t kernel_destination, uint32_t device_tree, uint32_t size);
#endif
