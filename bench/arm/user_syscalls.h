// User-mode scaffolding for the ARM benchmarks under qemu-arm, through the
// system-call interface its user mode offers: raw system calls (svc 0, the
// number in r7; there is no C library), text and number output, a
// monotonic clock and the stdin reader. Shared by the image decoder's
// benchmark and liblzma's.
#pragma once

#include <stdint.h>

namespace arm_bench {

constexpr long SYS_EXIT = 1;
constexpr long SYS_READ = 3;
constexpr long SYS_WRITE = 4;
constexpr long SYS_CLOCK_GETTIME = 263;
constexpr long CLOCK_MONOTONIC = 1;

inline long system_call(long number, long a, long b, long c)
{
  register long r0 asm("r0") = a;
  register long r1 asm("r1") = b;
  register long r2 asm("r2") = c;
  register long r7 asm("r7") = number;
  asm volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return r0;
}

[[noreturn]] inline void exit_with(long status)
{
  for (;;)
    system_call(SYS_EXIT, status, 0, 0);
}

inline void write_text(const char *s)
{
  long n = 0;
  while (s[n] != '\0')
    ++n;
  system_call(SYS_WRITE, 1, reinterpret_cast<long>(s), n);
}

inline void write_number(uint64_t v)
{
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  write_text(buf + i);
}

inline uint64_t now_ns(void)
{
  struct {
    int32_t sec;
    int32_t nsec;
  } ts;
  system_call(SYS_CLOCK_GETTIME, CLOCK_MONOTONIC, reinterpret_cast<long>(&ts), 0);
  return static_cast<uint64_t>(ts.sec) * 1000000000u + static_cast<uint32_t>(ts.nsec);
}

// Reads all of stdin into buffer (capacity bytes); returns the byte count.
// A full buffer means the input did not fit.
inline uint32_t read_stdin(uint8_t *buffer, uint32_t capacity)
{
  uint32_t size = 0;
  for (;;) {
    const long n = system_call(SYS_READ, 0, reinterpret_cast<long>(buffer + size), capacity - size);
    if (n <= 0)
      return size;
    size += static_cast<uint32_t>(n);
  }
}

// The benchmark input: decoded size (4 bytes, little-endian) + XZ stream.
inline uint32_t decoded_size(const uint8_t *input)
{
  return input[0] | input[1] << 8 | input[2] << 16 | static_cast<uint32_t>(input[3]) << 24;
}

// The result line both benchmarks print.
inline void write_result(uint64_t best_ns, uint32_t crc)
{
  write_text("ns ");
  write_number(best_ns);
  write_text(" crc32 ");
  write_number(crc);
  write_text("\n");
}

}  // namespace arm_bench

// Entry from the kernel: the stack is set up already.
#define ARM_BENCH_START(main_function) \
  asm(".text\n.global _start\n.type _start, %function\n_start:\n    bl " #main_function "\n")
