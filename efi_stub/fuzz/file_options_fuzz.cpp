// Fuzz target: the file loader's walk over hostile load options. The input
// is three control bytes and then the raw load options, of any size (odd
// ones too) and content, in an exactly sized heap block:
//   byte 0: bit 0 device-path-from-text present; bit 1 "V..." names reach a
//           second volume; bit 2 the image's own device has no file system;
//           bits 3-4 bytes per Read; bit 5 "dtb=" instead of "initrd=";
//           bit 6 a soft limit inside the page arena
//   byte 1: which firmware or volume call fails (0: none), byte 2: on which
//           call (its low 4 bits) and with which status (its high bits).
// Any name opens a file whose presence, size and bytes follow from a hash of
// the name. Pages come from a 4 MiB arena below 2 GiB whose free pages are
// poisoned, so a write outside an allocation is caught (AddressSanitizer);
// fresh pages are filled, so a write behind the loaded bytes shows too.
// Checked: the out values are written exactly on EFI_SUCCESS and
// EFI_NOT_READY; on success one allocation of the total size holds the opened
// files one after the other; otherwise no page stays allocated; every pool
// block is freed, every free matches its allocation, every file handle is
// closed; every name handed on is at most 255 units and NUL-terminated.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <map>
#include <string>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "efi_stub/core/log.h"
#include "efi_stub/core/memory.h"
#include "efi_stub/fuzz/fuzz_require.h"
#include "efi_stub/providers/files.h"
#include "efi_stub/tests/fake_volume.h"
#include "platform/efi/proto/simple_text.h"

#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(a, s)   ((void)(a), (void)(s))
#define ASAN_UNPOISON_MEMORY_REGION(a, s) ((void)(a), (void)(s))
#endif

namespace {

constexpr uint32_t ARENA_PAGES = 1024;
constexpr uint32_t PAGE = 4096;
// Fresh pages are filled with it; behind the loaded bytes it must remain.
constexpr uint8_t SLACK_BYTE = 0xee;

// The calls a failure can be injected into.
enum target : uint8_t {
  NONE,
  LOCATE_PROTOCOL,
  LOCATE_DEVICE_PATH,
  HANDLE_PROTOCOL,
  ALLOCATE_PAGES,
  CONVERT,
  OWN_OPEN_VOLUME,
  SECOND_OPEN_VOLUME,
  OPEN,
  GET_INFO,
  READ,
  CLOSE,
  TARGETS
};

constexpr EFI_STATUS STATUSES[4] = {EFI_NOT_FOUND, EFI_UNSUPPORTED, EFI_DEVICE_ERROR,
                                    EFI_OUT_OF_RESOURCES};

uint32_t fnv(const std::u16string &s)
{
  uint32_t h = 2166136261u;
  for (char16_t c : s)
    h = (h ^ (uint8_t)c ^ (c >> 8)) * 16777619u;
  return h;
}

struct firmware {
  EFI_SYSTEM_TABLE table = {};
  EFI_BOOT_SERVICES boot = {};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out = {};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text = {};
  fake_volume own, second;
  bool with_from_text = false, with_second = false, own_has_fs = true;

  target fail_target = NONE;
  uint32_t fail_nth = 0;
  EFI_STATUS fail_status = 0;
  uint32_t seen[TARGETS] = {};

  uint8_t *arena = nullptr;
  std::map<uint32_t, uint32_t> runs;  // start -> pages
  std::map<void *, size_t> pool;
  std::vector<std::vector<uint8_t>> opened_files;  // in the order opened

  static inline firmware *current = nullptr;

  bool failing(target t, EFI_STATUS *status)
  {
    if (++seen[t] == fail_nth && t == fail_target) {
      *status = fail_status;
      return true;
    }
    return false;
  }
  uint32_t base() const { return (uint32_t)(uintptr_t)arena; }

  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer)
  {
    *buffer = malloc(size == 0 ? 1 : size);
    current->pool[*buffer] = size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI free_pool(void *buffer)
  {
    REQUIRE(current->pool.erase(buffer) == 1);
    free(buffer);
    return EFI_SUCCESS;
  }

  // Top-down below the ceiling, as firmware places AllocateMaxAddress.
  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE kind, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory)
  {
    firmware *f = current;
    EFI_STATUS s;
    if (f->failing(ALLOCATE_PAGES, &s))
      return s;
    REQUIRE(type == AllocateMaxAddress && kind == EfiLoaderData && pages != 0);
    REQUIRE((*memory & 0xfff) == 0xfff && *memory <= 0xffffffffu);
    uint64_t top = *memory + 1;
    uint64_t arena_top = f->base() + (uint64_t)ARENA_PAGES * PAGE;
    if (top > arena_top)
      top = arena_top;
    if (pages > ARENA_PAGES || top < f->base() + (uint64_t)pages * PAGE)
      return EFI_NOT_FOUND;
    for (uint64_t start = top - pages * PAGE;; start -= PAGE) {
      bool free_run = true;
      for (auto &r : f->runs)
        if (r.first < start + pages * PAGE && start < r.first + (uint64_t)r.second * PAGE)
          free_run = false;
      if (free_run) {
        f->runs[(uint32_t)start] = (uint32_t)pages;
        ASAN_UNPOISON_MEMORY_REGION((void *)(uintptr_t)start, pages * PAGE);
        memset((void *)(uintptr_t)start, SLACK_BYTE, pages * PAGE);
        *memory = start;
        return EFI_SUCCESS;
      }
      if (start < f->base() + PAGE)
        return EFI_NOT_FOUND;
    }
  }
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
  {
    auto it = current->runs.find((uint32_t)memory);
    REQUIRE(it != current->runs.end() && it->second == pages);
    current->runs.erase(it);
    ASAN_POISON_MEMORY_REGION((void *)(uintptr_t)memory, pages * PAGE);
    return EFI_SUCCESS;
  }

