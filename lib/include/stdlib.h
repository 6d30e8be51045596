/* The image has no allocator or conversions of the C library; this header
 * exists for sources that include it only for size_t and NULL. */
#ifndef QUELM_LIB_STDLIB_H
#define QUELM_LIB_STDLIB_H

#include <stddef.h>

#endif
