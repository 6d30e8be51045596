/* Hypervisor-mode stub.  When the image is entered in HYP mode,
 * hyp_stub_setup puts the hypervisor configuration into a neutral state and
 * makes hyp_stub_exception_table the HYP vector table.  The start code then
 * runs in supervisor mode and reaches HYP mode again only through HVC #0
 * calls that this table answers (see boot/hyp_stub.h): to move the vector
 * base along with its self-copy, and at the end to its kernel-entry vectors.
 *
 * Position independent, no stack, no memory.  The routines past the mode
 * test run only on processors with the virtualization extensions. */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/hyp_stub.h"

/* hyp_stub_setup: install the stub when running in HYP mode.
 * In: nothing.  Out: nothing; returns in the mode it was called in.
 * Clobbers: r4, flags; in HYP mode also r7.  Nothing else: callers keep
 * their values in r0-r3, r5, r6, r8-r12 across it.
 * Needs: no stack; ARM state; any mode on ARMv4 to ARMv7.  In HYP mode the
 * HYP MMU may be on only if this code is identity mapped (HSCTLR is
 * cleared here). */
func hyp_stub_setup
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr				@ not HYP: nothing to do

	.arch	armv7-a
	.arch_extension virt
	adr_l	r4, hyp_stub_exception_table	@ running address
	mcr_sys(HVBAR_CP15, r4)

	/* No traps, no stage-2 translation, HYP MMU and caches off, HYP
	 * exceptions in ARM state, little-endian. */
	mov	r4, #0
	mcr_sys(HCR_CP15, r4)
	mcr_sys(HCPTR_CP15, r4)
	mcr_sys(HSTR_CP15, r4)
	mcr_sys(HSCTLR_CP15, r4)
	isb

	/* Keep the counters left to PL1 (HPMN); clear every trap and enable. */
	mrc_sys(HDCR_CP15, r4)
	and	r4, r4, #HDCR_HPMN_MASK
	mcr_sys(HDCR_CP15, r4)

	mrc_sys(SCTLR_CP15, r4)
	orr	r4, r4, #SCTLR_CP15BEN_BIT
	bic	r4, r4, #(SCTLR_ITD_BIT | SCTLR_SED_BIT)
	bic	r4, r4, #(SCTLR_WXN_BIT | SCTLR_UWXN_BIT)
	mcr_sys(SCTLR_CP15, r4)

	/* PL1 reads of MIDR and MPIDR return VPIDR and VMPIDR. */
	mrc_sys(MIDR_CP15, r4)
	mcr_sys(VPIDR_CP15, r4)
	mrc_sys(MPIDR_CP15, r4)
	mcr_sys(VMPIDR_CP15, r4)

	/* GIC system-register interface: let PL1 use it, and leave the
	 * virtual CPU interface off once the enable has taken. */
	mrc_sys(ID_PFR1_CP15, r7)
	tst	r7, #ID_PFR1_GIC_MASK
	beq	1f
	mrc_sys(ICC_HSRE_CP15, r4)
	orr	r4, r4, #(ICC_SRE_SRE_BIT | ICC_SRE_ENABLE_BIT)
	mcr_sys(ICC_HSRE_CP15, r4)
	isb
	mrc_sys(ICC_HSRE_CP15, r4)
	tst	r4, #ICC_SRE_SRE_BIT
	beq	1f				@ enable did not take
	mov	r4, #0
	mcr_sys(ICH_HCR_CP15, r4)
1:	bx	lr
	.arch	armv4t
endfunc hyp_stub_setup

/* hyp_stub_exception_table: HYP vectors while the stub is installed.  Only
 * the hyp trap (how an HVC from a PL1 mode arrives) is handled; anything
 * else, an HVC issued in HYP mode included, stops here for good. */
func hyp_stub_exception_table, .text, 5
	b	.				@ 0x00 reset
	b	.				@ 0x04 undefined instruction
	b	.				@ 0x08 hypervisor call from HYP
	b	.				@ 0x0c prefetch abort
	b	.				@ 0x10 data abort
	b	hyp_stub_call_handler		@ 0x14 hyp trap
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
endfunc hyp_stub_exception_table

/* hyp_stub_call_handler: answer an HVC #0 from a PL1 mode.
 * In: r0 = call number, r1 = argument; HYP mode, entered from the table.
 * Out: HYP_CALL_SET_VECTOR_BASE: HVBAR = r1, r0 = 0, back to the caller.
 * HYP_CALL_JUMP: continues at r1 in HYP mode, r2-r12 as the caller left
 * them.  Any other number: r0 = HYP_STUB_BAD_CALL, back to the caller.
 * Clobbers: r0 only.  Needs: no stack; ARMv7 with the virtualization
 * extensions. */
func hyp_stub_call_handler
	.arch	armv7-a
	.arch_extension virt
	cmp	r0, #HYP_CALL_SET_VECTOR_BASE
	bne	1f
	mcr_sys(HVBAR_CP15, r1)		@ eret synchronises the change
	mov	r0, #0
	eret
1:	cmp	r0, #HYP_CALL_JUMP
	bxeq	r1
	movw	r0, #:lower16:HYP_STUB_BAD_CALL
	movt	r0, #:upper16:HYP_STUB_BAD_CALL
	eret
	.arch	armv4t
endfunc hyp_stub_call_handler

/* hyp_request_vector_base: ask the stub to move the HYP vector base.
 * In: r0 = new HYP vector base, 32-byte aligned.
 * Out: r0 = 0, r1 = the base.  Clobbers: r0, r1; r2-r12 and the caller's
 * banked sp, lr and SPSR are kept.
 * Needs: a PL1 mode with hyp_stub_exception_table as the HYP vectors; no
 * stack.  Issued in HYP mode, the HVC goes to entry 0x08 of whatever HYP
 * vectors are installed instead. */
func hyp_request_vector_base
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTOR_BASE
	hvc	#0
	bx	lr
	.arch	armv4t
endfunc hyp_request_vector_base

/* hyp_request_jump: continue in HYP mode at an address.
 * In: r0 = address (ARM state).  Out: does not return; the target runs in
 * HYP mode with r0 = HYP_CALL_JUMP, r1 = its address and the caller's
 * r2-r12.  Clobbers: r0, r1.
 * Needs: as hyp_request_vector_base. */
func hyp_request_jump
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	hvc	#0
1:	b	1b				@ the stub does not come back
	.arch	armv4t
endfunc hyp_request_jump
