/* The stdlib.h of the image: empty but for size_t. libfdt's headers include
 * it; the image has no allocator, exit or conversion routines to declare. */
#ifndef KESTU_LIB_STDLIB_H
#define KESTU_LIB_STDLIB_H

#include <stddef.h>

#endif
