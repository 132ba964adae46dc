// The fake firmware's services. Each one records itself, lets the test's
// hook and injected failures act, then does what UEFI firmware does for
// that service, on the fake's state.
#include "efi_stub/tests/fake_firmware.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "efi_stub/core/log.h"
#include "efi_stub/core/table_guids.h"
#include "efi_stub/tests/fake_volume.h"

// Emulates a UEFI system table in ordinary process memory, so boot code can run against it and a
// test can inspect the result. The constructor fills the boot, runtime and console tables with the
// static functions here, which find their state through `current`, because most UEFI calls carry
// no context pointer. Every service opens with enter() and, unless a failure was injected there,
// goes on to its own work; most close with leave(), which stores the final status in the call
// record. Page, pool, handle, variable and table state is plain bookkeeping shared by the services
// and by the test-side helpers. The add_* helpers publish protocols on handles, which the lookup
// services then find. Time is simulated: only stalls and waits move the clock here.
fake_firmware *fake_firmware::current = nullptr;

bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }
// Gives GUIDs a byte order, not a numeric one. It exists so that a GUID can be part of an ordered
// key, as in the variable store's pair of name and vendor.
bool operator<(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) < 0; }

namespace {

constexpr uint64_t PAGE = EFI_PAGE_SIZE;
// Handles are made-up numbers, not pointers: the entry at index i has the value (i + 1) * 0x10, so
// zero stays free to mean no handle.
constexpr uintptr_t HANDLE_STEP = 0x10;
// The base value itself is the console's WaitForKey event; created events get values above it.
constexpr uintptr_t EVENT_BASE = 0xe000;

// Needs a live fake: `current` is null before the first one is constructed and after the current
// one is destroyed.
fake_firmware &fw() { return *fake_firmware::current; }

EFI_STATUS fake_locate_ramdisk_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                    EFI_HANDLE *device);

// --- boot services ---

EFI_STATUS EFIAPI fake_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                      UINTN npages, EFI_PHYSICAL_ADDRESS *memory)
{
  EFI_STATUS s;
  // The incoming address is recorded here, before a successful search overwrites *memory with the
  // page chosen.
  if (fw().enter(fake_service::AllocatePages, &s, type, memory_type, npages, memory ? *memory : 0))
    return s;
  if (!memory || (npages == 0 && !fw().grant_empty_allocations))
    return fw().leave(EFI_INVALID_PARAMETER);
  // A granted empty request is placed like one page but takes none.
  uint64_t placed = npages != 0 ? npages : 1;
  uint64_t bytes = placed * PAGE;
  // A fixed address may lie in the arena or in conventional memory described by add_memory(). In
  // the second case the grant is bookkeeping only, with no host memory set up behind it.
  if (type == AllocateAddress) {
    uint64_t start = *memory;
    if (start % PAGE)
      return fw().leave(EFI_NOT_FOUND);
    if (!fw().range_in_memory(start, placed) || !fw().range_free(start, placed))
      return fw().leave(EFI_NOT_FOUND);
    // Passes npages, not placed, so an empty grant records no run and leaves the map key alone.
    fw().take_pages(start, npages, memory_type);
    return fw().leave(EFI_SUCCESS);
  }
  if (type != AllocateAnyPages && type != AllocateMaxAddress)
    return fw().leave(EFI_INVALID_PARAMETER);
  // Top-down in the arena: the highest run whose last byte is at or below
  // the ceiling.
  uint64_t ceiling = type == AllocateMaxAddress ? (uint64_t)*memory : 0xffffffffull;
  uint64_t lo = fw().arena_base();
  uint64_t hi = lo + fw().arena_bytes();  // exclusive
  // Rounds the ceiling down to a page boundary that ends the last usable page. A ceiling of
  // 0x12fff gives hi = 0x13000, while 0x12345 gives 0x12000, because the page holding 0x12345 runs
  // past it.
  if (ceiling + 1 < hi)
    hi = (ceiling + 1) & ~(PAGE - 1);
  // Must come before the loop: hi - bytes would otherwise start below the arena or wrap around.
  if (hi < lo + bytes)
    return fw().leave(fw().no_room_status);
  // Slides the candidate down one page at a time. With lo = 0x10000, hi = 0x14000 and two pages,
  // it tries 0x12000, 0x11000 and 0x10000, then stops.
  for (uint64_t start = hi - bytes;; start -= PAGE) {
    if (fw().range_free(start, placed)) {
      fw().take_pages(start, npages, memory_type);
      *memory = start;
      return fw().leave(EFI_SUCCESS);
    }
    // Tested before the decrement, so start never drops below the arena's base.
    if (start < lo + PAGE)
      break;
  }
  return fw().leave(fw().no_room_status);
}

EFI_STATUS EFIAPI fake_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN npages)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::FreePages, &s, memory, npages))
    return s;
  if (memory % PAGE)
    return fw().leave(EFI_INVALID_PARAMETER);
  // Part of a run may be freed, but a range that touches two runs is refused even if they are
  // adjacent.
  if (!fw().release_pages(memory, npages))
    return fw().leave(EFI_NOT_FOUND);
  return fw().leave(EFI_SUCCESS);
}

