/* Routines that write the data cache back to memory and invalidate the
 * caches, one per kind of processor; reached from clean_cache_range
 * through the clean slot of the processor table.  Only clean_caches_v7
 * works by address; the others clean the whole cache.
 *
 * While caches_deferred (r4 bit 0) is set the caches have not been turned
 * on yet: every routine skips its data-cache work, and all but the ARMv6
 * and CPUID-scheme ones return at once.
 *
 * Common contract: In r0 = start, r11 = end (exclusive), r4 bit 0 =
 * caches_deferred, r9 = MIDR, lr = return to clean_cache_range's caller.
 * Out: nothing.  Clobbers: r0-r3, r10, flags; keeps r4-r9, r11-r14.
 * Needs: privileged mode; no stack. */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/start_code.h"

/* return_if_deferred: back to the caller at once while caches_deferred. */
	.macro return_if_deferred
	tst	r4, #CACHES_DEFERRED
	movne	pc, lr
	.endm

/* for_each_line ADDR, LAST, STEP, OP: run CP15 operation OP on every line
 * address from ADDR up to LAST, both included, as unsigned addresses;
 * nothing when LAST < ADDR, and no wrap when LAST is the topmost line.
 * Clobbers ADDR, flags. */
	.macro for_each_line addr, last, step, op:vararg
	cmp	\last, \addr
	bcc	9f
8:	mcr_sys(\op, \addr)
	cmp	\addr, \last
	add	\addr, \addr, \step
	bcc	8b
9:
	.endm

/* Protection unit, separate caches: clean and invalidate the data cache
 * by index, 8 segments of 64 entries, from the top down. */
func clean_caches_mpu_v4, .start.caches_ops
	return_if_deferred
	mov	r1, #(7 << 5)			@ segment
1:	mov	r0, #(63 << 26)			@ entry
2:	orr	r2, r0, r1
	mcr_sys(DC_CLEAN_INV_INDEX_CP15, r2)
	subs	r0, r0, #(1 << 26)
	bcs	2b
	subs	r1, r1, #(1 << 5)
	bcs	1b
	mov	r0, #0
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mov	pc, lr
endfunc clean_caches_mpu_v4

/* Protection unit, one write-through unified cache: invalidate it. */
func clean_caches_mpu_v3, .start.caches_ops
	return_if_deferred
	mov	r0, #0
	mcr_sys(CACHE_INVALIDATE_ALL_CP15, r0)
	mov	pc, lr
endfunc clean_caches_mpu_v3

/* One operation cleans and invalidates the whole data cache. */
func clean_caches_whole_v4, .start.caches_ops
	return_if_deferred
	mov	r0, #0
	mcr_sys(DC_CLEAN_INV_ALL_CP15, r0)
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mov	pc, lr
endfunc clean_caches_whole_v4

/* Test, clean and invalidate until the data cache reports clean (Z). */
func clean_caches_v5_test, .start.caches_ops
	return_if_deferred
1:	mrc_sys(DC_TEST_CLEAN_INV_CP15, APSR_nzcv)
	bne	1b
	mov	r0, #0
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mov	pc, lr
endfunc clean_caches_v5_test

/* No clean operation: evict dirty lines by reading twice the data-cache
 * size (one and a half times more with the M bit) of this code, one word a
 * line; 64 KiB in 32-byte lines when there is no cache type register (CTR
 * then reads as MIDR). */
func clean_caches_v4_evict, .start.caches_ops
	return_if_deferred
	mrc_sys(CTR_CP15, r3)
	mov	r1, #0x10000			@ bytes to read
	mov	r2, #32				@ line length
	teq	r3, r9
	beq	1f
	mov	r0, r3, lsr #CTR_V4_DSIZE_SHIFT
	and	r0, r0, #CTR_V4_DSIZE_MASK
	mov	r1, #1024
	mov	r1, r1, lsl r0
	tst	r3, #CTR_V4_DM_BIT
	addne	r1, r1, r1, lsr #1
	mov	r0, r3, lsr #CTR_V4_DLEN_SHIFT
	and	r0, r0, #CTR_V4_DLEN_MASK
	mov	r2, #8
	mov	r2, r2, lsl r0
1:	adr	r0, clean_caches_v4_evict
	bic	r0, r0, #0x3f
	add	r1, r1, r0
2:	ldr	r3, [r0], r2
	cmp	r0, r1
	bcc	2b
	mov	r0, #0
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(DC_INVALIDATE_ALL_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mov	pc, lr
endfunc clean_caches_v4_evict

/* ARMv6: whole data and unified caches; the instruction cache is
 * invalidated and the write buffer drained also while deferred.  The
 * flags of the one deferral test survive the MCRs. */
func clean_caches_v6, .start.caches_ops
	mov	r0, #0
	tst	r4, #CACHES_DEFERRED
	bne	1f
	mcr_sys(DC_CLEAN_INV_ALL_CP15, r0)
1:	mcr_sys(ICIALLU_CP15, r0)
	bne	2f
	mcr_sys(UC_CLEAN_INV_ALL_CP15, r0)
2:	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mov	pc, lr
endfunc clean_caches_v6

/* CPUID scheme: by address over [r0, r11), one DCCIMVAC per smallest data
 * line, or the whole data cache where ID_MMFR1 offers that; then the
 * instruction cache and the barriers, also while deferred. */
func clean_caches_v7, .start.caches_ops
	mrc_sys(SCTLR_CP15, r10)
	tst	r10, #SCTLR_CP15BEN_BIT
	bne	1f
	orr	r10, r10, #SCTLR_CP15BEN_BIT	@ barriers through CP15 below
	mcr_sys(SCTLR_CP15, r10)
	mov	r10, #0
	mcr_sys(CP15ISB_CP15, r10)
1:	tst	r4, #CACHES_DEFERRED
	bne	.Lclean_v7_done
	mrc_sys(ID_MMFR1_CP15, r10)
	tst	r10, #ID_MMFR1_L1_UNIFIED_SW_MASK
	beq	2f
	mov	r10, #0
	mcr_sys(DC_CLEAN_INV_ALL_CP15, r10)
	b	.Lclean_v7_done
2:	mrc_sys(CTR_CP15, r10)
	mov	r10, r10, lsr #CTR_DMINLINE_SHIFT
	and	r10, r10, #CTR_DMINLINE_MASK
	mov	r2, #4
	mov	r2, r2, lsl r10			@ line size
	sub	r3, r2, #1
	bic	r0, r0, r3			@ first line
	sub	r1, r11, #1
	bic	r1, r1, r3			@ last line
	for_each_line r0, r1, r2, DCCIMVAC_CP15
.Lclean_v7_done:
	mov	r0, #0
	mcr_sys(CP15DSB_CP15, r0)
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)
	mcr_sys(CP15ISB_CP15, r0)
	mov	pc, lr
endfunc clean_caches_v7
