// The stack guard's got_table word, from the image's link-time symbols. The
// image is linked at address 0, and the stub reaches every symbol relative to
// the program counter: a symbol's address here is its run-time address, and
// its link-time address is its distance from the image's first byte. The
// word itself is found and rewritten by the start-up code's routine, the one
// its own entry and the continuation use.
#include "efi_stub/core/image.h"

extern "C" {
extern const char boot_image_header[];  // offset 0 of the file
extern const uint32_t __stack_chk_guard;
// The first got_table word that holds `from` gets `to`; returns the word, or
// null when none holds `from`.
uint32_t *replace_got_word(uint32_t from, uint32_t to);
}

namespace {

uint32_t run_address(const void *p) { return (uint32_t)(uintptr_t)p; }
uint32_t link_address(const void *p) { return run_address(p) - run_address(boot_image_header); }

}  // namespace

void rebase_stack_guard_word()
{
  replace_got_word(link_address(&__stack_chk_guard), run_address(&__stack_chk_guard));
}

void restore_stack_guard_word()
{
  replace_got_word(run_address(&__stack_chk_guard), link_address(&__stack_chk_guard));
}