// Reports memory_map as the test built it. Page and pool allocations change map_key but add no
// descriptors, so a test that wants them in the map must add them itself.
EFI_STATUS EFIAPI fake_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                      UINTN *desc_size, uint32_t *desc_version)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::GetMemoryMap, &s, size ? *size : 0, fake_phys(map)))
    return s;
  if (!size)
    return fw().leave(EFI_INVALID_PARAMETER);
  // The stride is descriptor_size, which may be larger than the structure but must not be smaller,
  // since a whole descriptor is copied into each slot. Three entries at a stride of 48 need 144
  // bytes.
  UINTN need = fw().memory_map.size() * fw().descriptor_size;
  // Stride and version are written before the size check, so a caller probing with a small buffer
  // learns them too. The key is given only on success.
  if (desc_size)
    *desc_size = fw().descriptor_size;
  if (desc_version)
    *desc_version = fw().descriptor_version;
  if (*size < need || !map) {
    *size = need;
    return fw().leave(EFI_BUFFER_TOO_SMALL);
  }
  uint8_t *out = (uint8_t *)map;
  for (const EFI_MEMORY_DESCRIPTOR &d : fw().memory_map) {
    memset(out, 0xa5, fw().descriptor_size);  // the stride's padding is not ours
    memcpy(out, &d, sizeof d);
    out += fw().descriptor_size;
  }
  *size = need;
  if (key)
    *key = fw().map_key;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::AllocatePool, &s, type, size))
    return s;
  if (!buffer)
    return fw().leave(EFI_INVALID_PARAMETER);
  // A zero-byte request still gets a unique block that can be freed, though its recorded size is
  // 0.
  void *p = malloc(size ? size : 1);
  if (!p)
    return fw().leave(EFI_OUT_OF_RESOURCES);
  memset(p, 0xcd, size);  // pool memory is not cleared
  // This record is what lets FreePool recognise the block, and lets the destructor release it if
  // the caller never does.
  fw().pool[p] = {type, (uint32_t)size};
  // Pool traffic makes an earlier map key stale, so a caller that allocates between GetMemoryMap
  // and ExitBootServices is refused.
  fw().map_key++;
  *buffer = p;
  // Stores the result address in the call record, so it can be matched with the first argument of
  // a later FreePool.
  fw().calls.back().arg[2] = fake_phys(p);
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_free_pool(void *buffer)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::FreePool, &s, fake_phys(buffer)))
    return s;
  // Only addresses in the pool record reach free(). Null, a foreign pointer or a second free of
  // the same block finds no entry and is reported as an invalid parameter.
  auto it = fw().pool.find(buffer);
  if (it == fw().pool.end())
    return fw().leave(EFI_INVALID_PARAMETER);
  fw().pool.erase(it);
  free(buffer);
  fw().map_key++;
  return fw().leave(EFI_SUCCESS);
}

// The notify function and its context are dropped, so no callback ever runs; events matter only to
// SetTimer, WaitForEvent and CloseEvent.
EFI_STATUS EFIAPI fake_create_event(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY, void *,
                                    EFI_EVENT *event)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::CreateEvent, &s, type, tpl))
    return s;
  if (!event)
    return fw().leave(EFI_INVALID_PARAMETER);
  *event = (EFI_EVENT)(EVENT_BASE + fw().count(fake_service::CreateEvent));
  // The value comes from the number of recorded CreateEvent calls. enter() has already logged this
  // one, so the first event is 0xe001 and cannot equal WaitForKey. Failed calls count too, which
  // leaves gaps but no repeats while the call log is kept.
  fw().events.insert(*event);
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::SetTimer, &s, fake_phys(event), type, trigger))
    return s;
  if (!fw().events.count(event))
    return fw().leave(EFI_INVALID_PARAMETER);
  // A due time is absolute, in 100 ns units: at clock 500, a trigger of 1000 is stored as 1500.
  // Setting a timer again replaces its old due time.
  if (type == TimerCancel)
    fw().timers.erase(event);
  else
    fw().timers[event] = fw().clock_100ns + trigger;
  return fw().leave(EFI_SUCCESS);
}

// The moment from which `event` is signalled, or UINT64_MAX for never.
uint64_t signalled_at(EFI_EVENT event)
{
  fake_firmware &f = fw();
  // Taking the later of the clock and the due time keeps time from running backwards: at clock
  // 900, a timer due at 700 counts as signalled at 900.
  if (event == f.con_in.WaitForKey)
    return f.keys.empty() ? UINT64_MAX : std::max(f.clock_100ns, f.key_ready_at);
  auto t = f.timers.find(event);
  return t == f.timers.end() ? UINT64_MAX : std::max(f.clock_100ns, t->second);
}

// Never blocks. It finds the earliest moment at which one of the events is signalled and moves the
// clock straight there.
EFI_STATUS EFIAPI fake_wait_for_event(UINTN n, EFI_EVENT *events, UINTN *index)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::WaitForEvent, &s, n, n ? fake_phys(events[0]) : 0,
                 n > 1 ? fake_phys(events[1]) : 0))
    return s;
  // A test's own handler replaces the whole simulation, including the argument checks and the
  // clock.
  if (fw().wait_for_event)
    return fw().leave(fw().wait_for_event(n, events, index));
  if (n == 0 || !events || !index)
    return fw().leave(EFI_INVALID_PARAMETER);
  uint64_t when = UINT64_MAX;
  for (UINTN i = 0; i < n; i++)
    when = std::min(when, signalled_at(events[i]));
  // With no key queued and no timer set, real firmware would wait for ever; returning an error
  // keeps the test from hanging.
  if (when == UINT64_MAX)
    return fw().leave(EFI_UNSUPPORTED);
  fw().clock_100ns = when;
  // The clock is already at `when`, so every event due by now compares equal and the lowest index
  // wins. With a timer due at 300 and a key ready at 400, `when` is 300 and only the timer
  // matches. A key event stays signalled until ReadKeyStroke empties the queue.
  for (UINTN i = 0; i < n; i++)
    if (signalled_at(events[i]) == when) {
      *index = i;
      fw().timers.erase(events[i]);  // a relative timer fires once; the wait resets it
      break;
    }
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_close_event(EFI_EVENT event)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::CloseEvent, &s, fake_phys(event)))
    return s;
  if (!fw().events.erase(event))
    return fw().leave(EFI_INVALID_PARAMETER);
  // Drops the timer along with its event, so a closed event can no longer end a wait.
  fw().timers.erase(event);
  return fw().leave(EFI_SUCCESS);
}

// --- graphics output protocol ---

fake_graphics_output *graphics_output_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self)
{
  // Matches by address. Each output is held through its own pointer, so adding more outputs does
  // not move the protocol a caller already holds.
  for (auto &g : fw().graphics_outputs)
    if (&g->proto == self)
      return g.get();
  return nullptr;
}

EFI_STATUS EFIAPI fake_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t n,
                                  UINTN *size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::QueryMode, &s, n, fake_phys(self)))
    return s;
  fake_graphics_output *g = graphics_output_of(self);
  // MaxMode is a separate field from the modes list, so both limits are checked before modes[n] is
  // read.
  if (!g || !size_of_info || !info || n >= g->mode.MaxMode || n >= g->modes.size())
    return fw().leave(EFI_INVALID_PARAMETER);
  // Makes chosen modes unreadable while the rest still answer, unlike an injected failure, which
  // is picked by call number.
  if (g->query_fails.count(n))
    return fw().leave(EFI_DEVICE_ERROR);
  // A pool block the caller gives back with FreePool, as firmware does.
  auto *copy = (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)fw().pool_block(sizeof **info);
  *copy = g->modes[n].info;
  *size_of_info = sizeof **info;
  *info = copy;
  fw().calls.back().arg[2] = fake_phys(copy);
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t n)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::SetMode, &s, n, fake_phys(self)))
    return s;
  fake_graphics_output *g = graphics_output_of(self);
  if (!g)
    return fw().leave(EFI_INVALID_PARAMETER);
  if (n >= g->mode.MaxMode || n >= g->modes.size())
    return fw().leave(EFI_UNSUPPORTED);
  g->switch_to(n);
  return fw().leave(EFI_SUCCESS);
}

