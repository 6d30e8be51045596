/* Routines that turn the caches on, one per kind of processor; reached
 * from enable_caches through the on slot of the processor table.
 *
 * Common contract: In r4 = kernel address (bit 0 clear), lr = return to
 * enable_caches' caller, r9 = MIDR.  Out: nothing.
 * Clobbers: r0-r3, r6, r9-r12, flags; keeps r4, r5, r7, r8, r13.
 * Needs: privileged mode, MMU and caches off, no stack.  Those that build
 * the identity map keep their return address in r12 and write the 16 KiB
 * translation table below the kernel address. */
#include "boot/asm.h"
#include "boot/cp15.h"

/* Section-descriptor attributes of the cacheable window. */
#define MAP_ATTR_V4 0x1e /* section, B, C, bit 4 (must be one) */
#define MAP_ATTR_V7 0x0e /* section, B, C, executable */

/* Control bits the CPUID-scheme routine sets; M follows where there is a
 * virtual memory system. */
#define SCTLR_V7_ON (SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_P_BIT | SCTLR_CP15BEN_BIT | \
		     SCTLR_I_BIT | SCTLR_RR_BIT | SCTLR_U_BIT)
#define PU_REGION_4G_ENABLED 0x3f /* base 0, size 2^32, enabled */
#define PU_REGION7_BIT 0x80
#define PU_REGION7_FULL_ACCESS 0xc000
#define DACR_ALL_MANAGER_BUT_0 0xfffffffd /* domain 0 client */

/* Protection unit, separate I and D caches: region 7 covers everything,
 * cacheable, buffered and fully accessible; then caches on.
 * Clobbers: r0. */
func enable_caches_mpu_v4, .start.caches_on
	mov	r0, #PU_REGION_4G_ENABLED
	mcr_sys(PU_DREGION7_CP15, r0)
	mcr_sys(PU_IREGION7_CP15, r0)
	mov	r0, #PU_REGION7_BIT
	mcr_sys(PU_DCACHEABLE_CP15, r0)
	mcr_sys(PU_ICACHEABLE_CP15, r0)
	mcr_sys(PU_WRITE_BUFFER_CP15, r0)
	mov	r0, #PU_REGION7_FULL_ACCESS
	mcr_sys(PU_INSN_ACCESS_CP15, r0)
	mcr_sys(PU_DATA_ACCESS_CP15, r0)
	mov	r0, #0
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(DC_INVALIDATE_ALL_CP15, r0)
	mrc_sys(SCTLR_CP15, r0)
	orr	r0, r0, #SCTLR_I_BIT
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT | SCTLR_CP15BEN_BIT)
	mcr_sys(SCTLR_CP15, r0)
	mov	r0, #0
	mcr_sys(ICIALLU_CP15, r0)
	mcr_sys(DC_INVALIDATE_ALL_CP15, r0)
	mov	pc, lr
endfunc enable_caches_mpu_v4

/* Protection unit, one unified cache.  Clobbers: r0. */
func enable_caches_mpu_v3, .start.caches_on
	mov	r0, #PU_REGION_4G_ENABLED
	mcr_sys(PU_DREGION7_CP15, r0)
	mov	r0, #PU_REGION7_BIT
	mcr_sys(PU_DCACHEABLE_CP15, r0)
	mcr_sys(PU_WRITE_BUFFER_CP15, r0)
	mov	r0, #PU_REGION7_FULL_ACCESS
	mcr_sys(PU_DATA_ACCESS_CP15, r0)
	mov	r0, #0
	mcr_sys(CACHE_INVALIDATE_ALL_CP15, r0)
	mrc_sys(SCTLR_CP15, r0)
	orr	r0, r0, #(SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	mcr_sys(SCTLR_CP15, r0)
	mov	r0, #0
	mcr_sys(CACHE_INVALIDATE_ALL_CP15, r0)
	mov	pc, lr
endfunc enable_caches_mpu_v3

/* ARMv6: A cleared and U set at once (ARMv6 unaligned model), then as
 * enable_caches_v4. */
