// The hooks that the image's libraries call into: the stack protector of
// libfdt (built with stack protection) and libgcc's division by zero. Each
// failure ends in halt_with_message.
#include <stdint.h>

#include "unpack/halt.h"

extern "C" {

// libfdt's protected functions copy this word into their frame and compare
// the copy on return. It is read-only data, so its value is right from the
// first instruction wherever the image runs; libfdt reaches it through its
// got_table word, which the start-up code keeps valid for the RAM-start check
// (it runs before the address fix-up; see boot_entry.S). The value holds a NUL,
// a line feed and a carriage return, which end most runaway string copies.
extern const uint32_t __stack_chk_guard;
const uint32_t __stack_chk_guard = 0xff0a0d00u;

[[noreturn]] void __stack_chk_fail(void) { halt_with_message("stack smashing detected"); }

// libgcc calls these when a 32-bit or 64-bit division has a divisor of 0.
[[noreturn]] void __aeabi_idiv0(void) { report_division_by_zero(); }

[[noreturn]] void __aeabi_ldiv0(void) { report_division_by_zero(); }

}  // extern "C"