// Turns a handle value back into its protocol list. 0x30 gives index 2; zero, 0x35 or a value past
// the last handle gives null, so callers must check.
std::vector<std::pair<EFI_GUID, void *>> *handle_entry(EFI_HANDLE h)
{
  uintptr_t v = (uintptr_t)h;
  if (v == 0 || v % HANDLE_STEP)
    return nullptr;
  size_t i = v / HANDLE_STEP - 1;
  if (i >= fw().handles.size())
    return nullptr;
  return &fw().handles[i];
}

EFI_STATUS EFIAPI fake_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::HandleProtocol, &s, fake_phys(handle), 0, 0, 0, guid))
    return s;
  auto *entry = handle_entry(handle);
  if (!entry || !guid || !iface)
    return fw().leave(EFI_INVALID_PARAMETER);
  // The first match wins. A protocol installed as a bare tag also succeeds, with a null interface,
  // so success does not imply a usable pointer.
  for (auto &p : *entry)
    if (p.first == *guid) {
      *iface = p.second;
      return fw().leave(EFI_SUCCESS);
    }
  return fw().leave(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI fake_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *,
                                     UINTN *size, EFI_HANDLE *buffer)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::LocateHandle, &s, type, size ? *size : 0, fake_phys(buffer), 0,
                 guid))
    return s;
  // The GUID is required only for ByProtocol, the one search type that reads it.
  if (!size || (type == ByProtocol && !guid))
    return fw().leave(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found;
  for (size_t i = 0; i < fw().handles.size(); i++) {
    // AllHandles accepts every handle, even one without protocols. A search type other than
    // AllHandles and ByProtocol matches nothing and ends as not found.
    bool match = type == AllHandles;
    for (auto &p : fw().handles[i])
      if (type == ByProtocol && p.first == *guid)
        match = true;
    if (match)
      found.push_back((EFI_HANDLE)((i + 1) * HANDLE_STEP));
  }
  if (found.empty())
    return fw().leave(EFI_NOT_FOUND);
  // Sizes are in bytes, not handles: two matches need 16 bytes where pointers are 8 bytes wide.
  // Results come in creation order.
  UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (*size < need || !buffer) {
    *size = need;
    return fw().leave(EFI_BUFFER_TOO_SMALL);
  }
  memcpy(buffer, found.data(), need);
  *size = need;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                          EFI_HANDLE *device)
{
  EFI_STATUS s;
  // Logs the path as the caller passed it; the lookup below may advance *path.
  if (fw().enter(fake_service::LocateDevicePath, &s, fake_phys(path ? *path : nullptr), 0, 0, 0,
                 guid))
    return s;
  // Without a hook from the test, only the ramdisk's vendor path can be found.
  if (!fw().locate_device_path)
    return fw().leave(fake_locate_ramdisk_path(guid, path, device));
  return fw().leave(fw().locate_device_path(guid, path, device));
}

EFI_STATUS EFIAPI fake_install_configuration_table(const EFI_GUID *guid, void *table)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::InstallConfigurationTable, &s, fake_phys(table), 0, 0, 0, guid))
    return s;
  if (!guid)
    return fw().leave(EFI_INVALID_PARAMETER);
  // One call covers three cases: replace a known GUID's table, delete it when the table is null,
  // or append a new entry. Deleting an unknown GUID is reported as not found.
  auto &t = fw().tables;
  for (size_t i = 0; i < t.size(); i++)
    if (t[i].VendorGuid == *guid) {
      if (table)
        t[i].VendorTable = table;
      else
        t.erase(t.begin() + i);
      // The system table holds its own count and pointer to this list, so both must be refreshed
      // after an entry is added or removed.
      fw().sync_tables();
      return fw().leave(EFI_SUCCESS);
    }
  if (!table)
    return fw().leave(EFI_NOT_FOUND);
  t.push_back({*guid, table});
  fw().sync_tables();
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_exit_boot_services(EFI_HANDLE image, UINTN key)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::ExitBootServices, &s, fake_phys(image), key))
    return s;
  // Keeps the key of every attempt that gets this far, including rejected ones, so a test can see
  // whether a retry used a fresh key.
  fw().exit_keys.push_back(key);
  // Plays a memory map that changes just as the caller exits. Each round adds a descriptor and
  // moves the key, so the caller must fetch the map again; with a count of 2, the third attempt
  // can succeed.
  if (fw().exit_map_changes > 0) {
    fw().exit_map_changes--;
    // The address falls as the map grows, so repeated rounds do not reuse one. With 5 entries it
    // is 0x7efb0000, with 6 it is 0x7efa0000.
    fw().add_memory(EfiBootServicesData, 0x7f000000 - 0x10000 * fw().memory_map.size(), 1);
    fw().map_key++;
    return fw().leave(EFI_INVALID_PARAMETER);
  }
  if (key != fw().map_key)
    return fw().leave(EFI_INVALID_PARAMETER);
  // From here on enter() also logs each service used into calls_after_exit.
  fw().boot_services_exited = true;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_stall(UINTN us)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::Stall, &s, us))
    return s;
  fw().stalled_us += us;
  // One microsecond is ten clock units, so a stall of 50 moves the clock by 500 and can make
  // timers or keys due.
  fw().clock_100ns += (uint64_t)us * 10;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver,
                                             EFI_HANDLE child)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::DisconnectController, &s, fake_phys(controller), fake_phys(driver),
                 fake_phys(child)))
    return s;
  // Has no effect on the handles; a test checks the recorded arguments.
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_locate_protocol(const EFI_GUID *guid, void *registration, void **iface)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::LocateProtocol, &s, fake_phys(registration), 0, 0, 0, guid))
    return s;
  if (!guid || !iface)
    return fw().leave(EFI_INVALID_PARAMETER);
  // Searches handles in creation order, so with several providers the earliest one answers.
  for (auto &h : fw().handles)
    for (auto &p : h)
      if (p.first == *guid) {
        *iface = p.second;
        return fw().leave(EFI_SUCCESS);
      }
  *iface = nullptr;
  return fw().leave(EFI_NOT_FOUND);
}

