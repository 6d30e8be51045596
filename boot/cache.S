/* Cache and MMU control: the three entry points, the dispatch by main ID
 * register and the processor table.
 *
 * Each entry point loads the operation code (the offset of its slot in a
 * table row) and branches to dispatch_cache_op, which runs the slot of the
 * first row that matches MIDR.  The link register is never touched on the
 * way, so the routine a slot branches to (or the slot's own return) goes
 * straight back to the caller.  Returns are `mov pc, lr` throughout: rows
 * 0, 1 and 6 match ARMv3 processors, which have no BX.
 *
 * Registers on arrival at a routine: r9 = MIDR, r12 = matched row,
 * r1 = id ^ MIDR, r2 = mask of the row, r3 = operation code, r4 = kernel
 * address with caches_deferred in bit 0, r11 = range end (clean only). */
#include "boot/asm.h"
#include "boot/cp15.h"

/* Operation codes: the offsets of on_slot, off_slot and clean_slot. */
#define CACHE_OP_ON 8
#define CACHE_OP_OFF 12
#define CACHE_OP_CLEAN 16
#define CACHE_ROW_SIZE 20

/* enable_caches: caches on, with the identity map and MMU where the
 * processor has a virtual memory system.
 * In: r4 = kernel address, bit 0 clear.  Out: nothing.
 * Clobbers: r0-r3, r6, r9-r12, r14, flags.  Keeps r4, r5, r7, r8, r13.
 * Needs: privileged mode, MMU and caches off; no stack; writes the 16 KiB
 * below the kernel address (translation table). */
func enable_caches, .start.caches_on
	mov	r3, #CACHE_OP_ON
	b	dispatch_cache_op
endfunc enable_caches

/* dispatch_cache_op: runs the slot r3 of the first row matching MIDR.
 * In: r3 = operation code (8 on, 12 off, 16 clean); lr = caller's return.
 * Out: continues at the slot with r9 = MIDR, r12 = row, r1 = id ^ MIDR,
 * r2 = row mask.  Clobbers: r1, r2, r9, r12, flags.
 * Needs: privileged mode; no stack.  The last row matches everything. */
func dispatch_cache_op, .start.caches_ops
	mrc_sys(MIDR_CP15, r9)
	adr_l	r12, processor_cache_table
1:	ldr	r1, [r12]			@ id
	ldr	r2, [r12, #4]			@ mask
	eor	r1, r1, r9
	tst	r1, r2
	addne	r12, r12, #CACHE_ROW_SIZE
	bne	1b
	add	pc, r12, r3
endfunc dispatch_cache_op

/* One row, a ProcessorCacheEntry: id, mask, then on_slot, off_slot and
 * clean_slot.  A slot is a PC-relative branch to its routine, or `ret`
 * for a return in place. */
	.macro cache_slot target
	.ifc \target, ret
	mov	pc, lr
	.else
	b	\target
	.endif
	.endm

	.macro cache_row id, mask, on, off, clean
	.word	\id, \mask
	cache_slot \on
	cache_slot \off
	cache_slot \clean
	.endm

	.section .start.caches_ops.processor_cache_table, "ax", %progbits
	.p2align 2
	.global processor_cache_table
	.type processor_cache_table, %object
processor_cache_table:
	/* ARM, bits 15:12 = 0 (ARMv3 and older) */
	cache_row 0x41000000, 0xff00f000, ret, ret, ret
	/* ARM7 without cache control */
	cache_row 0x41007000, 0xfff8fe00, ret, ret, ret
	cache_row 0x41807200, 0xffffff00, enable_caches_v4, disable_caches_v4, ret
	/* ARM7 and ARM9 with a protection unit */
	cache_row 0x41007400, 0xff00ff00, enable_caches_mpu_v3, disable_caches_mpu_v3, clean_caches_mpu_v3
	cache_row 0x41009400, 0xff00ff00, enable_caches_mpu_v4, disable_caches_mpu_v4, clean_caches_mpu_v4
	/* ARM926 */
	cache_row 0x41069260, 0xff0ffff0, enable_caches_v4, disable_caches_v4, clean_caches_v5_test
	/* any other ARM7 */
	cache_row 0x00007000, 0x0000f000, ret, ret, ret
	/* DEC StrongARM, Intel SA-1100 */
	cache_row 0x4401a100, 0xffffffe0, enable_caches_v4, disable_caches_v4, clean_caches_v4_evict
	cache_row 0x6901b110, 0xfffffff0, enable_caches_v4, disable_caches_v4, clean_caches_v4_evict
	/* Marvell */
	cache_row 0x56056900, 0xffffff00, enable_caches_v4, disable_caches_v4, clean_caches_v4_evict
	cache_row 0x56158000, 0xfffff000, enable_caches_v4, disable_caches_v4, clean_caches_v5_test
	cache_row 0x56050000, 0xff0f0000, enable_caches_v4, disable_caches_v4, clean_caches_v5_test
	/* Faraday */
	cache_row 0x66015261, 0xff01fff1, enable_caches_v4_invalidating, disable_caches_v4, clean_caches_whole_v4
	/* by architecture: ARMv4T, ARMv5TE, ARMv5TEJ, ARMv6, CPUID scheme */
	cache_row 0x00020000, 0x000f0000, enable_caches_v4, disable_caches_v4, clean_caches_v4_evict
	cache_row 0x00050000, 0x000f0000, enable_caches_v4, disable_caches_v4, clean_caches_v4_evict
	cache_row 0x00060000, 0x000f0000, enable_caches_v4, disable_caches_v4, clean_caches_v5_test
	cache_row 0x0007b000, 0x000ff000, enable_caches_v6, disable_caches_v4, clean_caches_v6
	cache_row 0x000f0000, 0x000f0000, enable_caches_v7, disable_caches_v7, clean_caches_v7
	/* everything else: no cache work */
	cache_row 0x00000000, 0x00000000, ret, ret, ret
	.size processor_cache_table, . - processor_cache_table
	.if (. - processor_cache_table) != 19 * CACHE_ROW_SIZE
	.error "processor_cache_table must have 19 rows"
	.endif

/* disable_caches: MMU and data cache off; expects clean_cache_range just
 * before (no off routine cleans).
 * In: nothing.  Out: nothing.  Clobbers: r0-r3, r9, r12, flags.
 * Keeps r4-r8, r10, r11, r13, r14.  Needs: privileged mode; no stack. */
func disable_caches, .start.caches_ops
	mov	r3, #CACHE_OP_OFF
	b	dispatch_cache_op
endfunc disable_caches

/* clean_cache_range: write back and invalidate the data cache (over the
 * range where the processor can, else whole), then invalidate the
 * instruction cache.  No data-cache work while caches_deferred is set.
 * In: r0 = start, r1 = end (exclusive), r4 bit 0 = caches_deferred.
 * Out: nothing.  Clobbers: r0-r3, r9-r12, flags.  Keeps r4-r8, r13, r14.
 * Needs: privileged mode (SVC, or HYP on the UEFI road); no stack. */
func clean_cache_range, .start.caches_ops
	mov	r11, r1
	mov	r3, #CACHE_OP_CLEAN
	b	dispatch_cache_op
endfunc clean_cache_range