func enable_caches_v6, .start.caches_on
	mrc_sys(SCTLR_CP15, r0)
	bic	r0, r0, #SCTLR_A_BIT
	orr	r0, r0, #SCTLR_U_BIT
	mcr_sys(SCTLR_CP15, r0)
	b	enable_caches_v4
endfunc enable_caches_v6

/* ARMv4/ARMv5 MMU: identity map, write buffer drained, TLBs invalidated,
 * MMU and caches on. */
func enable_caches_v4, .start.caches_on
	mov	r12, lr
	mov	r6, #MAP_ATTR_V4
	bl	build_identity_map		@ r3 = table
	mov	r0, #0
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mcr_sys(TLBIALL_CP15, r0)
	mrc_sys(SCTLR_CP15, r0)
	orr	r0, r0, #(SCTLR_I_BIT | SCTLR_RR_BIT)
	orr	r0, r0, #(SCTLR_P_BIT | SCTLR_CP15BEN_BIT)
	bl	load_translation_and_enable
	mov	r0, #0
	mcr_sys(TLBIALL_CP15, r0)
	mov	pc, r12
endfunc enable_caches_v4

/* As enable_caches_v4, for processors whose caches must be invalidated
 * before they are turned on; only I is added to the control value. */
func enable_caches_v4_invalidating, .start.caches_on
	mov	r12, lr
	mov	r6, #MAP_ATTR_V4
	bl	build_identity_map		@ r3 = table
	mov	r0, #0
	mcr_sys(IDC_INVALIDATE_ALL_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mcr_sys(TLBIALL_CP15, r0)
	mrc_sys(SCTLR_CP15, r0)
	orr	r0, r0, #SCTLR_I_BIT
	bl	load_translation_and_enable
	mov	r0, #0
	mcr_sys(TLBIALL_CP15, r0)
	mov	pc, r12
endfunc enable_caches_v4_invalidating

/* CPUID-scheme processors (ARMv7, some ARMv6): caches on, and the
 * identity map with the MMU only where ID_MMFR0 reports a virtual memory
 * system (r11 holds that field throughout). */
func enable_caches_v7, .start.caches_on
	mov	r12, lr
	mrc_sys(SCTLR_CP15, r0)
	tst	r0, #SCTLR_CP15BEN_BIT
	bne	1f
	orr	r0, r0, #SCTLR_CP15BEN_BIT	@ barriers through CP15 below
	mcr_sys(SCTLR_CP15, r0)
	mov	r0, #0
	mcr_sys(CP15ISB_CP15, r0)
1:	mrc_sys(ID_MMFR0_CP15, r11)
	ands	r11, r11, #ID_MMFR0_VMSA_MASK
	beq	2f
	mov	r6, #MAP_ATTR_V7
	bl	build_identity_map		@ r3 = table
2:	mov	r0, #0
	mcr_sys(CP15DSB_CP15, r0)
	cmp	r11, #0
	beq	3f
	mcr_sys(TLBIALL_CP15, r0)
3:	mrc_sys(SCTLR_CP15, r0)
	bic	r0, r0, #(SCTLR_TRE_BIT | SCTLR_A_BIT)
	orr	r0, r0, #(SCTLR_V7_ON & 0xff)
	orr	r0, r0, #(SCTLR_V7_ON & 0xff00)
	orr	r0, r0, #(SCTLR_V7_ON & 0xff0000)
	cmp	r11, #0
	beq	4f
	orr	r0, r0, #SCTLR_M_BIT
	mcr_sys(TTBR0_CP15, r3)			@ no table-walk attributes
	mov	r1, #DACR_ALL_MANAGER_BUT_0
	mcr_sys(DACR_CP15, r1)
	mrc_sys(TTBCR_CP15, r1)
	bic	r1, r1, #TTBCR_EAE_BIT
	bic	r1, r1, #(TTBCR_PD0_BIT | TTBCR_N_MASK)
	mcr_sys(TTBCR_CP15, r1)
4:	mov	r1, #0
	mcr_sys(CP15ISB_CP15, r1)
	mcr_sys(SCTLR_CP15, r0)
	mrc_sys(SCTLR_CP15, r0)
	mcr_sys(CP15ISB_CP15, r1)
	mov	pc, r12
endfunc enable_caches_v7
