// REQUIRE: an invariant of a fuzz target. A broken one traps, so the fuzzer
// (and the corpus replay) stop on the input that broke it.
#pragma once

#define REQUIRE(cond)   \
  do {                  \
    if (!(cond))        \
      __builtin_trap(); \
  } while (0)
