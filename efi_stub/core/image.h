// What the stub knows of the image it runs in: where the firmware put it,
// how far the memory its unpacking uses reaches, and the one got_table word
// that Debian's libfdt reads before the image has fixed up its addresses.
#pragma once

#include <stdint.h>

// Run-time addresses of the image in memory.
struct image_extent {
  uint32_t start;     // the first byte of the file (the boot-image header)
  uint32_t declared_end;  // start + the image size the PE/COFF header declares
  uint32_t heap_end;  // end of the unpacking heap, beyond declared_end
};

// The running image's extent (image build: from its link-time symbols; host
// tests supply their own).
image_extent running_image_extent();

// libfdt is built with stack protection and reads __stack_chk_guard through
// its got_table word, which holds the guard's link-time address until the
// start-up code adds the load offset. Around the stub's libfdt work that word
// holds the guard's run-time address; restore puts the link-time value back,
// so the fix-up finds every word as linked. (The continuation puts it back as
// well, for the road that never returns here.)
void rebase_stack_guard_word();
void restore_stack_guard_word();