// --- runtime services ---

EFI_STATUS EFIAPI fake_set_virtual_address_map(UINTN size, UINTN desc_size, uint32_t version,
                                               EFI_MEMORY_DESCRIPTOR *map)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::SetVirtualAddressMap, &s, size, desc_size, version, fake_phys(map)))
    return s;
  // Copies the raw bytes at once, so the test can examine the map as it was at the call even if
  // the caller reuses the buffer. `map` must point to `size` readable bytes.
  fw().virtual_map.assign((uint8_t *)map, (uint8_t *)map + size);
  fw().set_virtual_address_map_descriptor_size = (uint32_t)desc_size;
  fw().set_virtual_address_map_version = version;
  // The arguments are kept even when the test has chosen an error status.
  return fw().leave(fw().set_virtual_address_map_status);
}

// Reads up to the terminating zero; null becomes an empty string.
std::u16string name_of(const CHAR16 *name) { return name ? std::u16string(name) : u""; }

EFI_STATUS EFIAPI fake_get_variable(const CHAR16 *name, const EFI_GUID *vendor,
                                    uint32_t *attributes, UINTN *size, void *data)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::GetVariable, &s, size ? *size : 0, fake_phys(attributes),
                 fake_phys(data), 0, vendor))
    return s;
  if (!name || !vendor || !size)
    return fw().leave(EFI_INVALID_PARAMETER);
  auto it = fw().variables.find({name_of(name), *vendor});
  if (it == fw().variables.end())
    return fw().leave(EFI_NOT_FOUND);
  UINTN len = it->second.data.size();
  // Supports the usual two-step read: a first call with size 0 and no buffer learns the length, a
  // second fetches the data. An empty stored value succeeds at once, even with a null buffer.
  // Attributes are written only on success.
  if (*size < len || (!data && len)) {
    *size = len;
    return fw().leave(EFI_BUFFER_TOO_SMALL);
  }
  if (len)
    memcpy(data, it->second.data.data(), len);
  *size = len;
  if (attributes)
    *attributes = it->second.attributes;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_set_variable(const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes,
                                    UINTN size, const void *data)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::SetVariable, &s, attributes, size, 0, 0, vendor))
    return s;
  if (!name || !vendor)
    return fw().leave(EFI_INVALID_PARAMETER);
  auto key = std::make_pair(name_of(name), *vendor);
  // Zero size means delete, whatever the attributes say, and deleting a missing variable is an
  // error.
  if (size == 0) {
    if (!fw().variables.erase(key))
      return fw().leave(EFI_NOT_FOUND);
    return fw().leave(EFI_SUCCESS);
  }
  // Replaces both value and attributes; nothing is merged with or appended to the old entry.
  fw().variables[key] = {attributes,
                         std::vector<uint8_t>((const uint8_t *)data, (const uint8_t *)data + size)};
  return fw().leave(EFI_SUCCESS);
}

// --- console ---

EFI_STATUS EFIAPI fake_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
  EFI_STATUS s;
  // Built before enter() because its length, in UTF-16 units, is the logged argument.
  std::u16string piece = name_of(text);
  if (fw().enter(fake_service::OutputString, &s, piece.size()))
    return s;
  // The pieces keep the boundaries between calls, while `console` holds the joined text. An
  // injected failure returns earlier and adds to neither.
  fw().console_pieces.push_back(piece);
  fw().console += piece;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::ReadKeyStroke, &s))
    return s;
  // The same readiness test as in signalled_at(), so after a wait ends on WaitForKey, this read
  // finds a key. One ready time covers the whole queue.
  if (fw().keys.empty() || fw().clock_100ns < fw().key_ready_at)
    return fw().leave(EFI_NOT_READY);
  *key = fw().keys.front();
  fw().keys.erase(fw().keys.begin());
  return fw().leave(EFI_SUCCESS);
}

}  // namespace

fake_firmware::fake_firmware(uint32_t arena_bytes)
{
  // Rounds up to whole pages, which aligned_alloc also expects of its size: 5000 bytes become
  // 8192.
  arena_bytes_ = (arena_bytes + (uint32_t)PAGE - 1) & ~((uint32_t)PAGE - 1);
  arena_ = aligned_alloc(PAGE, arena_bytes_);
  // A non-zero fill exposes code that assumes fresh pages are cleared.
  memset(arena_, 0xee, arena_bytes_);
  arena_base_ = fake_phys(arena_);

  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // The major version sits in the upper 16 bits and the minor in the lower, giving 0x00020046.
  st.Hdr.Revision = (2u << 16) | 70;
  st.Hdr.HeaderSize = sizeof st;
  st.FirmwareVendor = (CHAR16 *)u"Kestu fake firmware";
  st.BootServices = &bs;
  st.RuntimeServices = &rt;
  st.ConOut = &con_out;
  // Error output shares the console object, so its text lands in the same captured string.
  st.StdErr = &con_out;
  st.ConIn = &con_in;

  bs.Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  bs.Hdr.HeaderSize = sizeof bs;
  bs.AllocatePages = fake_allocate_pages;
  bs.FreePages = fake_free_pages;
  bs.GetMemoryMap = fake_get_memory_map;
  bs.AllocatePool = fake_allocate_pool;
  bs.FreePool = fake_free_pool;
  bs.CreateEvent = fake_create_event;
  bs.SetTimer = fake_set_timer;
  bs.WaitForEvent = fake_wait_for_event;
  bs.CloseEvent = fake_close_event;
  bs.HandleProtocol = fake_handle_protocol;
  bs.LocateHandle = fake_locate_handle;
  bs.LocateDevicePath = fake_locate_device_path;
  bs.InstallConfigurationTable = fake_install_configuration_table;
  bs.ExitBootServices = fake_exit_boot_services;
  bs.Stall = fake_stall;
  bs.DisconnectController = fake_disconnect_controller;
  bs.LocateProtocol = fake_locate_protocol;

  rt.Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  rt.Hdr.HeaderSize = sizeof rt;
  rt.SetVirtualAddressMap = fake_set_virtual_address_map;
  rt.GetVariable = fake_get_variable;
  rt.SetVariable = fake_set_variable;

  con_out.OutputString = fake_output_string;
  con_in.ReadKeyStroke = fake_read_key_stroke;
  // This value is never entered in `events`, so SetTimer and CloseEvent reject it, while
  // signalled_at() handles it separately.
  con_in.WaitForKey = (EFI_EVENT)EVENT_BASE;

  // The newest fake becomes current at once, but the global system_table changes only in
  // install().
  current = this;
}