  static EFI_HANDLE own_handle() { return (EFI_HANDLE)0x10; }
  static EFI_HANDLE second_handle() { return (EFI_HANDLE)0x20; }

  static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **iface)
  {
    firmware *f = current;
    EFI_STATUS s;
    if (f->failing(HANDLE_PROTOCOL, &s))
      return s;
    if (memcmp(guid, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sizeof *guid) != 0)
      return EFI_UNSUPPORTED;
    if (handle == own_handle() && f->own_has_fs) {
      *iface = &f->own.sfs;
      return EFI_SUCCESS;
    }
    if (handle == second_handle() && f->with_second) {
      *iface = &f->second.sfs;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **iface)
  {
    firmware *f = current;
    EFI_STATUS s;
    if (f->failing(LOCATE_PROTOCOL, &s))
      return s;
    if (f->with_from_text &&
        memcmp(guid, &EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, sizeof *guid) == 0) {
      *iface = &f->from_text;
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  // A path whose first node is the second volume's vendor node.
  static EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **path,
                                              EFI_HANDLE *device)
  {
    firmware *f = current;
    EFI_STATUS s;
    if (f->failing(LOCATE_DEVICE_PATH, &s))
      return s;
    EFI_DEVICE_PATH_PROTOCOL *p = *path;
    if (!f->with_second || p->Type != 1 || p->SubType != 0xee)
      return EFI_NOT_FOUND;
    *path = p + 1;
    *device = second_handle();
    return EFI_SUCCESS;
  }

  // "V" and the rest: the volume node, then a file-path node of the rest
  // (or, after "V?", a node of another kind); anything else a file-path node
  // of the whole text. Texts that begin with "N" convert to nothing.
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert(const CHAR16 *text)
  {
    firmware *f = current;
    std::u16string t(text);
    REQUIRE(t.size() <= FILE_NAME_MAX_UNITS);
    EFI_STATUS s;
    if (f->failing(CONVERT, &s) || (!t.empty() && t[0] == u'N'))
      return nullptr;
    std::vector<uint8_t> bytes;
    auto add_node = [&](uint8_t type, uint8_t subtype, const std::u16string &body) {
      uint32_t length = 4 + body.size() * 2;
      bytes.insert(bytes.end(), {type, subtype, (uint8_t)length, (uint8_t)(length >> 8)});
      const uint8_t *b = (const uint8_t *)body.data();
      bytes.insert(bytes.end(), b, b + body.size() * 2);
    };
    if (!t.empty() && t[0] == u'V') {
      add_node(1, 0xee, u"");
      if (t.size() > 1 && t[1] == u'?')
        add_node(3, 11, u"x");
      else
        add_node(4, 4, t.substr(1) + std::u16string(1, 0));
    } else {
      add_node(4, 4, t + std::u16string(1, 0));
    }
    add_node(0x7f, 0xff, u"");
    void *p = nullptr;
    allocate_pool(EfiBootServicesData, bytes.size(), &p);
    memcpy(p, bytes.data(), bytes.size());
    return (EFI_DEVICE_PATH_PROTOCOL *)p;
  }

  static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *)
  {
    return EFI_SUCCESS;
  }

  // The file a name opens, from the name's hash.
  static bool lookup(const std::u16string &name, fake_file *file)
  {
    for (char16_t c : name)
      REQUIRE(c != u'/');
    REQUIRE(name.size() <= FILE_NAME_MAX_UNITS);
    uint32_t h = fnv(name);
    if (h % 7 == 0)
      return false;
    uint32_t size = h % 13 == 0 ? 5000 + (h >> 8) % 20000 : h % 11 == 0 ? 0 : (h >> 4) % 6000;
    file->data.resize(size);
    for (uint32_t i = 0; i < size; i++)
      file->data[i] = (uint8_t)(h + i * 31 + (i >> 7));
    if (h % 17 == 0)
      file->reported_size = size + 1 + (h >> 12) % 100;  // short file
    current->opened_files.push_back(file->data);
    return true;
  }

  firmware()
  {
    if (arena == nullptr) {
      static uint8_t *shared = nullptr;
      if (shared == nullptr) {
        void *m = mmap(nullptr, ARENA_PAGES * PAGE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        REQUIRE(m != MAP_FAILED);
        shared = (uint8_t *)m;
        ASAN_POISON_MEMORY_REGION(shared, ARENA_PAGES * PAGE);
      }
      arena = shared;
    }
    boot.AllocatePool = allocate_pool;
    boot.FreePool = free_pool;
    boot.AllocatePages = allocate_pages;
    boot.FreePages = free_pages;
    boot.HandleProtocol = handle_protocol;
    boot.LocateProtocol = locate_protocol;
    boot.LocateDevicePath = locate_device_path;
    con_out.OutputString = output_string;
    from_text.ConvertTextToDevicePath = convert;
    table.BootServices = &boot;
    table.ConOut = &con_out;
    own.lookup = lookup;
    second.lookup = lookup;
    current = this;
    system_table = &table;
  }
  ~firmware()
  {
    system_table = nullptr;
    current = nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3 || size - 3 > 0xffffffffu)
    return 0;
  firmware fw;
  uint8_t flags = data[0];
  fw.with_from_text = flags & 1;
  fw.with_second = flags & 2;
  fw.own_has_fs = !(flags & 4);
  static const uint32_t CHUNKS[4] = {0, 1, 333, 4096};
  fw.own.read_chunk = fw.second.read_chunk = CHUNKS[(flags >> 3) & 3];
  fw.fail_target = (target)(data[1] % TARGETS);
  fw.fail_nth = (data[2] & 15) + 1;
  fw.fail_status = STATUSES[data[2] >> 6];
  volume_op op = volume_op::Count;
  fake_volume *volume = &fw.own;
  switch (fw.fail_target) {
  case OWN_OPEN_VOLUME:
    op = volume_op::OpenVolume;
    break;
  case SECOND_OPEN_VOLUME:
    op = volume_op::OpenVolume;
    volume = &fw.second;
    break;
  case OPEN:
    op = volume_op::Open;
    break;
  case GET_INFO:
    op = volume_op::GetInfo;
    break;
  case READ:
    op = volume_op::Read;
    break;
  case CLOSE:
    op = volume_op::Close;
    break;
  default:
    break;
  }
  if (op != volume_op::Count)
    volume->fail_on(op, fw.fail_nth, fw.fail_status);
  dp_from_text_cache = nullptr;

  size_t options_size = size - 3;
  uint8_t *options = (uint8_t *)malloc(options_size == 0 ? 1 : options_size);
  memcpy(options, data + 3, options_size);
  EFI_LOADED_IMAGE_PROTOCOL image = {};
  image.DeviceHandle = firmware::own_handle();
  image.LoadOptions = options;
  image.LoadOptionsSize = (uint32_t)options_size;

  bool dtb = flags & 32;
  uint32_t hard = 0xffffffff;
  uint32_t soft = flags & 64 ? fw.base() + ((uint32_t)data[2] << 12) + 0xfff : hard;
  uint32_t address = 0xa5a5a5a5, total = 0x5a5a5a5a;
  EFI_STATUS status = load_files_from_option(&image, dtb ? u"dtb=" : u"initrd=", dtb ? 8 : 14, soft,
                                             hard, &address, &total);

  REQUIRE(fw.pool.empty());
  REQUIRE(fw.own.open_handles() == 0 && fw.second.open_handles() == 0);
  for (const auto &names : {fw.own.opened, fw.second.opened})
    for (const std::u16string &n : names)
      REQUIRE(n.size() <= FILE_NAME_MAX_UNITS);
  if (status == EFI_SUCCESS) {
    std::vector<uint8_t> expected;
    for (const auto &f : fw.opened_files)
      expected.insert(expected.end(), f.begin(), f.end());
    REQUIRE(total != 0 && total == expected.size());
    REQUIRE(fw.runs.size() == 1 && fw.runs.begin()->first == address &&
            fw.runs.begin()->second == pages_for(total));
    const uint8_t *bytes = (const uint8_t *)(uintptr_t)address;
    REQUIRE(memcmp(bytes, expected.data(), total) == 0);
    for (uint32_t i = total; i < pages_for(total) * PAGE; i++)
      REQUIRE(bytes[i] == SLACK_BYTE);
    free_pages_sized(total, address);
  } else if (status == EFI_NOT_READY) {
    REQUIRE(address == 0 && total == 0 && fw.runs.empty());
  } else {
    REQUIRE(efi_error(status));
    REQUIRE(address == 0xa5a5a5a5 && total == 0x5a5a5a5a && fw.runs.empty());
  }
  REQUIRE(fw.runs.empty());
  dp_from_text_cache = nullptr;
  free(options);
  return 0;
}
