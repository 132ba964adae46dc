// Character output and the halt that ends every failure of the unpacking.
#pragma once

#include <stdint.h>

extern "C" {
// The output hook every text of the unpacking passes through, one character
// at a time. In the image it writes nothing; host builds record the
// characters (host_boot_output below) so tests can read them.
void put_boot_char(char c);

// Passes "\n\n", the message and "\n\n -- System halted" to put_boot_char,
// then spins forever. Its form is that of the decoder's report callback.
[[noreturn]] void halt_with_message(const char *message);

// The integer-division runtime's divide-by-zero hook ends here.
[[noreturn]] void report_division_by_zero(void);

// Fail routine of libfdt's buffer-overflow checks; the values are ignored.
[[noreturn]] void report_buffer_overflow(uint32_t, uint32_t, uint32_t);

#if defined(KESTU_HOST)
// Host-only test seam. Every character passed to put_boot_char is appended to
// host_boot_output (NUL-terminated, the rest dropped when it is full);
// host_boot_output_length counts the characters kept.
extern char host_boot_output[4096];
extern uint32_t host_boot_output_length;
void host_clear_boot_output(void);

// Called by halt_with_message where the image spins; a test sets it to a
// routine that longjmps back to the test. When it is null or returns, the
// host process aborts instead of spinning.
extern void (*host_halt_hook)(void);
#endif
}
