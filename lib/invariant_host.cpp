// The host builds' answer to a broken invariant: say where, then abort, which
// the sanitizers and libFuzzer report as a crash with its stack.
#include <stdio.h>
#include <stdlib.h>

#include "lib/invariant.h"

extern "C" void kestu_invariant_failed(const char *condition, const char *file, int line)
{
  fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  abort();
}
