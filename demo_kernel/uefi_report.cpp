// The demo kernel's report on the UEFI road: the memory map the "/chosen"
// properties point at, the system table's configuration tables that the EFI
// stub installed (each record's contents) and the firmware's final-events
// table of the TPM (the events logged after the stub copied the log), where
// the kernel itself lies, and whether anything handed over lies inside the
// boot image's memory up to the end of its unpacking heap.
//
// Boot services have ended and the MMU is off: every address is physical.
// When the firmware was given virtual addresses, it converted the system
// table's pointer to the configuration-table array to its virtual address
// (the tables' own pointers stay physical); the array is then found through
// the runtime descriptor whose virtual range holds that pointer.
//
// Records are read byte by byte: several start on odd addresses, and with
// the MMU off an unaligned word access would fault.
#include <stddef.h>
#include <stdint.h>

#include "demo_kernel/report.h"

namespace demo {
namespace {

constexpr uint32_t EFI_MEMORY_RUNTIME_HIGH = 0x80000000u;  // bit 63 of Attribute
constexpr uint32_t EFI_LOADER_CODE = 1, EFI_LOADER_DATA = 2;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000, KERNEL_DEST_OFFSET = 0x8000;
constexpr uint32_t KERNEL_RESERVE_OFFSET = 0x3000, KERNEL_RESERVE_SIZE = 0x2000000;
constexpr uint32_t BOOT_IMAGE_MAGIC = 0x016f2818;  // at offset 0x24 of the image
constexpr uint32_t PE_SIZE_OF_IMAGE = 0x90;
constexpr uint32_t TPM_ALG_SHA256 = 0x000b;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t TPM_MAX_EVENTS = 256;

uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }
const uint8_t *at(uint64_t address) { return (const uint8_t *)(uintptr_t)(uint32_t)address; }

// GUIDs as they lie in memory (first three fields little-endian).
struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
enum table_kind : uint32_t {
  TABLE_MEMRESERVE,
  TABLE_BOOT_MEMORY_MAP,
  TABLE_CPU_MODE,
  TABLE_INITRD,
  TABLE_DISPLAY,
  TABLE_SEED,
  TABLE_TPM_LOG,
  TABLE_KINDS,
};
constexpr guid TABLE_GUIDS[TABLE_KINDS] = {
    {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}},
    {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}},
    {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}},
    {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}},
    {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}},
    {0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}},
    {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}},
};

// The firmware's own table of the events logged after the log was fetched.
constexpr guid TPM_FINAL_EVENTS_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};

// Names by switch: the kernel keeps no tables of pointers.
const char *table_name(uint32_t kind)
{
  switch (kind) {
  case TABLE_MEMRESERVE:
    return "memreserve";
  case TABLE_BOOT_MEMORY_MAP:
    return "boot_mmap";
  case TABLE_CPU_MODE:
    return "cpu_mode";
  case TABLE_INITRD:
    return "initrd";
  case TABLE_DISPLAY:
    return "display";
  case TABLE_SEED:
    return "seed";
  case TABLE_TPM_LOG:
    return "tpm_log";
  default:
    return "?";
  }
}

bool guid_is(const uint8_t *p, const guid &g)
{
  if (le32(p) != g.a || le16(p + 4) != g.b || le16(p + 6) != g.c)
    return false;
  for (int i = 0; i < 8; i++)
    if (p[8 + i] != g.d[i])
      return false;
  return true;
}

void key_pair(console &c, const char *key, uint64_t a, uint64_t b)
{
  put_str(c, key);
  put_char(c, '=');
  put_hex(c, a, 8);
  put_char(c, ',');
  put_hex(c, b, 8);
  put_char(c, '\n');
}

void key_words(console &c, const char *key, const uint8_t *p, uint32_t words)
{
  put_str(c, key);
  put_char(c, '=');
  for (uint32_t i = 0; i < words; i++) {
    if (i)
      put_char(c, ',');
    put_hex(c, le32(p + 4 * i), 8);
  }
  put_char(c, '\n');
}

void key_dec(console &c, const char *key, uint32_t v)
{
  put_str(c, key);
  put_char(c, '=');
  put_dec(c, v);
  put_char(c, '\n');
}

