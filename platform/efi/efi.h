// Our own UEFI definitions: the base types, status codes, the system table,
// the boot and runtime services and the records they pass, laid out as the
// 32-bit ARM binding of UEFI lays them out.
//
// Only the services the stub calls have typed slots; the others are `void *`
// so that the tables keep their layout without declaring what we never call.
// Protocols live in platform/efi/proto/, one header each.
//
// Layout: UINTN and pointers are 32 bits, UINT64 fields are 8-byte aligned
// (AAPCS). The 32-bit x86 host build used for unit tests aligns a plain
// uint64_t member to 4 bytes only, so every 64-bit field is declared as
// efi_u64, which carries the 8-byte alignment explicitly: one definition then
// gives the ARM layout in both builds, which the EFI_LAYOUT checks prove.
// In the 64-bit host build the pointer-holding records are wider and those
// checks are left out; records without pointers are checked there too.
//
// Calling convention: on 32-bit ARM firmware functions follow AAPCS, which
// is the compiler's default, so EFIAPI is empty; in host builds the fake
// firmware is called with the native convention.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI

// A 64-bit UEFI field (UINT64, EFI_PHYSICAL_ADDRESS, ...) with the alignment
// the ARM binding gives it.
typedef uint64_t efi_u64 __attribute__((aligned(8)));

// Pointer width: 4 bytes in the image and the 32-bit host build, 8 in the 64-bit host build. A
// record with a UINTN in it therefore belongs under EFI_LAYOUT32, not EFI_LAYOUT.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef uintptr_t EFI_STATUS;
// A whole byte rather than C++ bool, so a value other than 0 or 1 written by firmware is still
// well defined; test it against zero.
typedef uint8_t BOOLEAN;
// UEFI strings are 16-bit, which matches u"..." literals; wchar_t would be 4 bytes on many hosts.
typedef char16_t CHAR16;
// Handles and events are both untyped pointers, so the compiler does not notice when one is passed
// for the other.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
// 64 bits wide even where pointers are 32, so turning one into a pointer on ARM drops the upper
// half; the address must lie below 4 GiB.
typedef efi_u64 EFI_PHYSICAL_ADDRESS;
typedef efi_u64 EFI_VIRTUAL_ADDRESS;

// Record layout checks. EFI_LAYOUT holds in every build (records without
// pointers or UINTN); EFI_LAYOUT32 only where pointers are 32 bits wide,
// that is in the image and in the 32-bit host build.
#define EFI_LAYOUT(cond) static_assert(cond, #cond)
#if __SIZEOF_POINTER__ == 4
#define EFI_LAYOUT32(cond) static_assert(cond, #cond)
#else
// The condition is discarded unevaluated; a true assertion remains so that the semicolon after
// each use still ends a declaration.
#define EFI_LAYOUT32(cond) static_assert(true, "")
#endif

// ---------------------------------------------------------------------------
// Status codes

