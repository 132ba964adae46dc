// The demo kernel's report: what the boot image handed over, one `key=value`
// line per fact, then an exit through semihosting whose status says whether
// the entry state is one a kernel can start from.
//
// Runs without MMU, without caches it turns on, at whatever address the image
// put it: the code reaches its data relative to the program counter and keeps
// no pointers in initialised data. Output goes to semihosting (SYS_WRITE0)
// and, when the device tree names a PL011 UART, to that UART too.
#include <stddef.h>
#include <stdint.h>

#include "demo_kernel/demo_layout.h"
#include "demo_kernel/report.h"
#include "platform/arm/sysreg.h"

using namespace demo;

namespace {

// What entry.S recorded, in the order it pushed it.
struct entry_record {
  // The registers as the boot image left them: r0 has to be 0 for a pass, r1 is 0xffffffff on the
  // UEFI road, and r2 is the address of a device tree or an ATAG list.
  uint32_t r0, r1, r2;
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t counter_lo, counter_hi;
  // When zero, the report prints no counter value and does not call read_cntfrq.
  uint32_t has_counter;
  uint32_t load_address;
  // Reported and checked only when cpsr shows Hyp mode.
  uint32_t hsctlr, hvbar;
};
// Eleven words of 4 bytes make 44. The offsets below pin fields along the record, so a field added
// or moved here needs the same change in entry.S.
static_assert(sizeof(entry_record) == 44, "entry.S pushes 11 words");
static_assert(offsetof(entry_record, cpsr) == 12);
static_assert(offsetof(entry_record, counter_lo) == 20);
static_assert(offsetof(entry_record, load_address) == 32);
static_assert(offsetof(entry_record, hvbar) == 40);

constexpr uint32_t SEMIHOSTING_SYS_WRITE0 = 0x04;
constexpr uint32_t SEMIHOSTING_SYS_EXIT = 0x18;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr uint32_t ADP_STOPPED_RUN_TIME_ERROR = 0x20023;

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
constexpr uint32_t ATAG_CORE = 0x54410001, ATAG_MEM = 0x54410002, ATAG_NONE = 0;

constexpr uint32_t MACHINE_NUMBER_UEFI = 0xffffffff;

constexpr uint32_t PL011_DR = 0x00, PL011_FR = 0x18, PL011_FR_TXFF = 1u << 5;

}  // namespace

