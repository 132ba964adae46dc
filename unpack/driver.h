// The unpacking driver: the one routine through which both starts of the
// image have the kernel unpacked.
#pragma once

#include <stdint.h>

extern "C" {
// The payload the image carries: one XZ stream, then payload_size_word (the
// kernel's unpacked size) directly behind it; payload_end is the end of that
// word. Placed by the image's link (in host tests, by the test).
extern const uint8_t kernel_payload[];
extern const uint8_t payload_end[];

// Sets the heap's bounds, has the XZ decoder unpack the payload straight to
// destination and returns 0; any failure halts in halt_with_message.
uint32_t decompress_payload(uintptr_t destination, uintptr_t heap_start, uintptr_t heap_end);
}
