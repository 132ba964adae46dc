// liblzma's own ARM build (Debian's liblzma-dev:armhf, a hard-float Thumb-2
// library) on the same input as xz_arm_bench, under the same qemu-arm:
// lzma_stream_buffer_decode several times, best time and CRC-32 printed
// exactly as xz_arm_bench prints them. No C library: the few routines the
// library's decoder needs (allocation through its allocator hook, lib/'s
// memory routines, the stack-protector words) are given here.
#include <stddef.h>
#include <stdint.h>

#include "bench/arm/user_syscalls.h"

using namespace arm_bench;

// liblzma's interface, declared here: the armhf package's lzma.h wants a C
// library's headers, which this program has none of.
extern "C" {
struct lzma_allocator {
  void *(*alloc)(void *opaque, size_t count, size_t size);
  void (*free)(void *opaque, void *pointer);
  void *opaque;
};
int lzma_stream_buffer_decode(uint64_t *memlimit, uint32_t flags, const lzma_allocator *allocator,
                              const uint8_t *in, size_t *in_pos, size_t in_size, uint8_t *out,
                              size_t *out_pos, size_t out_size);
uint32_t lzma_crc32(const uint8_t *buf, size_t size, uint32_t crc);
constexpr int LZMA_OK = 0;
}

namespace {

constexpr int RUNS = 3;

alignas(8) uint8_t input[24u << 20];
alignas(8) uint8_t output[96u << 20];
alignas(8) uint8_t arena[40u << 20];  // the decoder's state and dictionary for one run
size_t arena_used;

// Bump allocation, rewound before each run: every run gets the same memory.
void *arena_alloc(void *, size_t count, size_t size)
{
  const size_t bytes = (count * size + 15) & ~static_cast<size_t>(15);
  if (bytes > sizeof arena - arena_used)
    return nullptr;
  void *p = arena + arena_used;
  arena_used += bytes;
  return p;
}
void arena_free(void *, void *) {}

[[noreturn]] void fail(const char *message)
{
  write_text("liblzma: ");
  write_text(message);
  write_text("\n");
  exit_with(1);
}

}  // namespace

// What the library's objects call besides itself: the memory routines come
// from lib/ (built into this program), the rest is here.
extern "C" {
// Allocation goes through the allocator hook; these are never reached.
void *malloc(size_t) { fail("malloc called"); }
void *calloc(size_t, size_t) { fail("calloc called"); }
void free(void *) { fail("free called"); }
uintptr_t __stack_chk_guard = 0x2f8a3b19;
[[noreturn]] void __stack_chk_fail(void) { fail("stack smashing detected"); }

[[noreturn]] void bench_main(void)
{
  const uint32_t size = read_stdin(input, sizeof input);
  if (size < 4 || size == sizeof input)
    fail("input missing or too large");
  const uint32_t decoded = decoded_size(input);
  if (decoded > sizeof output)
    fail("output too large");
  const lzma_allocator allocator = {arena_alloc, arena_free, nullptr};
  uint64_t best = ~static_cast<uint64_t>(0);
  for (int run = 0; run < RUNS; ++run) {
    arena_used = 0;
    uint64_t memlimit = ~static_cast<uint64_t>(0);
    size_t in_pos = 4, out_pos = 0;
    const uint64_t start = now_ns();
    const int r = lzma_stream_buffer_decode(&memlimit, 0, &allocator, input, &in_pos, size, output,
                                            &out_pos, decoded);
    const uint64_t t = now_ns() - start;
    if (r != LZMA_OK || out_pos != decoded)
      fail("decoding failed");
    if (t < best)
      best = t;
  }
  write_result(best, lzma_crc32(output, decoded, 0));
  exit_with(0);
}
}

ARM_BENCH_START(bench_main);
