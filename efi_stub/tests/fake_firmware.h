// A fake UEFI firmware for the EFI stub's unit tests.
//
// One `fake_firmware` object is the whole platform: a system table whose boot
// services, runtime services and console the test controls, and a record of
// every call made to them. The stub reaches it through `system_table`, which
// install() points at it. The service entries are plain functions of the
// host's calling convention.
//
// What the test controls:
// - the memory map GetMemoryMap answers with (descriptors, stride, version);
// - page allocations: AllocateAddress succeeds inside a conventional-memory
//   descriptor of the map or inside the arena, and fails on overlap;
//   AllocateAnyPages / AllocateMaxAddress carve real memory from an arena
//   (top-down), so the stub may write to those pages; FreePages may free any
//   whole-page part of an allocation; a request for 0 pages is refused
//   unless `grant_empty_allocations`;
// - pool allocations (real heap memory, tracked with their type);
// - configuration tables, variables, handles with their protocols;
// - graphics outputs with their modes, on handles that may carry the
//   console-out tag; a clock for timer events, key arrival and Stall;
// - failures: `fail_on(service, n, status)` makes the n-th call (1-based) of
//   a service answer `status` without doing anything else; n = 0 fails every
//   call;
// - a hook run before each call, to change the firmware's state mid-way (a
//   map that grows after a probe, say).
//
// Addresses are 32-bit: the fake is meant for the 32-bit host build, where
// host pointers and the stub's physical addresses have the same width.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/efi/efi.h"
#include "platform/efi/proto/device_path.h"
#include "platform/efi/proto/graphics_output.h"
#include "platform/efi/proto/load_file2.h"
#include "platform/efi/proto/pci_io.h"
#include "platform/efi/proto/rng.h"
#include "platform/efi/proto/simple_text.h"
#include "platform/efi/proto/tcg2.h"

class fake_volume;

enum class fake_service {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  // graphics output protocol (calls of any fake_graphics_output)
  QueryMode,
  SetMode,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  ExitBootServices,
  Stall,
  DisconnectController,
  LocateProtocol,
  SetVirtualAddressMap,
  GetVariable,
  SetVariable,
  OutputString,
  ReadKeyStroke,
  // Entropy seed, TPM event log and PCI I/O protocols (end of the class).
  GetRNG,
  GetEventLog,
  PciGetLocation,
  PciRead,
  PciWrite,
  // The whole start: the file-system volume (add_volume), the LoadFile2
  // ramdisk, TCG2 measurements and the device-path-from-text protocol.
  OpenVolume,
  FileOpen,
  FileGetInfo,
  FileRead,
  FileClose,
  LoadFile,
  HashLogExtendEvent,
  ConvertTextToDevicePath,
  Count,
};

// One recorded call: the service, its status, and its main arguments
// (which ones: see each service in fake_firmware.cpp).
struct fake_call {
  fake_service service;
  EFI_STATUS status;
  uint64_t arg[4];
  EFI_GUID guid;  // for the services that take one; zero otherwise
};

struct fake_pool_block {
  EFI_MEMORY_TYPE type;
  uint32_t size;
};

struct fake_page_range {
  uint64_t pages;
  EFI_MEMORY_TYPE type;
};

struct fake_variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// --- graphics output ---
// One mode of a fake graphics output: what QueryMode describes, and the
// frame buffer that Mode reports while it is current.
struct fake_graphics_mode {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
  uint64_t frame_buffer;
};

// A graphics output on a handle of its own. QueryMode hands out a pool copy
// of a mode's record (the caller frees it); SetMode makes a mode current.
struct fake_graphics_output {
  EFI_GRAPHICS_OUTPUT_PROTOCOL proto{};  // the interface the stub is given
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info{};  // mode.Info points here
  std::vector<fake_graphics_mode> modes;                // index = mode number
  std::set<uint32_t> query_fails;                       // QueryMode of these: EFI_DEVICE_ERROR
  EFI_HANDLE handle = nullptr;
  // What a successful SetMode(n) does: Mode, Info and the frame buffer.
  void switch_to(uint32_t n);
};

bool operator==(const EFI_GUID &a, const EFI_GUID &b);
bool operator<(const EFI_GUID &a, const EFI_GUID &b);

class fake_firmware {
 public:
  // arena_bytes: real memory backing AllocateAnyPages / AllocateMaxAddress.
  explicit fake_firmware(uint32_t arena_bytes = 8u << 20);
  ~fake_firmware();
  fake_firmware(const fake_firmware &) = delete;
  fake_firmware &operator=(const fake_firmware &) = delete;