constexpr EFI_STATUS EFI_ERROR_BIT = (EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1);
// The top bit marks an error and the low bits number it: code 5 is 0x80000005 with 32-bit pointers
// and 0x8000000000000005 with 64-bit ones. Compare against the named constants, not against
// literals.
#define EFI_ERROR_CODE(n) (EFI_ERROR_BIT | (EFI_STATUS)(n))

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_CODE(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_CODE(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_CODE(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_CODE(4);
// Often an expected answer: services with an in/out size, such as GetMemoryMap and GetVariable,
// return it after storing the size they need, so the caller can allocate and call again.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_CODE(5);
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_CODE(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_CODE(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_CODE(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_CODE(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_CODE(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_CODE(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_CODE(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_CODE(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_CODE(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_CODE(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_CODE(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_CODE(17);
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_CODE(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_CODE(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_CODE(20);
constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_CODE(21);
// UEFI fixes the numbers, so the gaps after 21 and 26 must stay; renumbering would break
// comparison with what firmware returns.
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_CODE(26);
constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_CODE(31);

// Tests only the top bit, because UEFI warnings are non-zero with that bit clear: 0x80000005 gives
// true, while 0 and a warning such as 1 give false. Comparing with EFI_SUCCESS would treat
// warnings as failures.
static inline bool efi_error(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

// ---------------------------------------------------------------------------
// GUIDs

struct EFI_GUID {
  // The first three fields are integers, so on a little-endian machine their bytes lie reversed
  // against the written form: EFI_DTB_TABLE_GUID starts in memory with d5 21 b6 b1. Data4 keeps
  // the written order. There is no padding, so two GUIDs can be compared as 16 raw bytes.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
EFI_LAYOUT(sizeof(EFI_GUID) == 16);
// Alignment 4 matters for arrays of EFI_CONFIGURATION_TABLE: at 20 bytes per entry on ARM, entry 1
// starts at offset 20, which is not a multiple of 8.
EFI_LAYOUT(alignof(EFI_GUID) == 4);

// Spelled as the registry writes them: aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.
#define EFI_GUID_INIT(a, b, c, d0, d1, e0, e1, e2, e3, e4, e5) \
  EFI_GUID                                                     \
  {                                                            \
    a, b, c, { d0, d1, e0, e1, e2, e3, e4, e5 }                \
  }

// Variables that UEFI itself defines ("SecureBoot", "SetupMode", ...).
constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    EFI_GUID_INIT(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
// Firmware configuration tables read by the stub.
constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    EFI_GUID_INIT(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
// The configuration table entry with this GUID points to an EFI_RT_PROPERTIES_TABLE.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    EFI_GUID_INIT(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);
// Tag that marks the handle of the console's graphics output.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    EFI_GUID_INIT(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// ---------------------------------------------------------------------------
// Table header and memory

struct EFI_TABLE_HEADER {
  efi_u64 Signature;
  uint32_t Revision;
  // Size of the whole table that begins with this header, not of the header alone.
  uint32_t HeaderSize;
  // Covers HeaderSize bytes, computed with this field taken as zero; changing a table entry makes
  // it stale.
  uint32_t CRC32;
  uint32_t Reserved;
};
EFI_LAYOUT(sizeof(EFI_TABLE_HEADER) == 24);
EFI_LAYOUT(offsetof(EFI_TABLE_HEADER, Signature) == 0);
EFI_LAYOUT(offsetof(EFI_TABLE_HEADER, Revision) == 8);
EFI_LAYOUT(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
EFI_LAYOUT(offsetof(EFI_TABLE_HEADER, CRC32) == 16);
EFI_LAYOUT(offsetof(EFI_TABLE_HEADER, Reserved) == 20);

// Reads as text from the lowest byte up: 0x49 'I', 0x42 'B', 0x49 'I', 0x20 ' ', and so on to 0x54
// 'T', as a little-endian load of those characters gives.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// The fixed 32-bit underlying type keeps arguments and fields at the width firmware expects,
// whatever enum size the compiler would choose.
enum EFI_MEMORY_TYPE : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Boot services code and data belong to the firmware until ExitBootServices succeeds and are
  // free for reuse afterwards; the runtime services types below must be preserved after it.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
};

enum EFI_ALLOCATE_TYPE : uint32_t {
  // The type decides how AllocatePages reads *memory on entry: ignored here, the highest
  // acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. On success the
  // start of the allocation is stored there in each case.
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// UEFI counts pages of this size whatever page size the operating system uses. It must stay equal
// to 1 << EFI_PAGE_SHIFT. To turn bytes into pages, round up: 5000 bytes give (5000 + 4095) >> 12
// = 2.
constexpr uint32_t EFI_PAGE_SIZE = 4096;
constexpr uint32_t EFI_PAGE_SHIFT = 12;

// In a memory map the UC, WC, WT and WB bits state which cache modes the region can support, so
// several may be set at once; they do not tell the mode in use.
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// The region must stay mapped for runtime services and needs a virtual address when
// SetVirtualAddressMap is called.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// The firmware's stride between descriptors may be larger than this record;
// walk a map by its descriptor size, never by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
  // Holds an EFI_MEMORY_TYPE value, but as a plain integer, since firmware may report types
  // outside that enum.
  uint32_t Type;
  // Spells out the 4 bytes that the 8-byte alignment of PhysicalStart needs.
  uint32_t Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Pages, not bytes. The exclusive end is PhysicalStart + (NumberOfPages << EFI_PAGE_SHIFT), in
  // 64-bit arithmetic: 16 pages from 0x40000000 end at 0x40010000.
  efi_u64 NumberOfPages;
  efi_u64 Attribute;
};
EFI_LAYOUT(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
EFI_LAYOUT(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
EFI_LAYOUT(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
EFI_LAYOUT(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
EFI_LAYOUT(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
EFI_LAYOUT(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  // The GUID alone tells what this points to; no size is given here, so a reader relies on the
  // pointed-to table's own header.
  void *VendorTable;
};
EFI_LAYOUT32(sizeof(EFI_CONFIGURATION_TABLE) == 20);
EFI_LAYOUT32(offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0);
EFI_LAYOUT32(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// EFI_RT_PROPERTIES_TABLE: which runtime services remain after
// ExitBootServices.
struct EFI_RT_PROPERTIES_TABLE {
  uint16_t Version;
  uint16_t Length;
  uint32_t RuntimeServicesSupported;
};
EFI_LAYOUT(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
EFI_LAYOUT(offsetof(EFI_RT_PROPERTIES_TABLE, Version) == 0);
EFI_LAYOUT(offsetof(EFI_RT_PROPERTIES_TABLE, Length) == 2);
EFI_LAYOUT(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);

// Bit 7, although SetVirtualAddressMap is the fifth pointer in EFI_RUNTIME_SERVICES: the bits do
// not follow the slot order, so they can't be derived from offsets.
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;
// Bits 0 to 13, one for each of the 14 runtime services. UEFI has a missing properties table mean
// that all are supported.
constexpr uint32_t EFI_RT_SUPPORTED_ALL = 0x3fff;

// ---------------------------------------------------------------------------
// Boot services

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
  // LocateHandle ignores both protocol and search_key for this type; ByProtocol uses protocol and
  // ignores search_key.
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EFI_TIMER_DELAY : uint32_t {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// Required at CreateEvent for any event that is later passed to SetTimer.
constexpr uint32_t EVT_TIMER = 0x80000000;
// WaitForEvent may be called only at this level; at a higher one it returns EFI_UNSUPPORTED.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;

struct EFI_DEVICE_PATH_PROTOCOL;

// Receives as context the notify_context pointer given to CreateEvent, so what it points to must
// live as long as the event.
typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT event, void *context);

// The order and width of the slots are the binary interface: calls go to whatever address firmware
// stored at the offset. None of these services may be called once ExitBootServices has succeeded.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // To start using an untyped slot, replace its void * in place with the function pointer type;
  // both are 4 bytes on ARM, so the offsets below do not move.
  void *RaiseTPL;
  void *RestoreTPL;
  EFI_STATUS(EFIAPI *AllocatePages)
  (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // memory_map_size is in/out, in bytes. Allocating the buffer can itself add descriptors, so
  // leave room for a few more than the first call reported. map_key identifies this state of the
  // map and is what ExitBootServices wants.
  EFI_STATUS(EFIAPI *GetMemoryMap)
  (UINTN *memory_map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *map_key,
   UINTN *descriptor_size, uint32_t *descriptor_version);
  EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
  EFI_STATUS(EFIAPI *FreePool)(void *buffer);
  EFI_STATUS(EFIAPI *CreateEvent)
  (uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void *notify_context,
   EFI_EVENT *event);
  // trigger_time counts units of 100 ns, so one second is 10000000; Stall below takes microseconds
  // instead.
  EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
  // Blocks until one event is signalled and stores its position in the array through index.
  EFI_STATUS(EFIAPI *WaitForEvent)(UINTN number_of_events, EFI_EVENT *event, UINTN *index);
  void *SignalEvent;
  EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
  void *CheckEvent;
  void *InstallProtocolInterface;
  void *ReinstallProtocolInterface;
  void *UninstallProtocolInterface;
  EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  // Must stay: without it RegisterProtocolNotify would move from offset 96 to 92, and each later
  // call would reach the wrong service.
  void *Reserved;
  void *RegisterProtocolNotify;
  // buffer_size is in bytes, in and out, not a number of handles: 12 on ARM means 12 /
  // sizeof(EFI_HANDLE) = 3 handles.
  EFI_STATUS(EFIAPI *LocateHandle)
  (EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, void *search_key,
   UINTN *buffer_size, EFI_HANDLE *buffer);
  // Moves *device_path on to the part of the path that the found device does not cover, so pass a
  // copy of the pointer if the start is still needed.
  EFI_STATUS(EFIAPI *LocateDevicePath)
  (const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path, EFI_HANDLE *device);
  // Firmware stores the pointer, not a copy, so the table's memory must outlive its use by the
  // operating system. A null table removes the entry for that GUID.
  EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, void *table);
  void *LoadImage;
  void *StartImage;
  void *Exit;
  void *UnloadImage;
  // Fails with EFI_INVALID_PARAMETER if the map changed after map_key was obtained. Fetch the map
  // again and retry, with no allocation or other map-changing call in between.
  EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  void *GetNextMonotonicCount;
  EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
  void *SetWatchdogTimer;
  void *ConnectController;
  // A null driver_image disconnects all drivers managing the controller; a null child_handle
  // destroys all its children.
  EFI_STATUS(EFIAPI *DisconnectController)
  (EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child_handle);
  void *OpenProtocol;
  void *CloseProtocol;
  void *OpenProtocolInformation;
  void *ProtocolsPerHandle;
  void *LocateHandleBuffer;
  // Gives the first instance found in the system; use LocateHandle and HandleProtocol where
  // several devices may offer the protocol. registration may be null.
  EFI_STATUS(EFIAPI *LocateProtocol)
  (const EFI_GUID *protocol, void *registration, void **interface);
  void *InstallMultipleProtocolInterfaces;
  void *UninstallMultipleProtocolInterfaces;
  void *CalculateCrc32;
  void *CopyMem;
  void *SetMem;
  void *CreateEventEx;
};
// 24 bytes of header plus 44 slots of 4 bytes, the reserved one included.
EFI_LAYOUT32(sizeof(EFI_BOOT_SERVICES) == 200);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, Hdr) == 0);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 28);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 64);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 72);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 80);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 84);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, Reserved) == 92);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 96);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, LoadImage) == 112);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, StartImage) == 116);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, Exit) == 120);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 124);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 132);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 140);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, ConnectController) == 144);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 156);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 160);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 164);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 176);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 180);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CopyMem) == 188);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, SetMem) == 192);
EFI_LAYOUT32(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);

