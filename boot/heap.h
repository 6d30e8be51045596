/* The start code's bump heap, from which the XZ decoder takes its memory.
 * Its bounds and state live in the zero-initialised data, reached through
 * global_table: usable only after the start code's fix-up.  Included by
 * the decoder's C configuration as well. */
#ifndef QUELM_BOOT_HEAP_H
#define QUELM_BOOT_HEAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A 4-byte-aligned block of size bytes; NULL for a negative size or when
 * the block would reach heap_end (0: no limit).  The next free address
 * advances even when the block is refused, so once full the heap stays
 * full until every block is freed. */
void* heap_alloc(int32_t size);

/* Ends one block's life (NULL: nothing).  Space comes back only when no
 * block is live any more: the heap then rewinds to heap_start. */
void heap_free(void* block);

#ifdef __cplusplus
}
#endif

#endif
