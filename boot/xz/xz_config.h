/* XZ Embedded as the image uses it: single-call decoding of one .xz stream
 * whose block runs the ARM branch-conversion filter and LZMA2, with a CRC32
 * check; memory from the start code's heap; the image's own memory
 * routines; multi-byte fields read byte by byte, as the stream need not be
 * aligned and the MMU may be off. */
#ifndef QUELM_XZ_CONFIG_H
#define QUELM_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM
/* xz_crc32_init and xz_crc32 come from boot/xz_glue.cc. */
#define XZ_INTERNAL_CRC32 0

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boot/heap.h"
#include "xz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the CRC-32 table in the start code's zero-initialised data. */
void xz_crc32_init(void);
/* Updates crc with size bytes from buf (0 starts a new CRC). */
uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc);

#ifdef __cplusplus
}
#endif

#define kmalloc(size, flags) heap_alloc((int32_t)(size))
#define kfree(ptr) heap_free(ptr)
/* Dictionary buffers exist only in the multi-call modes, which are not
 * built; the decoder still names these. */
#define vmalloc(size) heap_alloc((int32_t)(size))
#define vfree(ptr) heap_free(ptr)

#define memeq(a, b, size) (memcmp((a), (b), (size)) == 0)
#define memzero(buf, size) memset((buf), 0, (size))

#ifndef min
#define min(x, y) ((x) < (y) ? (x) : (y))
#endif
#define min_t(type, x, y) min((type)(x), (type)(y))

#define NOINLINE __attribute__((__noinline__))
#define noinline_for_stack NOINLINE
#ifndef __always_inline
#define __always_inline inline __attribute__((__always_inline__))
#endif

static inline uint32_t xz_get_le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
         (uint32_t)p[3] << 24;
}
#define get_le32 xz_get_le32

#endif