fake_firmware::~fake_firmware()
{
  // Releases pool blocks that were never given back. FreePool erases its entries, so none is freed
  // twice.
  for (auto &b : pool)
    free(b.first);
  free(arena_);
  // Both globals are cleared only if they still refer to this fake, so destroying an older one
  // does not disable a newer one.
  if (system_table == &st)
    system_table = nullptr;
  if (current == this)
    current = nullptr;
}

// Can be called again to switch back after another fake was constructed or installed.
void fake_firmware::install()
{
  current = this;
  system_table = &st;
}

// Returns true when an injected failure applies. The service must then return *status at once,
// without doing its work or calling leave().
bool fake_firmware::enter(fake_service s, EFI_STATUS *status, uint64_t a0, uint64_t a1, uint64_t a2,
                          uint64_t a3, const EFI_GUID *guid)
{
  if (boot_services_exited)
    calls_after_exit.push_back(s);
  // Counts per service, starting at 1, and includes calls that are made to fail.
  uint32_t nth = ++seen[(int)s];
  fake_call c{s, EFI_SUCCESS, {a0, a1, a2, a3}, {}};
  if (guid)
    c.guid = *guid;
  // Logged before the hook runs, so the hook can see the current call in the log.
  calls.push_back(c);
  // Runs before the failure list is read, so a hook may call fail_on() and hit this very call.
  if (before_call)
    before_call(s, nth);
  // The first matching rule wins. An nth of 0 matches every call of the service, while 2 matches
  // only the second.
  for (const failure &f : failures)
    if (f.service == s && (f.nth == 0 || f.nth == nth)) {
      *status = f.status;
      calls.back().status = f.status;
      return true;
    }
  return false;
}

// Writes to the newest record, so a service must not trigger another recorded call between its
// enter() and its leave().
EFI_STATUS fake_firmware::leave(EFI_STATUS status)
{
  calls.back().status = status;
  return status;
}

uint32_t fake_firmware::count(fake_service s) const
{
  uint32_t n = 0;
  for (const fake_call &c : calls)
    n += c.service == s;
  return n;
}

// Returns copies, which stay valid while further calls extend the log.
std::vector<fake_call> fake_firmware::calls_of(fake_service s) const
{
  std::vector<fake_call> out;
  for (const fake_call &c : calls)
    if (c.service == s)
      out.push_back(c);
  return out;
}

// Rules add up and are not used up: an nth of 0 keeps failing, and an earlier rule takes
// precedence over a later one for the same call.
void fake_firmware::fail_on(fake_service s, uint32_t nth, EFI_STATUS status)
{
  failures.push_back({s, nth, status});
}

// Appends without sorting, checking for overlap or moving map_key. To imitate a map change during
// a run, bump the key as well, as fake_exit_boot_services() does.
void fake_firmware::add_memory(uint32_t type, uint64_t start, uint64_t npages, uint64_t attr)
{
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = npages;
  d.Attribute = attr;
  memory_map.push_back(d);
}

uint64_t fake_firmware::allocated_pages() const
{
  uint64_t n = 0;
  for (auto &r : pages)
    n += r.second.pages;
  return n;
}

// Compares half-open ranges, so neighbours do not clash: with a run at 0x1000 to 0x3000, a request
// starting at 0x3000 is free.
bool fake_firmware::range_free(uint64_t start, uint64_t npages) const
{
  uint64_t end = start + npages * PAGE;
  for (auto &r : pages) {
    uint64_t rs = r.first, re = r.first + r.second.pages * PAGE;
    if (rs < end && start < re)
      return false;
  }
  return true;
}

// The range must fit wholly in the arena or in one conventional descriptor; spanning two adjacent
// descriptors is refused.
bool fake_firmware::range_in_memory(uint64_t start, uint64_t npages) const
{
  uint64_t end = start + npages * PAGE;
  if (start >= arena_base_ && end <= (uint64_t)arena_base_ + arena_bytes_)
    return true;
  for (const EFI_MEMORY_DESCRIPTOR &d : memory_map) {
    if (d.Type != EfiConventionalMemory)
      continue;
    uint64_t ds = d.PhysicalStart, de = ds + d.NumberOfPages * PAGE;
    if (start >= ds && end <= de)
      return true;
  }
  return false;
}

// Does no checking. The caller must have confirmed range_free(), or an existing run with the same
// start would be overwritten.
void fake_firmware::take_pages(uint64_t start, uint64_t npages, EFI_MEMORY_TYPE type)
{
  if (npages == 0)
    return;  // an empty grant owns nothing
  pages[start] = {npages, type};
  map_key++;
}

bool fake_firmware::release_pages(uint64_t start, uint64_t npages)
{
  uint64_t end = start + npages * PAGE;
  // The whole range must lie inside one allocated run.
  auto it = pages.upper_bound(start);
  // upper_bound() gives the first run that starts after `start`, so the only run that can hold the
  // range is the one before it. If there is none before, nothing there is allocated.
  if (it == pages.begin())
    return false;
  --it;
  uint64_t rs = it->first, re = rs + it->second.pages * PAGE;
  if (start < rs || end > re || npages == 0)
    return false;
  // Copied out first, because erasing the entry invalidates the iterator and the leftover pieces
  // need the type.
  EFI_MEMORY_TYPE type = it->second.type;
  pages.erase(it);
  // Puts back what remains on either side. Freeing 2 pages at 0x12000 from an 8-page run at
  // 0x10000 leaves 2 pages at 0x10000 and 4 at 0x14000.
  if (rs < start)
    pages[rs] = {(start - rs) / PAGE, type};
  if (end < re)
    pages[end] = {(re - end) / PAGE, type};
  map_key++;
  return true;
}

void fake_firmware::sync_tables()
{
  // Growing the list can move its storage, so an old ConfigurationTable pointer may dangle until
  // this has run.
  st.NumberOfTableEntries = tables.size();
  st.ConfigurationTable = tables.empty() ? nullptr : tables.data();
}

// Serves the fake's own allocations: the block is zeroed, no AllocatePool call is logged and
// map_key stays put. It joins the pool record, so the caller can return it with FreePool.
void *fake_firmware::pool_block(uint32_t size, EFI_MEMORY_TYPE type)
{
  void *p = calloc(1, size ? size : 1);
  pool[p] = {type, size};
  return p;
}