// The memory map the tree points at.
struct memory_map {
  const uint8_t *base;
  uint32_t size, stride;
  uint32_t count() const { return stride ? size / stride : 0; }
  const uint8_t *entry(uint32_t i) const { return base + i * stride; }
};
uint32_t d_type(const uint8_t *d) { return le32(d); }
uint64_t d_phys(const uint8_t *d) { return le64(d + 8); }
uint64_t d_virt(const uint8_t *d) { return le64(d + 16); }
uint64_t d_pages(const uint8_t *d) { return le64(d + 24); }
bool d_runtime(const uint8_t *d) { return (le32(d + 36) & EFI_MEMORY_RUNTIME_HIGH) != 0; }
uint64_t d_end(const uint8_t *d) { return d_phys(d) + d_pages(d) * PAGE; }

// A pointer the firmware may have converted: inside RAM it is physical as it
// is; inside a runtime descriptor's virtual range it is translated back.
uint64_t to_physical(const memory_map &m, uint64_t p, bool *was_virtual)
{
  *was_virtual = false;
  for (uint32_t i = 0; i < m.count(); i++)
    if (p >= d_phys(m.entry(i)) && p < d_end(m.entry(i)))
      return p;
  for (uint32_t i = 0; i < m.count(); i++) {
    const uint8_t *d = m.entry(i);
    uint64_t v = d_virt(d);
    if (d_runtime(d) && p >= v && p < v + d_pages(d) * PAGE) {
      *was_virtual = true;
      return p - v + d_phys(d);
    }
  }
  return p;
}

// Everything handed to the kernel, for the overlap check.
constexpr uint32_t MAX_RANGES = 96;
struct handed_over {
  uint64_t start[MAX_RANGES], end[MAX_RANGES];
  uint32_t kind[MAX_RANGES];  // TABLE_* or one of the below
  uint32_t count;
};
constexpr uint32_t RANGE_TREE = 100, RANGE_MAP = 101, RANGE_KERNEL = 102, RANGE_RUNTIME = 103,
                   RANGE_INITRD_DATA = 104;
const char *range_name(uint32_t kind)
{
  switch (kind) {
  case RANGE_TREE:
    return "device_tree";
  case RANGE_MAP:
    return "memory_map";
  case RANGE_KERNEL:
    return "kernel";
  case RANGE_RUNTIME:
    return "runtime_region";
  case RANGE_INITRD_DATA:
    return "initrd_data";
  default:
    return table_name(kind);
  }
}
void hand(handed_over &h, uint32_t kind, uint64_t start, uint64_t size)
{
  if (h.count == MAX_RANGES || size == 0)
    return;
  h.start[h.count] = start;
  h.end[h.count] = start + size;
  h.kind[h.count] = kind;
  h.count++;
}

// The display-information record: the mode, the colour layout, the fields
// that keep fixed values, and the map region that holds the frame buffer.
void report_display(console &c, const memory_map &m, const uint8_t *r)
{
  uint64_t base = (uint64_t)le32(r + 0x3a) << 32 | le32(r + 0x18);
  uint32_t size = le32(r + 0x1c);
  put_str(c, "display=");
  put_dec(c, le16(r + 0x12));
  put_char(c, 'x');
  put_dec(c, le16(r + 0x14));
  put_char(c, ',');
  put_dec(c, le16(r + 0x16));
  put_char(c, ',');
  put_hex(c, base, 16);
  put_char(c, ',');
  put_hex(c, size, 8);
  put_char(c, ',');
  put_dec(c, le16(r + 0x24));
  put_char(c, '\n');
  // Size/position of red, green, blue and reserved.
  put_str(c, "display.colours=");
  for (uint32_t i = 0; i < 4; i++) {
    if (i)
      put_char(c, ',');
    put_dec(c, r[0x26 + 2 * i]);
    put_char(c, '/');
    put_dec(c, r[0x27 + 2 * i]);
  }
  put_char(c, '\n');
  key_hex(c, "display.kind", r[0x0f]);
  key_hex(c, "display.capabilities", le32(r + 0x36));
  bool fixed = le16(r + 0x10) == 0 && le32(r + 0x20) == 0 && le32(r + 0x2e) == 0 &&
               le16(r + 0x32) == 1 && le16(r + 0x34) == 0 && le16(r + 0x3e) == 0;
  for (uint32_t i = 0; i < 0x0f; i++)
    fixed = fixed && r[i] == 0;
  key_str(c, "display.fixed_fields", fixed ? "ok" : "bad");
  for (uint32_t i = 0; i < m.count(); i++) {
    const uint8_t *d = m.entry(i);
    if (base < d_phys(d) || base >= d_end(d))
      continue;
    put_str(c, "display.fb_region=");
    put_dec(c, d_type(d));
    put_char(c, ',');
    put_hex(c, d_phys(d), 8);
    put_char(c, ',');
    put_hex(c, d_end(d), 8);
    put_char(c, '\n');
    key_str(c, "display.fb_in_region", base + size <= d_end(d) ? "1" : "0");
  }
}

