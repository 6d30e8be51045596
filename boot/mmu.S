/* The flat identity map of the boot and the pre-ARMv7 MMU switch-on,
 * used by the routines that turn the caches on. */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/layout.h"

/* The table: PAGE_DIRECTORY_SIZE bytes, 4096 section descriptors, aligned
 * to its size. */
#define TABLE_ALIGN_SHIFT 14
	.if (1 << TABLE_ALIGN_SHIFT) != PAGE_DIRECTORY_SIZE
	.error "TABLE_ALIGN_SHIFT must match PAGE_DIRECTORY_SIZE"
	.endif
#define WINDOW_ALIGN_SHIFT 18 /* cacheable window starts on 256 KiB */
#define WINDOW_SIZE 0x10000000
#define SECTION_SHIFT 20
#define SECTION_SIZE (1 << SECTION_SHIFT)
#define DESC_AP_FULL 0xc00
#define DESC_UNCACHED 0x12 /* section, bit 4 (execute-never on ARMv7) */
#define DESC_B 0x4
#define DACR_ALL_MANAGER 0xffffffff

/* build_identity_map: first-level table T below the kernel address with
 * every 1 MiB section mapped flat.  Sections inside the 256 MiB window
 * that starts at T rounded down to 256 KiB get attributes A, the others
 * are uncached (and execute-never on ARMv7); a window that would pass
 * 4 GiB wraps and holds no section.  Last, the section of this code and
 * the next one get A as well (only the first when this code runs in the
 * topmost MiB).
 * In: r4 = kernel address, r6 = A.  Out: r3 = T.
 * Clobbers: r0-r3, r9, r10, flags.  Needs: no stack; writes [T, T + 16 KiB). */
func build_identity_map, .start.caches_on
	sub	r3, r4, #PAGE_DIRECTORY_SIZE
	mov	r3, r3, lsr #TABLE_ALIGN_SHIFT
	mov	r3, r3, lsl #TABLE_ALIGN_SHIFT	@ T
	mov	r9, r3, lsr #WINDOW_ALIGN_SHIFT
	mov	r9, r9, lsl #WINDOW_ALIGN_SHIFT	@ window start R
	add	r10, r9, #WINDOW_SIZE		@ window end W, modulo 2^32
	orr	r1, r6, #DESC_AP_FULL
	mov	r0, #0				@ section base
1:	orr	r2, r0, #DESC_AP_FULL
	orr	r2, r2, #DESC_UNCACHED
	cmp	r0, r9
	bcc	2f
	cmp	r0, r10
	orrcc	r2, r0, r1			@ R <= base < W
2:	str	r2, [r3, r0, lsr #(SECTION_SHIFT - 2)]
	adds	r0, r0, #SECTION_SIZE
	bcc	1b				@ until the base wraps: 4096 entries
	adr	r0, build_identity_map
	mov	r0, r0, lsr #SECTION_SHIFT
	mov	r0, r0, lsl #SECTION_SHIFT
	orr	r2, r0, r1
	orr	r2, r2, #DESC_B
	str	r2, [r3, r0, lsr #(SECTION_SHIFT - 2)]
	adds	r0, r0, #SECTION_SIZE
	addcc	r2, r2, #SECTION_SIZE
	strcc	r2, [r3, r0, lsr #(SECTION_SHIFT - 2)]
	mov	pc, lr
endfunc build_identity_map

/* load_translation_and_enable: pre-ARMv7 MMU on.  Adds M, C and W to the
 * control value, loads the table base, makes every domain manager and
 * writes the control register.  The write, the read-back and the return
 * share one 32-byte block, and the return address depends on the value
 * read, so nothing runs with the MMU half switched.
 * In: r0 = control value, r3 = T, lr = return.  Out: nothing.
 * Clobbers: r0, r1.  Needs: identity map at T; no stack. */
func load_translation_and_enable, .start.caches_on, 5
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	mcr_sys(TTBR0_CP15, r3)
	mov	r1, #DACR_ALL_MANAGER
	mcr_sys(DACR_CP15, r1)
	mcr_sys(SCTLR_CP15, r0)
	mrc_sys(SCTLR_CP15, r0)
	sub	pc, lr, r0, lsr #32		@ waits for the read-back
	.if (. - load_translation_and_enable) > 32
	.error "load_translation_and_enable must stay within 32 bytes"
	.endif
endfunc load_translation_and_enable
