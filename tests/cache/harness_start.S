/* Entry and call shims of the cache test payload. */
#include "boot/asm.h"
#include "boot/cp15.h"

	.bss
	.p2align 3
harness_stack:
	.space 0x2000
harness_stack_top:

/* harness_start: QEMU enters here in a privileged mode, MMU off.
 * Sets the stack and runs harness_main; never returns. */
func harness_start
	ldr	sp, =harness_stack_top
	bl	harness_main
1:	b	1b
	.ltorg
endfunc harness_start

/* run_routine(fn, in, out): calls fn with r0-r13 taken from in[0..13] (the
 * stack pointer too, so a routine that touched the stack would fault) and
 * stores r0-r14 after its return in out[0..14], and in out[15] the return
 * address it was given.  AAPCS on both sides of the call. */
func run_routine
	push	{r4-r12, lr}
	str	sp, .Lsaved_sp
	str	r0, .Lfn
	str	r2, .Lout
	adr	r0, 1f
	str	r0, [r2, #60]
	ldr	sp, [r1, #52]
	ldmia	r1, {r0-r12}
	mov	lr, pc
	ldr	pc, .Lfn
1:	str	r12, .Lsaved_r12
	ldr	r12, .Lout
	stmia	r12, {r0-r11}
	ldr	r0, .Lsaved_r12
	str	r0, [r12, #48]
	str	sp, [r12, #52]
	str	lr, [r12, #56]
	ldr	sp, .Lsaved_sp
	pop	{r4-r12, pc}
.Lsaved_sp:	.word 0
.Lsaved_r12:	.word 0
.Lfn:		.word 0
.Lout:		.word 0
endfunc run_routine

/* trace_mark(n): does nothing; the debugger-driven trace stops here to
 * split the recorded operations into cases. */
func trace_mark
	mov	pc, lr
endfunc trace_mark

/* read_NAME(): the CP15 register NAME, for the checks in C++. */
	.macro cp15_reader name, reg:vararg
func read_\name
	mrc_sys(\reg, r0)
	mov	pc, lr
endfunc read_\name
	.endm
	cp15_reader sctlr, SCTLR_CP15
	cp15_reader ttbr0, TTBR0_CP15
	cp15_reader dacr, DACR_CP15
	cp15_reader midr, MIDR_CP15