// A crypto-agile log's digest sizes, from its first event (the TCG "Spec ID Event"
// event, in the SHA-1 form): `algorithms` pairs of (algorithm, size).
struct digest_sizes {
  const uint8_t *list;
  uint32_t algorithms;
};

bool read_digest_sizes(const uint8_t *log, uint32_t size, digest_sizes *d)
{
  if (size < 32)
    return false;
  uint32_t first_data = le32(log + 28);
  if (first_data > size - 32 || first_data < 28)
    return false;
  const uint8_t *spec = log + 32;
  uint32_t algorithms = le32(spec + 24);
  if (algorithms == 0 || algorithms > 8 || 28 + 4 * algorithms > first_data)
    return false;
  d->list = spec + 28;
  d->algorithms = algorithms;
  return true;
}

const uint8_t *first_event_after_spec(const uint8_t *log) { return log + 32 + le32(log + 28); }

// The PCR 9 events among at most `limit` crypto-agile events from `event`
// on (none reaching past `end`), as "PREFIX.pcr9.N=type,sha256" and, for a
// tagged event, ",tag id,tag text".
void report_pcr9_events(console &c, const char *prefix, const digest_sizes &d, const uint8_t *event,
                        const uint8_t *end, uint32_t limit)
{
  uint32_t pcr9 = 0;
  for (uint32_t n = 0; n < limit && n < TPM_MAX_EVENTS && event + 12 <= end; n++) {
    uint32_t pcr = le32(event), type = le32(event + 4), digests = le32(event + 8);
    if (digests != d.algorithms)
      return;
    const uint8_t *p = event + 12, *sha256 = nullptr;
    for (uint32_t i = 0; i < digests; i++) {
      if (p + 2 > end)
        return;
      uint32_t alg = le16(p), digest_size = 0;
      for (uint32_t k = 0; k < d.algorithms; k++)
        if (le16(d.list + 4 * k) == alg)
          digest_size = le16(d.list + 4 * k + 2);
      if (digest_size == 0 || p + 2 + digest_size > end)
        return;
      if (alg == TPM_ALG_SHA256)
        sha256 = p + 2;
      p += 2 + digest_size;
    }
    if (p + 4 > end)
      return;
    uint32_t data_size = le32(p);
    const uint8_t *data = p + 4;
    if (data_size > (uint32_t)(end - data))
      return;
    if (pcr == 9) {
      put_str(c, prefix);
      put_str(c, ".pcr9.");
      put_dec(c, pcr9++);
      put_char(c, '=');
      put_hex(c, type, 8);
      put_char(c, ',');
      for (uint32_t i = 0; sha256 && i < 32; i++) {
        put_char(c, "0123456789abcdef"[sha256[i] >> 4]);
        put_char(c, "0123456789abcdef"[sha256[i] & 15]);
      }
      if (type == EV_EVENT_TAG && data_size >= 8) {
        put_char(c, ',');
        put_hex(c, le32(data), 8);
        put_char(c, ',');
        uint32_t text = le32(data + 4);
        put_text(c, (const char *)data + 8, text < data_size - 8 ? text : data_size - 8);
      }
      put_char(c, '\n');
    }
    event = data + data_size;
  }
}

// The TPM log copy: its sizes and format, and its PCR 9 events.
void report_tpm_log(console &c, const uint8_t *record)
{
  uint32_t size = le32(record), final_size = le32(record + 4), format = record[8];
  put_str(c, "tpm_log=");
  put_hex(c, size, 8);
  put_char(c, ',');
  put_hex(c, final_size, 8);
  put_char(c, ',');
  put_dec(c, format);
  put_char(c, '\n');
  const uint8_t *log = record + 9;
  digest_sizes d;
  if (format != 2 || !read_digest_sizes(log, size, &d))
    return;
  report_pcr9_events(c, "tpm_log", d, first_event_after_spec(log), log + size, TPM_MAX_EVENTS);
}

