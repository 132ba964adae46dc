// KESTU_INVARIANT(condition): a fact the code relies on but never tests on
// its way (window bounds, positions that never pass their limits, heap
// blocks inside the heap). Host and fuzz builds check it and stop at once
// with the place, so the sanitizers and fuzzers catch a broken invariant
// where it breaks; the image compiles it to nothing, costing no code.
#pragma once

#if defined(KESTU_IMAGE)
#define KESTU_INVARIANT(condition) ((void)0)
#else
extern "C" [[noreturn]] void kestu_invariant_failed(const char *condition, const char *file,
                                                    int line);
#define KESTU_INVARIANT(condition) \
  ((condition) ? (void)0 : kestu_invariant_failed(#condition, __FILE__, __LINE__))
#endif
