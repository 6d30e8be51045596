/* Routines that turn the MMU and caches off, one per kind of processor;
 * reached from disable_caches through the off slot of the processor table.
 * None of them cleans the data cache: clean_cache_range runs just before.
 *
 * Common contract: In lr = return to disable_caches' caller.  Out: nothing.
 * Clobbers: r0, flags; keeps r1-r14 (the dispatch changed r1, r2, r9,
 * r12).  Needs: privileged mode; no stack. */
#include "boot/asm.h"
#include "boot/cp15.h"

/* control_off BITS: clear BITS in the control register; leaves r0 = 0. */
	.macro control_off bits
	mrc_sys(SCTLR_CP15, r0)
	bic	r0, r0, #(\bits)
	mcr_sys(SCTLR_CP15, r0)
	mov	r0, #0
	.endm

/* Protection unit, separate I and D caches. */
func disable_caches_mpu_v4, .start.caches_ops
	control_off (SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	mcr_sys(CP15DSB_CP15, r0)		@ drain the write buffer
	mcr_sys(DC_INVALIDATE_ALL_CP15, r0)
	mcr_sys(ICIALLU_CP15, r0)
	mov	pc, lr
endfunc disable_caches_mpu_v4

/* Protection unit, one unified cache. */
func disable_caches_mpu_v3, .start.caches_ops
	control_off (SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	mcr_sys(CACHE_INVALIDATE_ALL_CP15, r0)
	mov	pc, lr
endfunc disable_caches_mpu_v3

/* ARMv4 to ARMv6 MMU. */
func disable_caches_v4, .start.caches_ops
	control_off (SCTLR_M_BIT | SCTLR_C_BIT | SCTLR_W_BIT)
	mcr_sys(IDC_INVALIDATE_ALL_CP15, r0)
	mcr_sys(TLBIALL_CP15, r0)
	mov	pc, lr
endfunc disable_caches_v4

/* CPUID scheme: MMU and data cache off; the cache keeps its (clean)
 * contents, TLBs and branch predictor are invalidated. */
func disable_caches_v7, .start.caches_ops
	control_off (SCTLR_M_BIT | SCTLR_C_BIT)
	mcr_sys(TLBIALL_CP15, r0)
	mcr_sys(BPIALL_CP15, r0)
	mcr_sys(CP15DSB_CP15, r0)
	mcr_sys(CP15ISB_CP15, r0)
	mov	pc, lr
endfunc disable_caches_v7
