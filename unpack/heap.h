// The bump heap the XZ decoder takes its state from: 8-byte-aligned blocks
// handed out between heap_base and heap_limit, given back by count.
#pragma once

#include <stdint.h>

extern "C" {
// Zero-initialised data (.bss): all 0 until the driver sets the two bounds.
extern uintptr_t heap_base;        // where the heap begins
extern uintptr_t heap_limit;       // where it ends; a block ends below it
extern uintptr_t heap_next;        // end of the last block handed out or refused; 0: none yet
extern uintptr_t heap_live_count;  // blocks handed out and not yet released

// A block of size bytes aligned to 8, or null when size is negative or the
// block would not end below heap_limit.
void *heap_alloc(int32_t size);

// Counts one block back; when none is left live the whole heap is free again.
// The address plays no part.
void heap_release(void *block);
}
