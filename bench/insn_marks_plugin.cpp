// A QEMU TCG plugin for the boot-cost benchmark: counts the guest
// instructions executed inside one address range (the image) and outside it
// (the firmware, and the kernel once it runs), and each time the processor
// reaches one of the given mark addresses writes both counts, as they stand
// before the marked instruction, as a line "mark MARK INSIDE OUTSIDE" to a
// file. Before each such line come lines "block ADDRESS COUNT": the
// instructions executed since the previous mark in the translation block at
// ADDRESS inside the range (one line per block that ran).
//
//   qemu-system-arm ... -plugin insn_marks_plugin.so,out=PATH,lo=HEX,hi=HEX,mark=HEX,mark=HEX...
//
// lo..hi (hi excluded) is the inside range; MARK in the output is the index
// of the mark among the mark= arguments. Counting is by translation block
// (one inline add as the block starts), so a mark in the middle of a block
// takes off the instructions from the mark to the block's end, which have
// not run yet, and gives them to the next step. Exact as long as blocks run
// to their end, which they do but for a fault in the middle of one.
//
// QEMU's plugin interface is plain C with a small, versioned ABI; these are
// our own declarations of the few calls this plugin makes (API version 1, as
// QEMU 7.2 has it).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" {

typedef uint64_t qemu_plugin_id_t;
struct qemu_info_t;  // not read here
struct qemu_plugin_tb;
struct qemu_plugin_insn;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn *insn,
                                            qemu_plugin_vcpu_udata_cb_t cb,
                                            enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);

__attribute__((visibility("default"))) extern const int qemu_plugin_version;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const struct qemu_info_t *info,
                                                               int argc, char **argv);
}

const int qemu_plugin_version = 1;

namespace {

constexpr int MAX_MARKS = 64;
constexpr uint64_t MAX_LINES = 1000000;  // a mark in a hot loop must not fill the disk

uint64_t inside_count;   // instructions run inside lo..hi
uint64_t outside_count;  // and everywhere else
uint64_t range_lo, range_hi;
uint64_t marks[MAX_MARKS];
int mark_count;
FILE *out;
uint64_t lines;  // written so far

// One translation of a block inside the range.
struct block {
  uint64_t address;
  uint64_t insns;     // instructions in the block
  uint64_t runs;      // times it started (the inline add)
  uint64_t reported;  // runs already written out
  uint64_t carried;   // instructions of a run cut by a mark, owed to the next step
};
std::vector<block *> blocks;

// What one marked instruction of one translation needs at run time.
struct mark_site {
  int mark;          // index among the mark= arguments
  block *in;         // the block, when it lies inside lo..hi
  uint64_t not_yet;  // instructions of the block from the mark to its end
};

void on_mark(unsigned int, void *userdata)
{
  const mark_site *site = (const mark_site *)userdata;
  if (lines >= MAX_LINES)
    return;
  for (block *b : blocks) {
    uint64_t ran = (b->runs - b->reported) * b->insns + b->carried;
    if (b == site->in)
      ran -= site->not_yet;
    b->reported = b->runs;
    b->carried = 0;
    if (ran == 0)
      continue;
    fprintf(out, "block %llx %llu\n", (unsigned long long)b->address, (unsigned long long)ran);
    lines++;
  }
  if (site->in != nullptr)
    site->in->carried = site->not_yet;
  uint64_t inside = inside_count - (site->in != nullptr ? site->not_yet : 0);
  uint64_t outside = outside_count - (site->in != nullptr ? 0 : site->not_yet);
  fprintf(out, "mark %d %llu %llu\n", site->mark, (unsigned long long)inside,
          (unsigned long long)outside);
  lines++;
  fflush(out);  // QEMU may end through exit() without the plugin's at-exit hook
}

void on_translate(qemu_plugin_id_t, struct qemu_plugin_tb *tb)
{
  size_t n = qemu_plugin_tb_n_insns(tb);
  uint64_t pc = qemu_plugin_tb_vaddr(tb);
  block *in = nullptr;
  if (pc >= range_lo && pc < range_hi) {
    in = new block{pc, n, 0, 0, 0};
    blocks.push_back(in);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &in->runs, 1);
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64,
                                           in != nullptr ? &inside_count : &outside_count, n);
  for (size_t i = 0; i < n; ++i) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    uint64_t at = qemu_plugin_insn_vaddr(insn);
    for (int m = 0; m < mark_count; ++m) {
      if (marks[m] != at)
        continue;
      // One record per translation; a block translated again gets a new one.
      mark_site *site = new mark_site{m, in, n - i};
      qemu_plugin_register_vcpu_insn_exec_cb(insn, on_mark, QEMU_PLUGIN_CB_NO_REGS, site);
    }
  }
}

void on_exit(qemu_plugin_id_t, void *)
{
  if (out != nullptr)
    fclose(out);
  out = nullptr;
}

bool parse_hex(const char *text, uint64_t *value)
{
  char *end = nullptr;
  *value = strtoull(text, &end, 16);
  return end != text && *end == '\0';
}

}  // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const struct qemu_info_t *, int argc, char **argv)
{
  const char *path = nullptr;
  bool have_lo = false, have_hi = false;
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    bool ok = true;
    if (strncmp(arg, "out=", 4) == 0) {
      path = arg + 4;
    } else if (strncmp(arg, "lo=", 3) == 0) {
      ok = have_lo = parse_hex(arg + 3, &range_lo);
    } else if (strncmp(arg, "hi=", 3) == 0) {
      ok = have_hi = parse_hex(arg + 3, &range_hi);
    } else if (strncmp(arg, "mark=", 5) == 0 && mark_count < MAX_MARKS) {
      ok = parse_hex(arg + 5, &marks[mark_count++]);
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "insn_marks_plugin: bad or too many arguments at '%s'\n", arg);
      return -1;
    }
  }
  if (path == nullptr || !have_lo || !have_hi) {
    fprintf(stderr, "insn_marks_plugin: needs out=PATH, lo=HEX and hi=HEX\n");
    return -1;
  }
  out = fopen(path, "w");
  if (out == nullptr) {
    fprintf(stderr, "insn_marks_plugin: cannot write %s\n", path);
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_exit, nullptr);
  return 0;
}
