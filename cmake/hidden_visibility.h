/* Included first into every source of code that runs before the start-up
 * code's address fix-up (the EFI stub). Hidden visibility, on declarations as
 * well as definitions, tells the compiler that every symbol is defined in the
 * image itself: it then reaches globals relative to the program counter and
 * never through got_table, whose words still hold link-time addresses until
 * the fix-up. */
#pragma GCC visibility push(hidden)
