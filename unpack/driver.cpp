#include "unpack/driver.h"

#include "unpack/halt.h"
#include "unpack/heap.h"
#include "unpack/xz/xz.h"

namespace {

void put_boot_text(const char *text)
{
  while (*text != '\0')
    put_boot_char(*text++);
}

}  // namespace

uint32_t decompress_payload(uintptr_t destination, uintptr_t heap_start, uintptr_t heap_end)
{
  heap_base = heap_start;
  heap_limit = heap_end;
  put_boot_text("Uncompressing Kestu...");
  // The input runs to the end of the size word; the decoder stops at the
  // stream's footer and reads nothing of it.
  const uint32_t in_size = static_cast<uint32_t>(payload_end - kernel_payload);
  if (unpack_xz_buffer(kernel_payload, in_size, reinterpret_cast<uint8_t *>(destination),
                       halt_with_message) != 0)
    halt_with_message("decompressor returned an error");
  put_boot_text(" done, booting the kernel.\n");
  return 0;
}
