// Runs unpack_xz_buffer over exactly sized heap copies of the input and the
// output (so AddressSanitizer sees any access outside them), on a fresh
// 64 KiB decoder heap, and records what was reported.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "unpack/heap.h"
#include "unpack/xz/xz.h"

namespace xz_test {

struct decode_result {
  int32_t status = 0;
  int reports = 0;
  std::string message;
  std::vector<uint8_t> output;
  bool heap_empty = false;    // no block live
  bool heap_rewound = false;  // and the pointer back at the base
};

inline int report_count;
inline std::string report_message;

inline void record_report(const char *message)
{
  report_count += 1;
  report_message = message;
}

alignas(8) inline uint8_t decoder_heap[0x10000];

inline void reset_heap(uintptr_t size = sizeof decoder_heap)
{
  heap_base = reinterpret_cast<uintptr_t>(decoder_heap);
  heap_limit = heap_base + size;
  heap_next = 0;
  heap_live_count = 0;
}

inline decode_result decode(const std::vector<uint8_t> &in, size_t out_capacity,
                            uintptr_t heap_size = sizeof decoder_heap)
{
  reset_heap(heap_size);
  report_count = 0;
  report_message.clear();
  uint8_t *in_copy = static_cast<uint8_t *>(malloc(in.empty() ? 1 : in.size()));
  if (!in.empty())
    memcpy(in_copy, in.data(), in.size());
  // An empty output still needs a valid address; one byte that must stay.
  uint8_t *out = static_cast<uint8_t *>(malloc(out_capacity == 0 ? 1 : out_capacity));
  memset(out, 0xA5, out_capacity == 0 ? 1 : out_capacity);
  decode_result r;
  r.status = unpack_xz_buffer(in_copy, static_cast<uint32_t>(in.size()), out, record_report);
  r.reports = report_count;
  r.message = report_message;
  r.output.assign(out, out + out_capacity);
  r.heap_empty = heap_live_count == 0;
  r.heap_rewound = heap_next == heap_base;
  free(in_copy);
  free(out);
  return r;
}

}  // namespace xz_test
