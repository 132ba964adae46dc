// What the stub knows of the image it runs in: the one got_table word that
// Debian's libfdt reads before the image has fixed up its addresses.
#pragma once

#include <stdint.h>

// libfdt is built with stack protection and reads __stack_chk_guard through
// its got_table word, which holds the guard's link-time address until the
// start-up code adds the load offset. Around the stub's libfdt work that word
// holds the guard's run-time address; restore puts the link-time value back,
// so the fix-up finds every word as linked. (The continuation puts it back as
// well, for the road that never returns here.)
void rebase_stack_guard_word();
void restore_stack_guard_word();