// The firmware's final-events table: the events logged after the stub
// fetched the log (so missing from its copy), in the log's digest sizes.
// The table names only its event count: its walk stops at a bound of its
// own.
constexpr uint32_t TPM_FINAL_EVENTS_REACH = 0x10000;
void report_tpm_final_events(console &c, uint32_t address, const uint8_t *record)
{
  const uint8_t *table = at(address);
  uint32_t count = le32(table + 8);
  key_pair(c, "tpm_final", address, count);
  digest_sizes d;
  if (!record || record[8] != 2 || !read_digest_sizes(record + 9, le32(record), &d))
    return;
  report_pcr9_events(c, "tpm_final", d, table + 16, table + 16 + TPM_FINAL_EVENTS_REACH, count);
}

}  // namespace

bool report_uefi(console &c, const uefi_facts &u, const uefi_start &s)
{
  bool ok = true;
  key_str(c, "road", "uefi");
  if (!u.have_system_table || !u.have_mmap_start || !u.have_mmap_size || !u.have_desc_size ||
      !u.have_desc_ver) {
    key_str(c, "uefi.chosen", "incomplete");
    return false;
  }
  put_str(c, "uefi.system_table=");
  put_hex(c, u.system_table, 16);
  put_str(c, "\nuefi.mmap_start=");
  put_hex(c, u.mmap_start, 16);
  put_char(c, '\n');
  key_hex(c, "uefi.mmap_size", u.mmap_size);
  key_hex(c, "uefi.mmap_desc_size", u.desc_size);
  key_hex(c, "uefi.mmap_desc_ver", u.desc_ver);
  if (u.desc_size < 40 || u.mmap_start >> 32 || u.system_table >> 32)
    return false;

  handed_over h;
  h.count = 0;
  hand(h, RANGE_TREE, s.device_tree, s.device_tree_size);
  hand(h, RANGE_MAP, u.mmap_start, u.mmap_size);
  hand(h, RANGE_KERNEL, s.load_address, s.kernel_size);

  // The map: the runtime regions with their virtual addresses, the kernel's
  // region and the boot image.
  memory_map m{at(u.mmap_start), u.mmap_size, u.desc_size};
  key_dec(c, "mmap.count", m.count());
  uint32_t runtime = 0;
  const uint8_t *kernel_region = nullptr;
  uint64_t image_start = 0, image_reach = 0;
  for (uint32_t i = 0; i < m.count(); i++) {
    const uint8_t *d = m.entry(i);
    if (d_runtime(d)) {
      put_str(c, "runtime.");
      put_dec(c, runtime++);
      put_char(c, '=');
      put_dec(c, d_type(d));
      put_char(c, ',');
      put_hex(c, d_phys(d), 8);
      put_char(c, ',');
      put_hex(c, d_virt(d), 8);
      put_char(c, ',');
      put_hex(c, d_pages(d), 8);
      put_char(c, '\n');
      hand(h, RANGE_RUNTIME, d_phys(d), d_pages(d) * PAGE);
    }
    if (s.load_address >= d_phys(d) && s.load_address < d_end(d))
      kernel_region = d;
    // The boot image: loader code that begins with the image's header.
    const uint8_t *p = at(d_phys(d));
    if (d_type(d) == EFI_LOADER_CODE && d_phys(d) >> 32 == 0 && d_pages(d) &&
        le32(p + 0x24) == BOOT_IMAGE_MAGIC && le32(p + 0x40) == 0x00004550) {
      image_start = d_phys(d);
      // Its declared size reaches the end of its unpacking heap.
      image_reach = image_start + le32(p + PE_SIZE_OF_IMAGE);
    }
  }
  key_dec(c, "runtime.count", runtime);

  // Its own address: a 2 MiB boundary + 0x8000, inside the kept 32 MiB.
  uint32_t kernel_base = s.load_address - KERNEL_DEST_OFFSET;
  bool placed = (s.load_address & (KERNEL_BASE_ALIGN - 1)) == KERNEL_DEST_OFFSET;
  key_str(c, "kernel.at_2mib_plus_0x8000", placed ? "1" : "0");
  bool reserved =
      kernel_region && d_type(kernel_region) == EFI_LOADER_DATA &&
      d_phys(kernel_region) <= kernel_base + KERNEL_RESERVE_OFFSET &&
      d_end(kernel_region) >= (uint64_t)kernel_base + KERNEL_RESERVE_OFFSET + KERNEL_RESERVE_SIZE;
  if (kernel_region)
    key_pair(c, "kernel.region", d_phys(kernel_region), d_end(kernel_region));
  key_str(c, "kernel.in_reserved_region", reserved ? "1" : "0");
  ok = ok && placed && reserved;

  // The system table and its configuration tables.
  const uint8_t *st = at(u.system_table);
  bool signature = le32(st) == 0x20494249 && le32(st + 4) == 0x54535953;
  key_str(c, "systab.signature", signature ? "ok" : "bad");
  if (!signature)
    return false;
  uint32_t entries = le32(st + 64);
  bool was_virtual = false;
  uint64_t array = to_physical(m, le32(st + 68), &was_virtual);
  key_dec(c, "systab.tables", entries);
  key_str(c, "systab.config_pointer", was_virtual ? "virtual" : "physical");
  bool found[TABLE_KINDS] = {};
  const uint8_t *tpm_log = nullptr;
  uint32_t tpm_final = 0;
  for (uint32_t i = 0; i < entries && i < 64; i++) {
    const uint8_t *entry = at(array) + 20 * i;
    uint32_t kind = TABLE_KINDS;
    for (uint32_t k = 0; k < TABLE_KINDS; k++)
      if (guid_is(entry, TABLE_GUIDS[k]))
        kind = k;
    if (guid_is(entry, TPM_FINAL_EVENTS_GUID))
      tpm_final = le32(entry + 16);
    if (kind == TABLE_KINDS)
      continue;
    found[kind] = true;
    if (kind == TABLE_TPM_LOG)
      tpm_log = at(le32(entry + 16));
    uint32_t address = le32(entry + 16);
    const uint8_t *r = at(address);
    put_str(c, "table.");
    put_str(c, table_name(kind));
    put_char(c, '=');
    put_hex(c, address, 8);
    put_char(c, '\n');
    switch (kind) {
    case TABLE_MEMRESERVE:
      key_words(c, "memreserve", r, 4);
      hand(h, kind, address, 16);
      break;
    case TABLE_BOOT_MEMORY_MAP:
      key_words(c, "boot_mmap", r, 5);
      key_str(c, "boot_mmap.is_chosen_map", address + 24 == u.mmap_start ? "1" : "0");
      hand(h, kind, address, 24 + le32(r + 16));
      break;
    case TABLE_CPU_MODE:
      key_words(c, "cpu_mode", r, 4);
      hand(h, kind, address, 16);
      break;
    case TABLE_INITRD: {
      uint32_t base = le32(r), size = le32(r + 4);
      key_pair(c, "initrd", base, size);
      key_hex(c, "initrd_crc", crc32(at(base), size));
      hand(h, kind, address, 8);
      hand(h, RANGE_INITRD_DATA, base, size);
      break;
    }
    case TABLE_DISPLAY:
      report_display(c, m, r);
      hand(h, kind, address, 64);
      break;
    case TABLE_SEED: {
      uint32_t bytes = le32(r), nonzero = 0;
      for (uint32_t i = 0; i < bytes && i < 0x10000; i++)
        nonzero += r[4 + i] != 0;
      key_dec(c, "seed.count", bytes);
      key_dec(c, "seed.nonzero_bytes", nonzero);
      hand(h, kind, address, 4 + bytes);
      break;
    }
    case TABLE_TPM_LOG:
      report_tpm_log(c, r);
      hand(h, kind, address, 12 + le32(r));
      break;
    }
  }
  if (tpm_final)
    report_tpm_final_events(c, tpm_final, tpm_log);
  ok = ok && found[TABLE_MEMRESERVE] && found[TABLE_BOOT_MEMORY_MAP] && found[TABLE_CPU_MODE];

  // Nothing handed over may lie in the image's memory up to its heap's end.
  if (image_start == 0) {
    key_str(c, "image", "not found");
    return false;
  }
  key_pair(c, "image", image_start, image_reach);
  // What the firmware keeps right above the image's memory.
  uint64_t above = (image_reach + PAGE - 1) & ~(uint64_t)(PAGE - 1);
  for (uint32_t i = 0; i < m.count(); i++)
    if (above >= d_phys(m.entry(i)) && above < d_end(m.entry(i)))
      key_dec(c, "image.next_type", d_type(m.entry(i)));
  uint32_t overlaps = 0;
  for (uint32_t i = 0; i < h.count; i++) {
    if (h.start[i] < image_reach && image_start < h.end[i]) {
      put_str(c, "overlap=");
      put_str(c, range_name(h.kind[i]));
      put_char(c, '\n');
      overlaps++;
    }
  }
  key_dec(c, "handed_over", h.count);
  key_dec(c, "overlaps_image", overlaps);
  return ok && overlaps == 0;
}

}  // namespace demo
