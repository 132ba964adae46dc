// The running image, from its link-time symbols. The image is linked at
// address 0, and the stub reaches every symbol relative to the program
// counter: a symbol's address here is its run-time address, and its link-time
// address is its distance from the image's first byte.
#include "efi_stub/core/image.h"

extern "C" {
extern const char boot_image_header[];  // offset 0 of the file
extern const char boot_stack_top[];     // top of the 4 KiB stack
extern const char boot_heap_end[];      // top of the 64 KiB heap
extern uint32_t got_table[];
extern uint32_t got_table_end[];
extern const uint32_t __stack_chk_guard;
}

namespace {

uint32_t run_address(const void *p) { return (uint32_t)(uintptr_t)p; }
uint32_t link_address(const void *p) { return run_address(p) - run_address(boot_image_header); }

// Rewrites the first got_table word that holds `from` with `to`.
void replace_got_word(uint32_t from, uint32_t to) {
  for (uint32_t *word = got_table; word < got_table_end; ++word) {
    if (*word == from) {
      *word = to;
      return;
    }
  }
}

}  // namespace

image_extent running_image_extent() {
  uint32_t start = run_address(boot_image_header);
  // The PE/COFF header's SizeOfImage: the stack's top, rounded up to 512.
  uint32_t declared_size = (link_address(boot_stack_top) + 511) & ~511u;
  return image_extent{start, start + declared_size, run_address(boot_heap_end)};
}

void rebase_stack_guard_word() {
  replace_got_word(link_address(&__stack_chk_guard), run_address(&__stack_chk_guard));
}

void restore_stack_guard_word() {
  replace_got_word(run_address(&__stack_chk_guard), link_address(&__stack_chk_guard));
}
