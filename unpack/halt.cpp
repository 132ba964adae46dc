#include "unpack/halt.h"

namespace {

void put_boot_text(const char *text)
{
  while (*text != '\0')
    put_boot_char(*text++);
}

}  // namespace

#if defined(KESTU_HOST)
#include <stdlib.h>

char host_boot_output[4096];
uint32_t host_boot_output_length;
void (*host_halt_hook)(void);

void host_clear_boot_output(void)
{
  host_boot_output_length = 0;
  host_boot_output[0] = '\0';
}

void put_boot_char(char c)
{
  if (host_boot_output_length + 1 < sizeof host_boot_output) {
    host_boot_output[host_boot_output_length++] = c;
    host_boot_output[host_boot_output_length] = '\0';
  }
}
#else
// Nothing is connected to the hook in this image: the text goes nowhere.
void put_boot_char(char c) { (void)c; }
#endif

void halt_with_message(const char *message)
{
  put_boot_text("\n\n");
  put_boot_text(message);
  put_boot_text("\n\n -- System halted");
#if defined(KESTU_HOST)
  if (host_halt_hook != nullptr)
    host_halt_hook();
  abort();
#else
  // Interrupt masks, caches and the MMU stay as they are.
  for (;;)
    asm volatile("b .");
#endif
}

void report_division_by_zero(void) { halt_with_message("Attempting division by 0!"); }

void report_buffer_overflow(uint32_t, uint32_t, uint32_t)
{
  halt_with_message("detected buffer overflow");
}