void *fake_firmware::table(const EFI_GUID &guid) const
{
  for (const EFI_CONFIGURATION_TABLE &t : tables)
    if (t.VendorGuid == guid)
      return t.VendorTable;
  return nullptr;
}

void fake_firmware::set_table(const EFI_GUID &guid, void *t)
{
  for (EFI_CONFIGURATION_TABLE &e : tables)
    if (e.VendorGuid == guid) {
      // Changed in place: count and storage stay the same, so no sync is needed.
      e.VendorTable = t;
      return;
    }
  tables.push_back({guid, t});
  sync_tables();
}

EFI_HANDLE fake_firmware::add_handle()
{
  handles.emplace_back();
  // Computed after the append, so the first handle is 0x10.
  return (EFI_HANDLE)(handles.size() * HANDLE_STEP);
}

// An unknown handle is silently ignored. Adding the same GUID twice keeps both entries, but
// lookups return the first.
void fake_firmware::add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface)
{
  auto *entry = handle_entry(handle);
  if (entry)
    entry->push_back({guid, iface});
}

// Stores a variable without logging a call. Unlike the SetVariable service, it can store an empty
// value, because empty data does not mean delete.
void fake_firmware::set_variable(const std::u16string &name, const EFI_GUID &vendor,
                                 uint32_t attributes, std::vector<uint8_t> data)
{
  variables[{name, vendor}] = {attributes, std::move(data)};
}

bool fake_firmware::has_variable(const std::u16string &name, const EFI_GUID &vendor) const
{
  return variables.count({name, vendor}) != 0;
}

// Converts the captured UTF-16 to UTF-8, so tests can compare it with ordinary strings.
std::string fake_firmware::console_text() const
{
  std::string out;
  for (size_t i = 0; i < console.size(); i++) {
    uint32_t c = console[i];
    // A surrogate pair needs a high half followed by a low half. An unpaired half fails this test
    // and is encoded as a three-byte sequence rather than dropped.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < console.size() && console[i + 1] >= 0xdc00 &&
        console[i + 1] < 0xe000) {
      // Each half carries ten bits: 0xd83d and 0xde00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
      c = 0x10000 + ((c - 0xd800) << 10) + (console[i + 1] - 0xdc00);
      i++;
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      // Two bytes hold 11 bits: 0xe9 becomes 0xc3 0xa9.
      out += (char)(0xc0 | (c >> 6));
      out += (char)(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      // Three bytes hold 16 bits: 0x20ac becomes 0xe2 0x82 0xac.
      out += (char)(0xe0 | (c >> 12));
      out += (char)(0x80 | ((c >> 6) & 0x3f));
      out += (char)(0x80 | (c & 0x3f));
    } else {
      // Four bytes are needed only for joined pairs: 0x1f600 becomes 0xf0 0x9f 0x98 0x80.
      out += (char)(0xf0 | (c >> 18));
      out += (char)(0x80 | ((c >> 12) & 0x3f));
      out += (char)(0x80 | ((c >> 6) & 0x3f));
      out += (char)(0x80 | (c & 0x3f));
    }
  }
  return out;
}

void fake_firmware::clear_console()
{
  // Clears both forms of the output together so they keep agreeing; the call log is untouched.
  console.clear();
  console_pieces.clear();
}

// --- entropy seed, TPM event log and PCI I/O protocols ---

namespace {

EFI_STATUS EFIAPI fake_get_rng(EFI_RNG_PROTOCOL *, const EFI_GUID *algorithm, UINTN length,
                               uint8_t *value)
{
  EFI_STATUS s;
  // Reduces the algorithm to a number for the log: 0 for the default, 1 for raw, 2 for one this
  // fake always refuses.
  uint64_t which = !algorithm ? 0 : *algorithm == EFI_RNG_ALGORITHM_RAW ? 1 : 2;
  if (fw().enter(fake_service::GetRNG, &s, which, length, fake_phys(value)))
    return s;
  if (!value)
    return fw().leave(EFI_INVALID_PARAMETER);
  if (which == 1 && !fw().rng_raw_supported)
    return fw().leave(EFI_UNSUPPORTED);
  if (which == 2)
    return fw().leave(EFI_UNSUPPORTED);
  // Yields a predictable sequence that continues across calls: from 5, three bytes are 5, 6, 7 and
  // the next call starts at 8.
  for (UINTN i = 0; i < length; i++)
    value[i] = fw().rng_next++;
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS answer_event_log(const fake_firmware::event_log_answer *answers, const EFI_GUID &guid,
                            EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                            EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
  EFI_STATUS s;
  // Both measurement protocols share this service number; the recorded GUID tells them apart.
  if (fw().enter(fake_service::GetEventLog, &s, format, 0, 0, 0, &guid))
    return s;
  // The format is used directly as an index into `answers`, so this check must come first and the
  // array needs an element at index 2.
  if (format != 1 && format != 2)
    return fw().leave(EFI_INVALID_PARAMETER);
  const fake_firmware::event_log_answer &a = answers[format];
  // On a failure status the caller's outputs are left untouched.
  if (a.status == EFI_SUCCESS) {
    *location = a.location;
    *last = a.last;
    *truncated = 0;
  }
  return fw().leave(a.status);
}

EFI_STATUS EFIAPI fake_tcg2_get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                          EFI_PHYSICAL_ADDRESS *location,
                                          EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
  return answer_event_log(fw().tcg2_log, EFI_TCG2_PROTOCOL_GUID, format, location, last, truncated);
}

EFI_STATUS EFIAPI fake_cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *,
                                        EFI_TCG2_EVENT_LOG_FORMAT format,
                                        EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last,
                                        BOOLEAN *truncated)
{
  return answer_event_log(fw().cc_log, EFI_CC_MEASUREMENT_PROTOCOL_GUID, format, location, last,
                          truncated);
}

fake_firmware::pci_function &function_of(EFI_PCI_IO_PROTOCOL *io)
{
  // Relies on `io` being the first member of pci_function, so that both share one address. Moving
  // it would break every PCI service here.
  return *(fake_firmware::pci_function *)io;
}

EFI_STATUS EFIAPI fake_pci_get_location(EFI_PCI_IO_PROTOCOL *io, UINTN *segment, UINTN *bus,
                                        UINTN *device, UINTN *function)
{
  EFI_STATUS s;
  fake_firmware::pci_function &f = function_of(io);
  // Logs the function's handle rather than the protocol pointer, so a test can tell which device
  // was addressed.
  if (fw().enter(fake_service::PciGetLocation, &s, fake_phys(f.handle)))
    return s;
  if (!segment || !bus || !device || !function)
    return fw().leave(EFI_INVALID_PARAMETER);
  *segment = f.segment;
  *bus = f.bus;
  *device = f.device;
  *function = f.function;
  return fw().leave(EFI_SUCCESS);
}

