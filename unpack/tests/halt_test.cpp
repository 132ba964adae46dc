/*
 * Checks the exact text of the halt routines on the host: the halt hook jumps back out of each
 * call, and the recorded output is then compared whole.
 */
#include <gtest/gtest.h>
#include <setjmp.h>

#include "unpack/halt.h"

namespace {

jmp_buf halt_return;

[[noreturn]] void back_to_test(void) { longjmp(halt_return, 1); }

// Runs a halting routine; returns what reached the output hook.
template <typename F>
std::string output_of_halt(F halt)
{
  host_clear_boot_output();
  host_halt_hook = back_to_test;
  // The first pass gets 0 and runs the halt; the hook's longjmp arrives here with 1 and so skips
  // the failure.
  if (setjmp(halt_return) == 0) {
    halt();
    ADD_FAILURE() << "the halt returned";
  }
  host_halt_hook = nullptr;
  return std::string(host_boot_output, host_boot_output_length);
}

TEST(halt, frames_the_message)
{
  EXPECT_EQ(output_of_halt([] { halt_with_message("XZ-compressed data is corrupt"); }),
            "\n\nXZ-compressed data is corrupt\n\n -- System halted");
  EXPECT_EQ(output_of_halt([] { halt_with_message(""); }), "\n\n\n\n -- System halted");
}

TEST(halt, fixed_messages)
{
  EXPECT_EQ(output_of_halt([] { report_division_by_zero(); }),
            "\n\nAttempting division by 0!\n\n -- System halted");
  EXPECT_EQ(output_of_halt([] { report_buffer_overflow(1, 2, 3); }),
            "\n\ndetected buffer overflow\n\n -- System halted");
}

// With a null hook the halt aborts, so EXPECT_DEATH runs it in a child process.
TEST(halt, without_a_hook_the_host_process_ends) { EXPECT_DEATH(halt_with_message("x"), ""); }

}  // namespace