namespace demo {

// Makes one semihosting call: operation in r0, argument or its address in r1, result back in r0.
// An SVC taken in SVC mode overwrites that mode's lr, hence the clobber; the memory clobber makes
// the compiler store the text before the host reads it.
uint32_t semihost(uint32_t op, uint32_t arg)
{
  register uint32_t r0 asm("r0") = op;
  register uint32_t r1 asm("r1") = arg;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory", "lr");
  return r0;
}

void flush(console &c)
{
  // put_char keeps used at or below sizeof line - 1, so there is room for this terminator, which
  // SYS_WRITE0 needs to find the end of the text.
  c.line[c.used] = 0;
  semihost(SEMIHOSTING_SYS_WRITE0, (uint32_t)(uintptr_t)c.line);
  if (c.uart) {
    volatile uint32_t *base = (volatile uint32_t *)(uintptr_t)c.uart;
    for (uint32_t i = 0; i < c.used; i++) {
      // A serial terminal needs a carriage return before the line feed. Each byte waits until the
      // transmit FIFO is no longer full; the register offsets are in bytes, so they are divided by
      // 4 to index words.
      if (c.line[i] == '\n') {
        while (base[PL011_FR / 4] & PL011_FR_TXFF) {
        }
        base[PL011_DR / 4] = '\r';
      }
      while (base[PL011_FR / 4] & PL011_FR_TXFF) {
      }
      base[PL011_DR / 4] = (uint8_t)c.line[i];
    }
  }
  c.used = 0;
}

// Buffers one character. A full buffer is flushed before the store, keeping the last byte for the
// terminator, and a newline flushes at once, so finished lines are out even if a later step hangs.
void put_char(console &c, char ch)
{
  if (c.used == sizeof c.line - 1)
    flush(c);
  c.line[c.used++] = ch;
  if (ch == '\n')
    flush(c);
}

void put_str(console &c, const char *s)
{
  while (*s)
    put_char(c, *s++);
}

// Printable text of at most `len` bytes (device-tree strings are not trusted).
void put_text(console &c, const char *s, uint32_t len)
{
  for (uint32_t i = 0; i < len && s[i]; i++)
    put_char(c, s[i] >= 0x20 && s[i] < 0x7f ? s[i] : '?');
}

// Prints exactly `digits` hex digits, highest first, with leading zeros: 0x1f with 4 digits gives
// 0x001f. Bits above those digits are dropped.
void put_hex(console &c, uint64_t v, int digits)
{
  put_str(c, "0x");
  for (int i = digits - 1; i >= 0; i--)
    put_char(c, "0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}

void put_dec(console &c, uint32_t v)
{
  // The largest value, 4294967295, has ten digits. They are produced lowest first and printed
  // backwards; do-while makes 0 print as one digit.
  char buf[11];
  int n = 0;
  do {
    buf[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n)
    put_char(c, buf[--n]);
}

void key_hex(console &c, const char *key, uint32_t v)
{
  put_str(c, key);
  put_char(c, '=');
  put_hex(c, v, 8);
  put_char(c, '\n');
}

void key_str(console &c, const char *key, const char *v)
{
  put_str(c, key);
  put_char(c, '=');
  put_str(c, v);
  put_char(c, '\n');
}

// CRC-32 (the reflected 0xedb88320 polynomial, as zlib computes it).
uint32_t crc32(const uint8_t *p, uint32_t n)
{
  uint32_t table[256];
  // Each entry is the effect of shifting one byte through the polynomial: 0x80 moves right seven
  // times to become 1, and the eighth step turns it into 0xedb88320.
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i;
    for (int k = 0; k < 8; k++)
      v = v & 1 ? (v >> 1) ^ 0xedb88320u : v >> 1;
    table[i] = v;
  }
  uint32_t crc = 0xffffffffu;
  for (uint32_t i = 0; i < n; i++)
    crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Device-tree words are big-endian. Reading by bytes works whatever the processor's byte order and
// needs no alignment.
uint32_t be32(const uint8_t *p)
{
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
// Stops at the first difference or at the end of a; the strings are equal only if both then stand
// at their NUL. Both must be terminated.
bool str_eq(const char *a, const char *b)
{
  while (*a && *a == *b)
    a++, b++;
  return *a == *b;
}

}  // namespace demo

namespace {

// Joins big-endian cells, high word first: the cells 1 and 0x80000000 give 0x180000000. No cells
// give 0, and a third cell would push the first one out, so callers check for at most 2.
uint64_t read_cells(const uint8_t *p, uint32_t cells)
{
  uint64_t v = 0;
  for (uint32_t i = 0; i < cells; i++)
    v = v << 32 | be32(p + 4 * i);
  return v;
}

// Whether a NUL-separated string list of `len` bytes holds `want`.
bool strlist_has(const char *list, uint32_t len, const char *want)
{
  uint32_t i = 0;
  while (i < len) {
    // str_eq has no length limit, so the list must end in a NUL within len. walk_tree ensures this
    // for "compatible" by passing on only values whose last byte is 0.
    if (str_eq(list + i, want))
      return true;
    while (i < len && list[i])
      i++;
    i++;
  }
  return false;
}

// A checked view of a flattened device tree.
struct fdt_view {
  const uint8_t *base;
  uint32_t total, struct_off, struct_size, strings_off, strings_size;
};

// Fills t from the header and returns whether it can be walked. A null or misaligned pointer or a
// wrong magic fails before t is touched, which lets demo_main try the same r2 as an ATAG list.
bool fdt_open(const void *p, fdt_view &t)
{
  const uint8_t *b = (const uint8_t *)p;
  if (!b || ((uintptr_t)b & 3) || be32(b) != FDT_MAGIC)
    return false;
  t.base = b;
  t.total = be32(b + 4);
  t.struct_off = be32(b + 8);
  t.strings_off = be32(b + 12);
  t.strings_size = be32(b + 32);
  t.struct_size = be32(b + 36);
  // If struct_off is beyond total, this subtraction wraps, but the checks below then reject the
  // tree.
  if (be32(b + 20) < 17)
    t.struct_size = t.total - t.struct_off;  // old trees: no size field
  // Each offset is checked before it is subtracted from total, so the size comparisons cannot wrap
  // and both blocks lie inside the tree.
  return t.total >= 40 && t.struct_off <= t.total && t.struct_size <= t.total - t.struct_off &&
         t.strings_off <= t.total && t.strings_size <= t.total - t.strings_off;
}

// One node as the walk sees it: its path and the properties that the report uses.
constexpr int MAX_DEPTH = 16;
struct node_state {
  uint32_t address_cells, size_cells;  // what this node declares for its children (default 2, 1)
  uint32_t path_len;                   // path length up to and including this node
};

struct dt_facts {
  // The root's cell counts. demo_main presets them to 2 and 1, which stay when the root declares
  // none.
  uint32_t root_ac, root_sc;
  // Also the number of the node being printed in the memory lines, so it is set back to 0 before a
  // walk is repeated.
  uint32_t memory_nodes;
  // Points into the tree itself and stays valid between walks; it has a NUL within its length.
  const char *stdout_path;
  uint32_t stdout_path_len;
  uint64_t uart;         // first "arm,pl011" node's base
  uint64_t stdout_uart;  // base of the node that stdout-path names
  bool have_uart, have_stdout_uart;
  uefi_facts uefi;
  // the first generic ECAM PCI host bridge
  bool have_ecam;
  uint64_t ecam_base, ecam_size;
  uint32_t bus_first, bus_last;
};

// The state of one pass over the tree. walk_tree resets the depth and the current node's
// properties, while the facts behind f survive, so one walk can use what an earlier one found.
struct walk {
  const fdt_view *t;
  console *out;  // null: collect only
  dt_facts *f;
  char path[256];
  node_state nodes[MAX_DEPTH];
  // The number of open nodes: the current node is nodes[depth - 1] and its parent nodes[depth -
  // 2].
  int depth;
  // properties of the current node
  const uint8_t *reg, *usable, *bus_range;
  // Meaningful only while the matching pointer is not null; finish_node clears just the pointers.
  uint32_t reg_len, usable_len, bus_range_len;
  const char *device_type, *compatible;
  uint32_t compatible_len;
};

// Prints one line for each address and size pair, as in memory.0.1=0x80000000,0x10000000 for the
// second entry of the first memory node. With one cell each an entry is 8 bytes, so a 20-byte
// value gives two lines and the last 4 bytes are ignored.
void report_entries(walk &w, const char *key, const uint8_t *v, uint32_t len, uint32_t ac,
                    uint32_t sc)
{
  uint32_t entry = 4 * (ac + sc);
  // With an entry size of 0 the loop below would never advance.
  if (!entry || ac > 2 || sc > 2)
    return;
  for (uint32_t off = 0, i = 0; off + entry <= len; off += entry, i++) {
    put_str(*w.out, key);
    put_char(*w.out, '.');
    put_dec(*w.out, w.f->memory_nodes);
    put_char(*w.out, '.');
    put_dec(*w.out, i);
    put_char(*w.out, '=');
    put_hex(*w.out, read_cells(v + off, ac), 8 * (ac ? ac : 1));
    put_char(*w.out, ',');
    put_hex(*w.out, read_cells(v + off + 4 * ac, sc), 8 * (sc ? sc : 1));
    put_char(*w.out, '\n');
  }
}

// The current node's properties are complete: act on them.
void finish_node(walk &w)
{
  if (w.depth < 1)
    return;
  // A node's reg is written in the cell counts its parent declares, not its own. The root has no
  // parent and gets the defaults 2 and 1.
  const node_state &parent = w.nodes[w.depth > 1 ? w.depth - 2 : 0];
  uint32_t ac = w.depth > 1 ? parent.address_cells : 2, sc = w.depth > 1 ? parent.size_cells : 1;
  if (w.compatible && w.reg && w.reg_len >= 4 * ac && ac <= 2 &&
      strlist_has(w.compatible, w.compatible_len, "arm,pl011")) {
    uint64_t base = read_cells(w.reg, ac);
    if (!w.f->have_uart)
      w.f->uart = base, w.f->have_uart = true;
    // The path is known here only if /chosen came before this node or an earlier walk stored it,
    // which is why demo_main walks the tree twice before printing.
    const char *p = w.f->stdout_path;
    uint32_t n = w.nodes[w.depth - 1].path_len;
    if (p) {
      uint32_t i = 0;
      while (i < n && i < w.f->stdout_path_len && p[i] == w.path[i])
        i++;
      // The whole node path must match and the name must stop there or at the ':' before the
      // options. "/uart@9000:115200" names /uart@9000, whereas "/uart@90001" does not, though it
      // begins the same way.
      bool end = i == w.f->stdout_path_len || p[i] == 0 || p[i] == ':';
      if (i == n && end)
        w.f->stdout_uart = base, w.f->have_stdout_uart = true;
    }
  }
  if (w.compatible && w.reg && w.reg_len >= 4 * (ac + sc) && ac <= 2 && sc <= 2 &&
      !w.f->have_ecam && strlist_has(w.compatible, w.compatible_len, "pci-host-ecam-generic")) {
    w.f->have_ecam = true;
    w.f->ecam_base = read_cells(w.reg, ac);
    w.f->ecam_size = read_cells(w.reg + 4 * ac, sc);
    // Without a usable bus-range property the bridge is taken to cover all 256 buses.
    w.f->bus_first = 0;
    w.f->bus_last = 255;
    if (w.bus_range && w.bus_range_len >= 8)
      w.f->bus_first = be32(w.bus_range), w.f->bus_last = be32(w.bus_range + 4);
  }
  if (w.device_type && str_eq(w.device_type, "memory")) {
    if (w.out) {
      if (w.reg)
        report_entries(w, "memory", w.reg, w.reg_len, ac, sc);
      if (w.usable)
        report_entries(w, "usable_memory", w.usable, w.usable_len, ac, sc);
    }
    // Counted after printing, so the memory and usable_memory lines of one node carry the same
    // number.
    w.f->memory_nodes++;
  }
  // Cleared so that the next node does not inherit these properties.
  w.reg = w.usable = w.bus_range = nullptr;
  w.device_type = w.compatible = nullptr;
}

// Handles one property of the innermost open node. What depends on several properties (reg,
// compatible, device_type) is only remembered for finish_node, since properties come in any order;
// facts from /chosen are taken at once.
void on_prop(walk &w, const char *name, const uint8_t *v, uint32_t len)
{
  node_state &n = w.nodes[w.depth - 1];
  bool at_root = w.depth == 1;
  bool at_chosen = w.depth == 2 && str_eq(w.path, "/chosen");
  if (str_eq(name, "#address-cells") && len >= 4)
    n.address_cells = be32(v);
  else if (str_eq(name, "#size-cells") && len >= 4)
    n.size_cells = be32(v);
  else if (str_eq(name, "reg"))
    w.reg = v, w.reg_len = len;
  else if (str_eq(name, "kestu,usable-memory"))
    w.usable = v, w.usable_len = len;
  else if (str_eq(name, "bus-range"))
    w.bus_range = v, w.bus_range_len = len;
  else if (str_eq(name, "device_type"))
    w.device_type = (const char *)v;
  else if (str_eq(name, "compatible"))
    w.compatible = (const char *)v, w.compatible_len = len;
  if (at_root && str_eq(name, "#address-cells") && len >= 4)
    w.f->root_ac = be32(v);
  if (at_root && str_eq(name, "#size-cells") && len >= 4)
    w.f->root_sc = be32(v);
  if (at_chosen && str_eq(name, "stdout-path")) {
    w.f->stdout_path = (const char *)v, w.f->stdout_path_len = len;
  }
  // These properties count only with their exact length; with another length the have_ flag stays
  // false, so report_uefi can tell that a value is absent.
  if (at_chosen && len == 8 && str_eq(name, "kestu,uefi-system-table"))
    w.f->uefi.system_table = read_cells(v, 2), w.f->uefi.have_system_table = true;
  if (at_chosen && len == 8 && str_eq(name, "kestu,uefi-mmap-start"))
    w.f->uefi.mmap_start = read_cells(v, 2), w.f->uefi.have_mmap_start = true;
  if (at_chosen && len == 4 && str_eq(name, "kestu,uefi-mmap-size"))
    w.f->uefi.mmap_size = be32(v), w.f->uefi.have_mmap_size = true;
  if (at_chosen && len == 4 && str_eq(name, "kestu,uefi-mmap-desc-size"))
    w.f->uefi.desc_size = be32(v), w.f->uefi.have_desc_size = true;
  if (at_chosen && len == 4 && str_eq(name, "kestu,uefi-mmap-desc-ver"))
    w.f->uefi.desc_ver = be32(v), w.f->uefi.have_desc_ver = true;
  if (at_chosen && w.out) {
    if (str_eq(name, "bootargs") || str_eq(name, "stdout-path")) {
      put_str(*w.out, str_eq(name, "bootargs") ? "chosen.bootargs=" : "chosen.stdout_path=");
      put_text(*w.out, (const char *)v, len);
      put_char(*w.out, '\n');
    } else if (str_eq(name, "kestu,usable-memory-range")) {
      // /chosen is a child of the root, so its ranges use the root's cell counts. The walks made
      // before printing have already stored them.
      uint32_t ac = w.f->root_ac, sc = w.f->root_sc;
      if (ac <= 2 && sc <= 2 && len >= 4 * (ac + sc)) {
        put_str(*w.out, "chosen.usable_memory_range=");
        put_hex(*w.out, read_cells(v, ac), 8 * (ac ? ac : 1));
        put_char(*w.out, ',');
        put_hex(*w.out, read_cells(v + 4 * ac, sc), 8 * (sc ? sc : 1));
        put_char(*w.out, '\n');
      }
    }
  }
}

// Walks the whole tree; false when it is malformed.
bool walk_tree(walk &w)
{
  // Reads the structure block token by token, with pos kept a multiple of 4 and never beyond end.
  // Node names go into w.path, properties to on_prop, and finish_node runs once a node's
  // properties are over.
  const fdt_view &t = *w.t;
  const uint8_t *s = t.base + t.struct_off;
  uint32_t pos = 0, end = t.struct_size & ~3u;
  bool props_open = false;
  w.depth = 0;
  w.reg = w.usable = w.bus_range = nullptr;
  w.device_type = w.compatible = nullptr;
  while (pos + 4 <= end) {
    uint32_t token = be32(s + pos);
    pos += 4;
    if (token == FDT_BEGIN_NODE) {
      // A first child ends its parent's properties. The parent has to be finished now, while path
      // and depth still describe it.
      if (props_open)
        finish_node(w), props_open = false;
      if (w.depth == MAX_DEPTH)
        return false;
      const char *name = (const char *)s + pos;
      uint32_t n = 0;
      while (pos + n < end && name[n])
        n++;
      // The name ran to the end of the block without a NUL.
      if (pos + n >= end)
        return false;
      // Skips the name, its NUL and the padding: a 6-letter name at offset 4 ends at 11, so the
      // next token is at 12.
      pos = (pos + n + 1 + 3) & ~3u;
      // The parent's path is extended in place. The root is "/", so its children add no second
      // slash. A path too long for the buffer is cut short, with one byte kept for the NUL.
      uint32_t len = w.depth ? w.nodes[w.depth - 1].path_len : 0;
      if (w.depth > 1 && len < sizeof w.path - 1)
        w.path[len++] = '/';
      if (w.depth == 0)
        w.path[len++] = '/';
      for (uint32_t i = 0; i < n && len < sizeof w.path - 1; i++)
        w.path[len++] = name[i];
      w.path[len] = 0;
      // Cell counts start at the defaults for each node; they are not inherited from the parent.
      w.nodes[w.depth] = node_state{2, 1, len};
      w.depth++;
      props_open = true;
    } else if (token == FDT_END_NODE) {
      if (w.depth == 0)
        return false;
      if (props_open)
        finish_node(w), props_open = false;
      w.depth--;
      // Cuts the path back to the parent's, so the next sibling starts from there.
      w.path[w.depth ? w.nodes[w.depth - 1].path_len : 0] = 0;
      // Closing the root ends the walk; what follows it in the block is not read.
      if (w.depth == 0)
        return true;
    } else if (token == FDT_PROP) {
      if (pos + 8 > end || w.depth == 0)
        return false;
      uint32_t len = be32(s + pos), nameoff = be32(s + pos + 4);
      pos += 8;
      // Comparing len with the space left, instead of adding it to pos, keeps a huge length from
      // wrapping around.
      if (len > end - pos || nameoff >= t.strings_size)
        return false;
      const char *name = (const char *)t.base + t.strings_off + nameoff;
      uint32_t room = t.strings_size - nameoff, n = 0;
      while (n < room && name[n])
        n++;
      // The name has no NUL inside the strings block.
      if (n == room)
        return false;
      const uint8_t *v = s + pos;
      // a string property must end inside its value
      bool is_str = len > 0 && v[len - 1] == 0;
      // These four are later read as strings without a separate check, so a value that is empty or
      // lacks its final NUL is skipped. The rest of the tree is still walked.
      if (is_str || (!str_eq(name, "device_type") && !str_eq(name, "compatible") &&
                     !str_eq(name, "bootargs") && !str_eq(name, "stdout-path"))) {
        on_prop(w, name, v, len);
      }
      pos = (pos + len + 3) & ~3u;
    } else if (token == FDT_NOP) {
    } else if (token == FDT_END) {
      return w.depth == 0;
    } else {
      return false;
    }
  }
  return false;
}

// Names the processor mode for the report; a mode without a case, such as monitor mode, prints as
// "other".
const char *mode_name(uint32_t mode)
{
  switch (mode) {
  case arm::PSR_MODE_USR:
    return "usr";
  case arm::PSR_MODE_FIQ:
    return "fiq";
  case arm::PSR_MODE_IRQ:
    return "irq";
  case arm::PSR_MODE_SVC:
    return "svc";
  case arm::PSR_MODE_ABT:
    return "abt";
  case arm::PSR_MODE_HYP:
    return "hyp";
  case arm::PSR_MODE_UND:
    return "und";
  case arm::PSR_MODE_SYS:
    return "sys";
  default:
    return "other";
  }
}

// Lists the memory banks of an ATAG list. Each tag starts with its size in words, header included,
// and its kind.
void report_atags(console &c, const uint32_t *tag)
{
  key_str(c, "boot_data", "atags");
  // At most 64 tags are read, so a list without an end marker cannot keep the loop going.
  for (uint32_t i = 0, banks = 0; i < 64; i++) {
    uint32_t size = tag[0], kind = tag[1];
    // A size below 2 could not even hold the header, and 0 would leave the loop on the same tag.
    if (kind == ATAG_NONE || size < 2 || size > 0x1000)
      break;
    // Four words are the header, the bank's size and its start; the start is printed first, as in
    // the device-tree lines.
    if (kind == ATAG_MEM && size >= 4) {
      put_str(c, "atag_mem.");
      put_dec(c, banks++);
      put_char(c, '=');
      put_hex(c, tag[3], 8);
      put_char(c, ',');
      put_hex(c, tag[2], 8);
      put_char(c, '\n');
    }
    tag += size;
  }
}

}  // namespace

// Entered with the address of the record entry.S built. It finds the UART, prints the facts, then
// derives one verdict from the checksum, the entry state and the UEFI checks, and leaves through
// semihosting.
extern "C" [[noreturn]] void demo_main(const entry_record *e)
{
  console c;
  c.uart = 0;
  c.used = 0;

  // The device tree first, to find the UART the report should also go to.
  fdt_view t;
  dt_facts f = {};
  f.root_ac = 2;
  f.root_sc = 1;
  bool is_fdt = fdt_open((const void *)(uintptr_t)e->r2, t);
  bool fdt_ok = false;
  if (is_fdt) {
    walk w;
    w.t = &t;
    w.out = nullptr;
    w.f = &f;
    fdt_ok = walk_tree(w);  // collects stdout-path
    // /chosen may come after the UART it names, so a second silent walk compares the nodes with
    // the path found by the first. The memory nodes would otherwise be counted twice.
    if (fdt_ok && f.stdout_path) {
      f.memory_nodes = 0;
      fdt_ok = walk_tree(w);  // matches the node it names
    }
    // The console that stdout-path names wins; otherwise the first PL011 is used. The address must
    // fit 32 bits, as the code runs without an MMU.
    uint64_t uart = f.have_stdout_uart ? f.stdout_uart : f.uart;
    if (fdt_ok && (f.have_uart || f.have_stdout_uart) && uart < 0x100000000ull)
      c.uart = (uint32_t)uart;
  }

  // Starts the report on a line of its own, whatever was printed before.
  put_str(c, "\n");
  key_str(c, "demo", "begin");
  key_hex(c, "r0", e->r0);
  key_hex(c, "r1", e->r1);
  key_hex(c, "r2", e->r2);
  key_hex(c, "cpsr", e->cpsr);
  uint32_t mode = e->cpsr & arm::PSR_MODE_MASK;
  key_str(c, "mode", mode_name(mode));
  key_str(c, "irq_masked", e->cpsr & arm::PSR_I ? "1" : "0");
  key_str(c, "fiq_masked", e->cpsr & arm::PSR_F ? "1" : "0");
  key_hex(c, "sctlr", e->sctlr);
  key_str(c, "mmu", e->sctlr & arm::SCTLR_M ? "1" : "0");
  key_str(c, "dcache", e->sctlr & arm::SCTLR_C ? "1" : "0");
  key_str(c, "icache", e->sctlr & arm::SCTLR_I ? "1" : "0");
  bool hyp = mode == arm::PSR_MODE_HYP;
  if (hyp) {
    key_hex(c, "hsctlr", e->hsctlr);
    key_str(c, "hyp_mmu", e->hsctlr & arm::SCTLR_M ? "1" : "0");
    key_str(c, "hyp_dcache", e->hsctlr & arm::SCTLR_C ? "1" : "0");
    key_hex(c, "hvbar", e->hvbar);
  }
  key_hex(c, "midr", read_midr());
  key_hex(c, "load_address", e->load_address);
  if (e->has_counter) {
    put_str(c, "counter=");
    put_hex(c, (uint64_t)e->counter_hi << 32 | e->counter_lo, 16);
    put_char(c, '\n');
    key_hex(c, "cntfrq", read_cntfrq());
  } else {
    key_str(c, "counter", "none");
  }

  // The header's size and CRC words lie below offset 0x10, where the checksum starts, so the CRC
  // does not cover itself. An image of 0x5010 bytes has 0x5000 bytes checked.
  const uint8_t *image = (const uint8_t *)(uintptr_t)e->load_address;
  uint32_t size = *(const uint32_t *)(image + DEMO_HEADER_SIZE_OFFSET);
  uint32_t expected = *(const uint32_t *)(image + DEMO_HEADER_CRC_OFFSET);
  uint32_t actual = crc32(image + DEMO_CRC_START, size - DEMO_CRC_START);
  key_hex(c, "image_size", size);
  key_hex(c, "crc_expected", expected);
  key_hex(c, "crc_actual", actual);
  key_str(c, "crc", actual == expected ? "ok" : "bad");

  if (is_fdt) {
    key_str(c, "boot_data", fdt_ok ? "fdt" : "fdt-malformed");
    key_hex(c, "fdt_size", t.total);
    if (fdt_ok) {
      key_hex(c, "address_cells", f.root_ac);
      key_hex(c, "size_cells", f.root_sc);
      // The third walk prints. It repeats a walk that has already succeeded on the same tree, so
      // its result is not needed.
      walk w;
      w.t = &t;
      w.out = &c;
      w.f = &f;
      f.memory_nodes = 0;
      walk_tree(w);
      put_str(c, "memory_nodes=");
      put_dec(c, f.memory_nodes);
      put_char(c, '\n');
      if (c.uart)
        key_hex(c, "uart", c.uart);
      if (f.have_ecam)
        report_pci(c, f.ecam_base, f.ecam_size, f.bus_first, f.bus_last);
    }
  } else if (e->r2 && !(e->r2 & 3) && ((const uint32_t *)(uintptr_t)e->r2)[1] == ATAG_CORE) {
    // Reached only for a non-null, word-aligned r2 whose second word, the kind of the first tag,
    // is ATAG_CORE.
    report_atags(c, (const uint32_t *)(uintptr_t)e->r2);
  } else {
    key_str(c, "boot_data", "none");
  }

  // On the UEFI road: what the EFI stub handed over besides the tree. (The
  // start-up code's continuation can also be entered by a test without any
  // firmware; its tree then has no UEFI properties and nothing to report.)
  bool uefi_ok = true;
  // Off this road uefi_ok stays true, so a boot without UEFI can still pass.
  if (e->r1 == MACHINE_NUMBER_UEFI && f.uefi.have_system_table) {
    uefi_ok = is_fdt && fdt_ok &&
              report_uefi(c, f.uefi, uefi_start{e->r2, t.total, e->load_address, size});
    key_str(c, "uefi", uefi_ok ? "ok" : "bad");
  }

  // The state a kernel needs at entry: the checks the tests do not repeat.
  bool entry_mode_ok =
      hyp ? !(e->hsctlr & (arm::SCTLR_M | arm::SCTLR_C))
          : mode == arm::PSR_MODE_SVC && (e->cpsr & arm::PSR_I) && (e->cpsr & arm::PSR_F);
  // The MMU and data cache must be off, but the instruction cache may be on. Hyp mode is judged by
  // hsctlr as well; any other entry must be SVC mode with IRQ and FIQ masked.
  bool pass = actual == expected && e->r0 == 0 && !(e->sctlr & (arm::SCTLR_M | arm::SCTLR_C)) &&
              entry_mode_ok && uefi_ok;
  key_str(c, "result", pass ? "pass" : "fail");
  key_str(c, "demo", "end");
  // Lines ended by a newline are out already; this would send an unfinished one.
  if (c.used)
    flush(c);
  // On 32-bit ARM the reason code itself goes in r1, not a pointer to it. QEMU exits with status 0
  // for the application-exit code and 1 for the other.
  semihost(SEMIHOSTING_SYS_EXIT, pass ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR);
  // Keeps the function from returning should the host resume it after the exit call.
  for (;;) {
  }
}
