// The decoder on ARM, as a static Linux program for qemu-arm (user mode):
// reads "decoded size (4 bytes, little-endian) + XZ stream" from stdin,
// decodes it with unpack_xz_buffer several times and prints the best time in
// nanoseconds and the CRC-32 of the output, through raw system calls (svc 0;
// there is no C library here). Run by bench/run_xz_bench.py.
#include <stdint.h>

#include "unpack/heap.h"
#include "unpack/xz/xz.h"
#include "unpack/xz/xz_layers.h"

namespace {

constexpr long SYS_EXIT = 1;
constexpr long SYS_READ = 3;
constexpr long SYS_WRITE = 4;
constexpr long SYS_CLOCK_GETTIME = 263;
constexpr long CLOCK_MONOTONIC = 1;
constexpr int RUNS = 3;

long system_call(long number, long a, long b, long c)
{
    register long r0 asm("r0") = a;
    register long r1 asm("r1") = b;
    register long r2 asm("r2") = c;
    register long r7 asm("r7") = number;
    asm volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
    return r0;
}

[[noreturn]] void exit_with(long status)
{
    for (;;)
        system_call(SYS_EXIT, status, 0, 0);
}

void write_text(const char *s)
{
    long n = 0;
    while (s[n] != '\0')
        ++n;
    system_call(SYS_WRITE, 1, reinterpret_cast<long>(s), n);
}

void write_number(uint64_t v)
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

uint64_t now_ns(void)
{
    struct {
        int32_t sec;
        int32_t nsec;
    } ts;
    system_call(SYS_CLOCK_GETTIME, CLOCK_MONOTONIC, reinterpret_cast<long>(&ts), 0);
    return static_cast<uint64_t>(ts.sec) * 1000000000u + static_cast<uint32_t>(ts.nsec);
}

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
    uint32_t size = 0;
    for (;;) {
        const long n = system_call(SYS_READ, 0, reinterpret_cast<long>(input + size), sizeof input - size);
        if (n <= 0)
            break;
        size += static_cast<uint32_t>(n);
    }
    if (size < 4 || size == sizeof input)
        report_failure("input missing or too large");
    const uint32_t decoded = input[0] | input[1] << 8 | input[2] << 16 | static_cast<uint32_t>(input[3]) << 24;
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
    write_text("ns ");
    write_number(best);
    write_text(" crc32 ");
    write_number(accumulate_crc32(output, decoded, 0));
    write_text("\n");
    exit_with(0);
}

// Entry from the kernel: the stack is set up already.
asm(".text\n"
    ".global _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "    bl bench_main\n");