// Configuration access of `count` items of 1 << width bytes inside the
// function's 256 bytes.
EFI_STATUS pci_config_access(fake_service service, EFI_PCI_IO_PROTOCOL *io,
                             EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset, UINTN count,
                             void *buffer)
{
  EFI_STATUS s;
  fake_firmware::pci_function &f = function_of(io);
  if (fw().enter(service, &s, fake_phys(f.handle), width, offset, count))
    return s;
  // Only the four plain widths pass. The FIFO and fill variants have higher values and would break
  // the shift below.
  if (width > EfiPciIoWidthUint64 || !buffer)
    return fw().leave(EFI_INVALID_PARAMETER);
  // Width is a power of two: 4 items at width 2 are 16 bytes. At offset 0xf0 they end exactly at
  // 256 and fit; at 0xf8 they would reach 264 and are refused.
  uint64_t bytes = (uint64_t)count << width;
  if (offset + bytes > sizeof f.config)
    return fw().leave(EFI_UNSUPPORTED);
  // Plain byte copies: a write changes exactly the bytes given, with no read-only or
  // write-to-clear registers.
  if (service == fake_service::PciRead)
    memcpy(buffer, f.config + offset, bytes);
  else
    memcpy(f.config + offset, buffer, bytes);
  return fw().leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI fake_pci_read(EFI_PCI_IO_PROTOCOL *io, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                uint32_t offset, UINTN count, void *buffer)
{
  return pci_config_access(fake_service::PciRead, io, width, offset, count, buffer);
}

EFI_STATUS EFIAPI fake_pci_write(EFI_PCI_IO_PROTOCOL *io, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                 uint32_t offset, UINTN count, void *buffer)
{
  return pci_config_access(fake_service::PciWrite, io, width, offset, count, buffer);
}

}  // namespace

EFI_HANDLE fake_firmware::add_rng()
{
  // The protocol object is a member of the fake, so calling this twice publishes the same object
  // on two handles.
  rng.GetRNG = fake_get_rng;
  EFI_HANDLE h = add_handle();
  add_protocol(h, EFI_RNG_PROTOCOL_GUID, &rng);
  return h;
}

namespace {
// Declared early because add_tcg2() needs its address before the definition further down.
EFI_STATUS EFIAPI fake_tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *, uint64_t flags,
                                                  uint64_t address, uint64_t length,
                                                  EFI_TCG2_EVENT *event);
}  // namespace

EFI_HANDLE fake_firmware::add_tcg2()
{
  tcg2.GetEventLog = fake_tcg2_get_event_log;
  tcg2.HashLogExtendEvent = fake_tcg2_hash_log_extend_event;
  EFI_HANDLE h = add_handle();
  add_protocol(h, EFI_TCG2_PROTOCOL_GUID, &tcg2);
  return h;
}

EFI_HANDLE fake_firmware::add_cc()
{
  cc.GetEventLog = fake_cc_get_event_log;
  EFI_HANDLE h = add_handle();
  add_protocol(h, EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc);
  return h;
}

uint16_t fake_firmware::pci_function::config16(uint32_t offset) const
{
  // PCI configuration space is little-endian: bytes 06 00 at the offset give 0x0006. The caller
  // must keep offset + 1 inside the array.
  return (uint16_t)(config[offset] | config[offset + 1] << 8);
}

fake_firmware::pci_function &fake_firmware::add_pci_function(uint32_t bus, uint32_t device,
                                                             uint16_t class_word, uint16_t command)
{
  // Allocated separately so its address stays fixed as more functions are added; the published
  // protocol pointer and the returned reference both depend on that.
  pci.push_back(std::make_unique<pci_function>());
  pci_function &f = *pci.back();
  f.io.GetLocation = fake_pci_get_location;
  f.io.Pci.Read = fake_pci_read;
  f.io.Pci.Write = fake_pci_write;
  f.bus = bus;
  f.device = device;
  // The command register is at 0x04, low byte first.
  f.config[0x04] = (uint8_t)command;
  f.config[0x05] = (uint8_t)(command >> 8);
  // Subclass at 0x0a and base class at 0x0b: a class_word of 0x0300 stores 0x00 and 0x03.
  f.config[0x0a] = (uint8_t)class_word;
  f.config[0x0b] = (uint8_t)(class_word >> 8);
  f.handle = add_handle();
  add_protocol(f.handle, EFI_PCI_IO_PROTOCOL_GUID, &f.io);
  return f;
}

// --- graphics outputs ---

void fake_graphics_output::switch_to(uint32_t n)
{
  // Does no range check of its own; both callers compare n with the list first.
  const fake_graphics_mode &m = modes[n];
  // mode.Info points to this copy, so the pointer stays the same across mode switches while its
  // contents change.
  current_info = m.info;
  mode.Mode = n;
  mode.Info = &current_info;
  mode.SizeOfInfo = sizeof current_info;
  mode.FrameBufferBase = m.frame_buffer;
  // Four bytes per pixel over the full scan line, including any padding beyond the visible width:
  // 1024 by 768 gives 3145728.
  mode.FrameBufferSize = m.info.PixelsPerScanLine * m.info.VerticalResolution * 4;
}

