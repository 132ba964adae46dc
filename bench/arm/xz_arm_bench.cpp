// The decoder on ARM, as a static program for qemu-arm's user mode (raw
// system calls, no C library): reads "decoded size (4 bytes, little-endian)
// + XZ stream" from stdin, decodes it with unpack_xz_buffer several times and
// prints the best time in nanoseconds and the CRC-32 of the output. Run by
// bench/run_xz_bench.py, beside liblzma_arm_bench on the same input.
#include <stdint.h>

#include "bench/arm/user_syscalls.h"
#include "unpack/heap.h"
#include "unpack/xz/xz.h"
#include "unpack/xz/xz_layers.h"

using namespace arm_bench;

namespace {

constexpr int RUNS = 3;

void report_failure(const char *message)
{
  write_text("decoder: ");
  write_text(message);
  write_text("\n");
  exit_with(1);
}

alignas(8) uint8_t input[24u << 20];
alignas(8) uint8_t output[96u << 20];
alignas(8) uint8_t decoder_heap[0x10000];

}  // namespace

extern "C" [[noreturn]] void bench_main(void)
{
  const uint32_t size = read_stdin(input, sizeof input);
  if (size < 4 || size == sizeof input)
    report_failure("input missing or too large");
  const uint32_t decoded = decoded_size(input);
  if (decoded > sizeof output)
    report_failure("output too large");
  heap_base = reinterpret_cast<uintptr_t>(decoder_heap);
  heap_limit = heap_base + sizeof decoder_heap;
  uint64_t best = ~static_cast<uint64_t>(0);
  for (int run = 0; run < RUNS; ++run) {
    const uint64_t start = now_ns();
    unpack_xz_buffer(input + 4, size - 4, output, report_failure);
    const uint64_t t = now_ns() - start;
    if (t < best)
      best = t;
  }
  write_result(best, accumulate_crc32(output, decoded, 0));
  exit_with(0);
}

ARM_BENCH_START(bench_main);
