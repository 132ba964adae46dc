#include "unpack/heap.h"

#include "lib/invariant.h"

uintptr_t heap_base;
uintptr_t heap_limit;
uintptr_t heap_next;
uintptr_t heap_live_count;

void *heap_alloc(int32_t size)
{
  if (size < 0)
    return nullptr;
  uintptr_t start = heap_next != 0 ? heap_next : heap_base;
  uintptr_t block = (start + 7) & ~static_cast<uintptr_t>(7);
  uintptr_t size_bytes = static_cast<uintptr_t>(size);
  // The pointer moves before the test, so a refused request moves it too.
  heap_next = block + size_bytes;
  // block + size >= limit, tested without letting the sum (or the
  // alignment) wrap around the top of the address space.
  if (block < start || block >= heap_limit || size_bytes >= heap_limit - block)
    return nullptr;
  heap_live_count += 1;
  KESTU_INVARIANT(block >= heap_base && block % 8 == 0 && block + size_bytes < heap_limit);
  return reinterpret_cast<void *>(block);
}

void heap_release(void *block)
{
  (void)block;
  // Every caller releases only what it obtained; a stray release with
  // nothing live changes nothing rather than wrapping the count.
  if (heap_live_count == 0)
    return;
  heap_live_count -= 1;
  if (heap_live_count == 0)
    heap_next = heap_base;
}
