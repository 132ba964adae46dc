// libFuzzer target over the decoder's layers with a bounded output: the
// one-shot entry has no output bound by design, so this drives
// run_container_decoder with an io_window whose capacity the first three
// input bytes choose (0 to 1 MiB). Input and output are exactly sized heap
// blocks, so AddressSanitizer sees any access outside them. Where the
// decoder accepts a stream, liblzma (when linked) must decode it to the
// same bytes.
#include <stdlib.h>
#include <string.h>

#include "unpack/heap.h"
#include "unpack/xz/xz_layers.h"

#if defined(KESTU_FUZZ_WITH_LIBLZMA)
#include <lzma.h>
#endif

namespace {

alignas(8) uint8_t decoder_heap[0x10000];

[[noreturn]] void fail(void) { __builtin_trap(); }

#if defined(KESTU_FUZZ_WITH_LIBLZMA)
void compare_with_liblzma(const uint8_t *in, uint32_t in_size, const uint8_t *out,
                          uint32_t out_size)
{
  uint64_t memlimit = 64u << 20;
  size_t in_pos = 0, out_pos = 0;
  uint8_t *ref = static_cast<uint8_t *>(malloc(out_size + 1));
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &in_pos, in_size, ref,
                                                 &out_pos, out_size + 1);
  // Not compared: a window beyond the memory limit, and data liblzma
  // calls corrupt. This decoder accepts more by design: it never tests
  // the first of an LZMA chunk's five range-decoder start bytes, which
  // liblzma requires to be 0; whatever else it accepts has passed its
  // ledgers and (with check type 1) the CRC-32 of every block.
  if (ret != LZMA_MEMLIMIT_ERROR && ret != LZMA_MEM_ERROR && ret != LZMA_DATA_ERROR) {
    if (ret != LZMA_OK || in_pos != in_size || out_pos != out_size ||
        memcmp(ref, out, out_size) != 0)
      fail();
  }
  free(ref);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 3 || size > 0xFFFFFFFFu)
    return 0;
  const uint32_t capacity = data[0] | data[1] << 8 | (data[2] & 0x0F) << 16;
  const uint32_t in_size = static_cast<uint32_t>(size - 3);
  uint8_t *in = static_cast<uint8_t *>(malloc(in_size));
  memcpy(in, data + 3, in_size);
  uint8_t *out = static_cast<uint8_t *>(malloc(capacity));

  heap_base = reinterpret_cast<uintptr_t>(decoder_heap);
  heap_limit = heap_base + sizeof decoder_heap;
  heap_next = 0;
  heap_live_count = 0;
  build_crc_lookup_table();
  container_decoder *d = new_container_decoder();
  if (d == nullptr)
    fail();
  io_window w{in, 0, in_size, out, 0, capacity};
  const unpack_status status = run_container_decoder(d, &w);
  free_container_decoder(d);

  if (heap_live_count != 0 || heap_next != heap_base)
    fail();
  if (w.in_pos > in_size || w.out_pos > capacity)
    fail();
  switch (status) {
  case UNPACK_END:
#if defined(KESTU_FUZZ_WITH_LIBLZMA)
    compare_with_liblzma(in, w.in_pos, out, w.out_pos);
#endif
    break;
  case UNPACK_BAD_MAGIC:
  case UNPACK_UNSUPPORTED:
  case UNPACK_CORRUPT:
  case UNPACK_STALLED:
    break;
  default:
    fail();  // the container never stops for want of input
  }
  free(in);
  free(out);
  return 0;
}