// ---------------------------------------------------------------------------
// Runtime services

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Must be combined with EFI_VARIABLE_BOOTSERVICE_ACCESS; UEFI does not accept runtime access
// alone.
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  void *GetTime;
  void *SetTime;
  void *GetWakeupTime;
  void *SetWakeupTime;
  // Callable only after ExitBootServices, and only once. The caller fills in VirtualStart of the
  // runtime regions first, and passes the descriptor size and version that GetMemoryMap returned.
  EFI_STATUS(EFIAPI *SetVirtualAddressMap)
  (UINTN memory_map_size, UINTN descriptor_size, uint32_t descriptor_version,
   EFI_MEMORY_DESCRIPTOR *virtual_map);
  void *ConvertPointer;
  // data_size is the buffer's capacity on entry and the variable's size on return, in bytes. No
  // terminator is added to the data, and attributes may be null.
  EFI_STATUS(EFIAPI *GetVariable)
  (const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, UINTN *data_size, void *data);
  void *GetNextVariableName;
  // A data_size of zero deletes the variable. An existing variable must be written with the
  // attributes it already has.
  EFI_STATUS(EFIAPI *SetVariable)
  (const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes, UINTN data_size,
   const void *data);
  void *GetNextHighMonotonicCount;
  void *ResetSystem;
  void *UpdateCapsule;
  void *QueryCapsuleCapabilities;
  void *QueryVariableInfo;
};
// 24 bytes of header plus 14 pointers of 4 bytes.
EFI_LAYOUT32(sizeof(EFI_RUNTIME_SERVICES) == 80);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, Hdr) == 0);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 28);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 32);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 36);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 44);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 52);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 60);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 68);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 72);
EFI_LAYOUT32(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);

// ---------------------------------------------------------------------------
// System table

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
// An incomplete type is enough here, as the system table holds only pointers to it; code that
// prints needs the full definition.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Always 4 bytes, so a 64-bit build pads after it to align the next handle; on ARM no padding is
  // needed.
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // This pointer and the console fields above are usable only until ExitBootServices;
  // RuntimeServices stays valid after it.
  EFI_BOOT_SERVICES *BootServices;
  // Number of array entries, not bytes. Read it together with ConfigurationTable again after
  // InstallConfigurationTable, which may change the count and move the array.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
// 24 bytes of header plus 12 members of 4 bytes each.
EFI_LAYOUT32(sizeof(EFI_SYSTEM_TABLE) == 72);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, Hdr) == 0);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 28);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 32);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 40);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 48);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, StdErr) == 52);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
EFI_LAYOUT32(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