  // Points the stub's `system_table` here.
  void install();

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};

  // --- calls ---
  std::vector<fake_call> calls;
  uint32_t count(fake_service s) const;
  std::vector<fake_call> calls_of(fake_service s) const;
  void fail_on(fake_service s, uint32_t nth, EFI_STATUS status);
  std::function<void(fake_service, uint32_t nth)> before_call;

  // --- memory map ---
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
  uint32_t descriptor_size = 48;  // larger than the record, to prove strides
  uint32_t descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  UINTN map_key = 0x100;  // changes with every allocation and free
  void add_memory(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0);

  // --- pages ---
  uint32_t arena_base() const { return arena_base_; }
  uint32_t arena_bytes() const { return arena_bytes_; }
  std::map<uint64_t, fake_page_range> pages;  // start -> allocated run
  uint64_t allocated_pages() const;

  // --- pool ---
  std::map<void *, fake_pool_block> pool;
  // Pretends a block came from AllocatePool (for tables the firmware owns).
  void *pool_block(uint32_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);

  // --- configuration tables ---
  std::vector<EFI_CONFIGURATION_TABLE> tables;
  void *table(const EFI_GUID &guid) const;
  void set_table(const EFI_GUID &guid, void *table);

  // --- handles and protocols ---
  EFI_HANDLE add_handle();
  void add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  std::function<EFI_STATUS(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *)>
      locate_device_path;  // unset: EFI_NOT_FOUND

  // --- variables ---
  std::map<std::pair<std::u16string, EFI_GUID>, fake_variable> variables;
  void set_variable(const std::u16string &name, const EFI_GUID &vendor, uint32_t attributes,
                    std::vector<uint8_t> data);
  bool has_variable(const std::u16string &name, const EFI_GUID &vendor) const;

  // --- console ---
  std::vector<std::u16string> console_pieces;  // one per OutputString
  std::u16string console;                      // everything written
  std::string console_text() const;            // as UTF-8
  void clear_console();
  std::vector<EFI_INPUT_KEY> keys;  // ReadKeyStroke takes from the front
  // WaitForEvent: index answered (unset: 0 when a key is queued, else 1).
  std::function<EFI_STATUS(UINTN n, EFI_EVENT *events, UINTN *index)> wait_for_event;
  uint64_t stalled_us = 0;

  // --- timers and key arrival ---
  // A clock in 100-nanosecond units, moved on by WaitForEvent (to the first
  // moment one of its events is signalled) and by Stall. Queued keys become
  // readable at key_ready_at. Without the wait_for_event hook, a wait on
  // events none of which can ever be signalled answers EFI_UNSUPPORTED
  // (real firmware would hang).
  uint64_t clock_100ns = 0;
  uint64_t key_ready_at = 0;
  std::set<EFI_EVENT> events;            // created and not yet closed
  std::map<EFI_EVENT, uint64_t> timers;  // armed timer event -> deadline

  // --- graphics outputs ---
  std::vector<std::unique_ptr<fake_graphics_output>> graphics_outputs;
  // A new handle with a graphics output of these modes, `current` current;
  // with `console_out`, the handle also carries EFI_CONSOLE_OUT_DEVICE_GUID.
  fake_graphics_output &add_graphics_output(std::vector<fake_graphics_mode> modes, uint32_t current,
                                            bool console_out = false);

  // --- exit and runtime ---
  bool boot_services_exited = false;
  EFI_STATUS set_virtual_address_map_status = EFI_SUCCESS;
  std::vector<uint8_t> virtual_map;  // bytes handed to SetVirtualAddressMap

  // --- device tree and exit ---
  // The firmware's device-tree configuration table (null removes it).
  void set_device_tree(const void *blob);
  // The next `n` ExitBootServices calls find that the map changed since it
  // was read: a descriptor is added, the key moves on, and they answer
  // EFI_INVALID_PARAMETER.
  uint32_t exit_map_changes = 0;
  std::vector<UINTN> exit_keys;  // map key of every ExitBootServices call
  // Services called after ExitBootServices succeeded (only the runtime
  // services may be; a well-behaved stub leaves this empty but for those).
  std::vector<fake_service> calls_after_exit;
  uint32_t set_virtual_address_map_descriptor_size = 0;  // as the stub passed them
  uint32_t set_virtual_address_map_version = 0;

  static fake_firmware *current;

  // Records a call, runs the hook and applies injected failures: returns true
  // when the call must answer `*status` at once.
  bool enter(fake_service s, EFI_STATUS *status, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
             uint64_t a3 = 0, const EFI_GUID *guid = nullptr);
  // Sets the status of the call recorded last.
  EFI_STATUS leave(EFI_STATUS status);

  bool range_free(uint64_t start, uint64_t npages) const;
  bool range_in_memory(uint64_t start, uint64_t npages) const;
  void take_pages(uint64_t start, uint64_t npages, EFI_MEMORY_TYPE type);
  bool release_pages(uint64_t start, uint64_t npages);
  void sync_tables();

  struct failure {
    fake_service service;
    uint32_t nth;
    EFI_STATUS status;
  };
  std::vector<failure> failures;
  uint32_t seen[(int)fake_service::Count] = {};
  std::vector<std::vector<std::pair<EFI_GUID, void *>>> handles;  // index = handle - 1

  // --- entropy seed, TPM event log and PCI I/O protocols ---
  // Each add_* installs the protocol on a new handle. Their calls are
  // recorded and can be failed like the services.

  // The random number generator. GetRNG writes rng_next, rng_next + 1, ...
  // (counting on across calls); the raw algorithm answers EFI_UNSUPPORTED
  // unless rng_raw_supported. Recorded: arg[0] the algorithm (0 null, i.e.
  // the default, 1 raw, 2 another), arg[1] the length, arg[2] the buffer.
  EFI_RNG_PROTOCOL rng{};
  bool rng_raw_supported = true;
  uint8_t rng_next = 0x80;
  EFI_HANDLE add_rng();

  // TCG2 and the confidential-computing measurement protocol: GetEventLog
  // answers what the test set for the format asked (1 or 2; other formats
  // and formats left unset answer EFI_INVALID_PARAMETER). Recorded: arg[0]
  // the format; the guid is the protocol's.
  struct event_log_answer {
    EFI_STATUS status = EFI_INVALID_PARAMETER;
    uint64_t location = 0;
    uint64_t last = 0;
  };
  EFI_TCG2_PROTOCOL tcg2{};
  EFI_CC_MEASUREMENT_PROTOCOL cc{};
  event_log_answer tcg2_log[3];  // by format
  event_log_answer cc_log[3];
  EFI_HANDLE add_tcg2();
  EFI_HANDLE add_cc();

  // PCI functions, each with its own PCI I/O protocol and 256 bytes of
  // configuration space. Recorded: arg[0] the function's handle; for
  // Pci.Read and Pci.Write also arg[1] the width, arg[2] the offset and
  // arg[3] the count.
  struct pci_function {
    EFI_PCI_IO_PROTOCOL io{};  // first: the protocol pointer finds the function
    EFI_HANDLE handle = nullptr;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    uint8_t config[256] = {};
    uint16_t config16(uint32_t offset) const;
  };
  std::vector<std::unique_ptr<pci_function>> pci;
  // class_word: base class in the high byte, sub-class in the low one.
  pci_function &add_pci_function(uint32_t bus, uint32_t device, uint16_t class_word,
                                 uint16_t command);

  // --- the whole start: volume, LoadFile2 ramdisk, measurements, device paths ---
  // A handle with the volume's file-system protocol. Its operations are
  // recorded (OpenVolume, FileOpen, FileGetInfo, FileRead, FileClose; arg[0]
  // the volume_op) and fail like the services.
  EFI_HANDLE add_volume(fake_volume &volume);
  // The firmware's ramdisk behind LoadFile2 on the ramdisk's vendor media
  // device path: unless the locate_device_path hook is set, LocateDevicePath
  // for LoadFile2 on that path answers this handle. LoadFile sizes and
  // copies `load_file2_data`; recorded: arg[0] the size given, arg[1] the
  // buffer.
  EFI_LOAD_FILE2_PROTOCOL load_file2{};
  EFI_HANDLE load_file2_handle = nullptr;
  std::vector<uint8_t> load_file2_data;
  EFI_HANDLE add_load_file2(std::vector<uint8_t> data);
  // TCG2 (add_tcg2) measures too: HashLogExtendEvent keeps what it was given.
  // Recorded: arg[0] the address, arg[1] the length.
  struct measurement {
    uint64_t address, length;
    std::vector<uint8_t> data;   // the bytes measured
    std::vector<uint8_t> event;  // the event record
  };
  std::vector<measurement> measurements;
  // The device-path-from-text protocol: any text becomes one file-path node
  // of the text, in a pool block the caller frees (a failed call answers
  // null). A file-path node alone reaches no volume.
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text{};
  EFI_HANDLE add_device_path_from_text();
  // What AllocateAnyPages / AllocateMaxAddress answer when the arena has no
  // room below the ceiling (firmware differ: "not found" or "out of
  // resources").
  EFI_STATUS no_room_status = EFI_NOT_FOUND;
  // Firmware differ on a request for 0 pages too: refused with
  // EFI_INVALID_PARAMETER, or, with this set, granted at the address a
  // single page would get, with no page taken (nothing to free).
  bool grant_empty_allocations = false;

 private:
  void *arena_ = nullptr;
  uint32_t arena_base_ = 0;
  uint32_t arena_bytes_ = 0;
};

// Physical address of a host pointer, as the stub computes it.
static inline uint32_t fake_phys(const void *p) { return (uint32_t)(uintptr_t)p; }
