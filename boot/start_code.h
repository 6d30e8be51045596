/* The start code's register contract, shared by its routines and the cache
 * routines they call: r4 holds the kernel address with caches_deferred in
 * bit 0.  Kernel addresses are multiples of KERNEL_LOAD_OFFSET, so the bit
 * is otherwise clear.  Set, it means that enable_caches has not run yet and
 * that the clean routines skip their data-cache work. */
#pragma once

#define CACHES_DEFERRED 1