fake_graphics_output &fake_firmware::add_graphics_output(std::vector<fake_graphics_mode> modes,
                                                         uint32_t current, bool console_out)
{
  graphics_outputs.push_back(std::make_unique<fake_graphics_output>());
  fake_graphics_output &g = *graphics_outputs.back();
  g.proto.QueryMode = fake_query_mode;
  g.proto.SetMode = fake_set_mode;
  g.proto.Mode = &g.mode;
  g.modes = std::move(modes);
  g.mode.MaxMode = (uint32_t)g.modes.size();
  // `current` is the parameter here, not the static pointer. An index past the list skips the
  // switch, which gives a test an output with no mode selected.
  if (current < g.modes.size())
    g.switch_to(current);
  g.handle = add_handle();
  add_protocol(g.handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
  // A tag: the protocol has no interface.
  if (console_out)
    add_protocol(g.handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
  return g;
}

// --- device tree and exit ---

void fake_firmware::set_device_tree(const void *blob)
{
  // Walks backwards because erasing shifts later entries down; every device tree entry goes, even
  // duplicates.
  for (size_t i = tables.size(); i-- > 0;)
    if (tables[i].VendorGuid == EFI_DTB_TABLE_GUID)
      tables.erase(tables.begin() + i);
  // Null means no device tree. The blob is not copied, so it must outlive its use through the
  // table.
  if (blob)
    tables.push_back({EFI_DTB_TABLE_GUID, (void *)blob});
  sync_tables();
}

// --- the whole start: volume, LoadFile2 ramdisk, measurements, device paths ---

namespace {

// The ramdisk's vendor media node, as the stub looks it up.
bool is_ramdisk_path(const EFI_DEVICE_PATH_PROTOCOL *path)
{
  const VENDOR_DEVICE_PATH *v = (const VENDOR_DEVICE_PATH *)path;
  // Type and length are checked first, so the GUID is compared only on a node long enough to hold
  // one.
  return path->Type == MEDIA_DEVICE_PATH && path->SubType == MEDIA_VENDOR_DP &&
         path->Length[0] == sizeof(VENDOR_DEVICE_PATH) && path->Length[1] == 0 &&
         v->Guid == KESTU_EFI_INITRD_MEDIA_GUID;
}

EFI_STATUS EFIAPI fake_load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN,
                                 UINTN *size, void *buffer)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::LoadFile, &s, size ? *size : 0, fake_phys(buffer)))
    return s;
  if (!size)
    return fw().leave(EFI_INVALID_PARAMETER);
  UINTN need = fw().load_file2_data.size();
  // A null buffer is answered as too small even for an empty ramdisk, so a size probe always takes
  // this path.
  if (!buffer || *size < need) {
    *size = need;
    return fw().leave(EFI_BUFFER_TOO_SMALL);
  }
  if (need != 0)  // an empty ramdisk has no bytes to copy from
    memcpy(buffer, fw().load_file2_data.data(), need);
  *size = need;
  return fw().leave(EFI_SUCCESS);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI fake_convert_text_to_device_path(const CHAR16 *text)
{
  EFI_STATUS s;
  // This protocol returns a pointer, not a status, so an injected failure can only appear as null.
  if (fw().enter(fake_service::ConvertTextToDevicePath, &s))
    return nullptr;
  std::u16string t = text ? std::u16string(text) : u"";
  // The 4-byte header plus the text with its terminator: five characters give 4 + 6 * 2 = 16, and
  // the end node brings the block to 20. The whole text goes into one file path node, without
  // splitting at separators.
  uint32_t node = 4 + (t.size() + 1) * 2;
  uint8_t *p = (uint8_t *)fw().pool_block(node + 4);
  p[0] = MEDIA_DEVICE_PATH;
  p[1] = MEDIA_FILEPATH_DP;
  p[2] = (uint8_t)node;
  p[3] = (uint8_t)(node >> 8);
  memcpy(p + 4, t.c_str(), (t.size() + 1) * 2);
  // The 4-byte end node tells code walking the path where to stop.
  p[node] = END_DEVICE_PATH_TYPE;
  p[node + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  p[node + 2] = 4;
  p[node + 3] = 0;
  fw().calls.back().arg[0] = fake_phys(p);
  return (EFI_DEVICE_PATH_PROTOCOL *)p;
}

// Logs nothing itself, since fake_locate_device_path() wraps it in enter() and leave(). On success
// *path moves past the vendor node, to the part of the path not matched.
EFI_STATUS fake_locate_ramdisk_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                    EFI_HANDLE *device)
{
  fake_firmware &f = fw();
  if (!guid || !path || !*path || !device)
    return EFI_INVALID_PARAMETER;
  if (!(*guid == EFI_LOAD_FILE2_PROTOCOL_GUID) || !f.load_file2_handle || !is_ramdisk_path(*path))
    return EFI_NOT_FOUND;
  *path = (EFI_DEVICE_PATH_PROTOCOL *)((uint8_t *)*path + sizeof(VENDOR_DEVICE_PATH));
  *device = f.load_file2_handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *, uint64_t, uint64_t address,
                                                  uint64_t length, EFI_TCG2_EVENT *event)
{
  EFI_STATUS s;
  if (fw().enter(fake_service::HashLogExtendEvent, &s, address, length))
    return s;
  if (!event)
    return fw().leave(EFI_INVALID_PARAMETER);
  const uint8_t *data = (const uint8_t *)(uintptr_t)address;
  const uint8_t *e = (const uint8_t *)event;
  // Copies the data and the event now, because the caller may reuse either buffer. No hash is
  // computed. event->Size must cover the whole event, as that many bytes are read from its start.
  fw().measurements.push_back({address, length, std::vector<uint8_t>(data, data + length),
                               std::vector<uint8_t>(e, e + event->Size)});
  return fw().leave(EFI_SUCCESS);
}

}  // namespace

EFI_HANDLE fake_firmware::add_volume(fake_volume &volume)
{
  // Feeds file operations into the same log, hook and failure rules as the services. It goes
  // through fw(), so it reports to whichever fake is current when the operation runs.
  volume.observer = [](volume_op op, EFI_STATUS *status) {
    // Indexed by volume_op, so the order must match that enum; the assertion below catches only a
    // difference in number.
    static const fake_service services[] = {fake_service::OpenVolume, fake_service::FileOpen,
                                            fake_service::FileGetInfo, fake_service::FileRead,
                                            fake_service::FileClose};
    static_assert(sizeof services / sizeof services[0] == (size_t)volume_op::Count);
    return fw().enter(services[(int)op], status, (uint64_t)op);
  };
  EFI_HANDLE h = add_handle();
  // Publishes a pointer into the caller's volume, which must therefore outlive its use through
  // this fake.
  add_protocol(h, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &volume.sfs);
  return h;
}

EFI_HANDLE fake_firmware::add_load_file2(std::vector<uint8_t> data)
{
  load_file2.LoadFile = fake_load_file;
  load_file2_data = std::move(data);
  // Storing the handle is what makes fake_locate_ramdisk_path() succeed. A second call replaces
  // the data and directs lookups to the new handle.
  load_file2_handle = add_handle();
  add_protocol(load_file2_handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file2);
  return load_file2_handle;
}

EFI_HANDLE fake_firmware::add_device_path_from_text()
{
  from_text.ConvertTextToDevicePath = fake_convert_text_to_device_path;
  EFI_HANDLE h = add_handle();
  add_protocol(h, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &from_text);
  return h;
}
