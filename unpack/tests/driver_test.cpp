// The unpacking driver with the real decoder: a payload made by the xz
// command (built beside this test, PAYLOAD_XZ of the bytes in PAYLOAD_RAW),
// placed as the image places it: kernel_payload, then a size word, then
// payload_end. The size word holds a value unrelated to the kernel: nothing in
// the unpacking reads it. The payload sits in writable data so that a test can
// damage it.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "unpack/driver.h"
#include "unpack/halt.h"
#include "unpack/heap.h"

asm(".pushsection .data\n"
    ".globl kernel_payload\n"
    "kernel_payload:\n"
    ".incbin \"" PAYLOAD_XZ
    "\"\n"
    ".byte 0xef, 0xbe, 0xad, 0xde\n"
    ".globl payload_end\n"
    "payload_end:\n"
    ".popsection\n");

namespace {

std::vector<uint8_t> raw_kernel()
{
  std::vector<uint8_t> bytes;
  FILE *f = fopen(PAYLOAD_RAW, "rb");
  if (f == nullptr)
    return bytes;
  int c;
  while ((c = fgetc(f)) != EOF)
    bytes.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return bytes;
}

jmp_buf halt_return;

[[noreturn]] void back_to_test(void) { longjmp(halt_return, 1); }

struct driver_run {
  bool halted;
  uint32_t result;
  std::string text;
};

driver_run run_driver(std::vector<uint8_t> &out, std::vector<uint8_t> &heap)
{
  heap_base = heap_limit = heap_next = heap_live_count = 0;  // as cleared by the start-up code
  host_clear_boot_output();
  host_halt_hook = back_to_test;
  // Written between setjmp and a possible longjmp: volatile, so that their
  // values are defined whichever way the call ends.
  volatile bool halted = true;
  volatile uint32_t result = 0xffffffffu;
  if (setjmp(halt_return) == 0) {
    result = decompress_payload(reinterpret_cast<uintptr_t>(out.data()),
                                reinterpret_cast<uintptr_t>(heap.data()),
                                reinterpret_cast<uintptr_t>(heap.data() + heap.size()));
    halted = false;
  }
  host_halt_hook = nullptr;
  return driver_run{halted, result, std::string(host_boot_output, host_boot_output_length)};
}

TEST(decompress_payload, unpacks_to_the_destination_and_returns_0)
{
  const std::vector<uint8_t> kernel = raw_kernel();
  ASSERT_FALSE(kernel.empty());
  std::vector<uint8_t> out(kernel.size() + 64, 0xa5), heap(0x10000);
  const driver_run r = run_driver(out, heap);
  ASSERT_FALSE(r.halted) << r.text;
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.text, "Uncompressing Kestu... done, booting the kernel.\n");
  EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), out.begin()));
  EXPECT_EQ(out[kernel.size()], 0xa5) << "wrote past the kernel";
  // The bounds are the ones given; the heap is empty again afterwards.
  EXPECT_EQ(heap_base, reinterpret_cast<uintptr_t>(heap.data()));
  EXPECT_EQ(heap_limit, reinterpret_cast<uintptr_t>(heap.data() + heap.size()));
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(heap_next, heap_base);
}

TEST(decompress_payload, a_damaged_payload_halts_with_the_decoders_message)
{
  const std::vector<uint8_t> kernel = raw_kernel();
  std::vector<uint8_t> out(kernel.size() + 64), heap(0x10000);
  uint8_t *payload = const_cast<uint8_t *>(kernel_payload);
  const size_t middle = static_cast<size_t>(payload_end - kernel_payload) / 2;
  payload[middle] ^= 0x5a;
  const driver_run r = run_driver(out, heap);
  payload[middle] ^= 0x5a;
  ASSERT_TRUE(r.halted);
  const std::string opening = "Uncompressing Kestu...\n\n";
  const std::string closing = "\n\n -- System halted";
  ASSERT_GT(r.text.size(), opening.size() + closing.size()) << r.text;
  EXPECT_EQ(r.text.substr(0, opening.size()), opening);
  EXPECT_EQ(r.text.substr(r.text.size() - closing.size()), closing);
  EXPECT_EQ(r.text.find("done"), std::string::npos);
  EXPECT_EQ(heap_live_count, 0u) << "a halt leaves the heap empty";
}

}  // namespace
