/* Test harness for the hypervisor-mode stub, assembly side: entry, fault
 * vectors, and the probes that run the stub's routines with chosen register
 * values and record what they changed.  Linked at 0 and loaded anywhere,
 * so every address is taken from the program counter.  Runs only on ARMv7
 * processors with the virtualization extensions (or without, for the
 * supervisor-mode entry). */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/hyp_stub.h"

	.arch	armv7-a
	.arch_extension virt

/* RegisterProbe, JumpProbe and HypRegisters offsets (checked in harness.h). */
#define PROBE_SP_BEFORE 52
#define PROBE_SP_AFTER 56
#define PROBE_SPSR_BEFORE 60
#define PROBE_SPSR_AFTER 64
#define PROBE_CPSR_BEFORE 68
#define PROBE_CPSR_AFTER 72
#define JUMP_CPSR 44
#define JUMP_HVBAR 48
#define JUMP_RETURN 52
#define HR_HVBAR 0
#define HR_HCR 4
#define HR_HCPTR 8
#define HR_HSTR 12
#define HR_HSCTLR 16
#define HR_HDCR 20
#define HR_SCTLR 24
#define HR_VPIDR 28
#define HR_VMPIDR 32
#define HR_MIDR 36
#define HR_MPIDR 40
#define HR_ID_PFR1 44
#define HR_ICC_HSRE 48
#define HR_ICH_HCR 52
#define HR_CPSR 56

/* set_pattern n: rn = probe_pattern(n). */
	.macro	set_pattern n
	movw	r\n, #(0x0101 * \n)
	movt	r\n, #0x5a5a
	.endm

/* harness_entry: first byte of the raw image.
 * In: whatever the emulator's loader passes; HYP or supervisor mode.
 * Out: never returns.  Needs: nothing. */
func harness_entry, .text.entry
	mrs	r4, cpsr
	adr_l	sp, harness_stack_top
	adr_l	r0, harness_bss_start
	adr_l	r1, harness_bss_end
	mov	r2, #0
1:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	1b
	adr_l	r0, harness_pl1_vectors
	mcr_sys(VBAR_CP15, r0)
	and	r1, r4, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	2f
	adr_l	r0, harness_hyp_vectors		@ faults reported until the stub
	mcr_sys(HVBAR_CP15, r0)
2:	isb
	mov	r0, r4
	bl	harness_main
3:	b	3b
endfunc harness_entry

/* harness_pl1_vectors: every exception taken to a PL1 mode is a fault of
 * the test (semihosting calls never reach the vectors).  Reports
 * report_fault(offset / 4, lr). */
func harness_pl1_vectors, .text, 5
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
	b	.Lpl1_fault_\n
	.endr
	.irp	n, 0, 1, 2, 3, 4, 5, 6, 7
.Lpl1_fault_\n:
	mov	r0, #\n
	b	.Lpl1_fault
	.endr
.Lpl1_fault:
	mov	r1, lr
	adr_l	sp, harness_fault_stack_top
	b	report_fault
endfunc harness_pl1_vectors

/* harness_hyp_vectors: HYP vectors of the harness.  Entry 0x14 answers an
 * HVC from PL1 with r0 = HVBAR and moves HVBAR to r1 (so a test sees where
 * a request pointed it, and puts the stub back); every other entry reports
 * report_fault(0x10 + offset / 4, ELR_hyp). */
func harness_hyp_vectors, .text, 5
	b	.Lhyp_fault_0
	b	.Lhyp_fault_1
	b	.Lhyp_fault_2
	b	.Lhyp_fault_3
	b	.Lhyp_fault_4
	b	1f
	b	.Lhyp_fault_6
	b	.Lhyp_fault_7
1:	mrc_sys(HVBAR_CP15, r0)
	mcr_sys(HVBAR_CP15, r1)
	eret
	.irp	n, 0, 1, 2, 3, 4, 6, 7
.Lhyp_fault_\n:
	mov	r0, #(0x10 + \n)
	b	.Lhyp_fault
	.endr
.Lhyp_fault:
	mrs	r1, elr_hyp
	adr_l	sp, harness_fault_stack_top
	b	report_fault
endfunc harness_hyp_vectors

/* semihost_call: In r0 = operation, r1 = argument.  Out: r0 = result.
 * Clobbers: r0 (semihosting may change r1).  Needs: any privileged mode. */
func semihost_call
	svc	#0x123456
	bx	lr
endfunc semihost_call

/* semihost_get_cmdline: uint32_t semihost_get_cmdline(char* buffer, uint32_t size)
 * SYS_GET_CMDLINE with its argument block on the stack (a block built by
 * C++ could hold a link-time address).  Out: r0 = 0 on success.
 * Clobbers: r0, r1.  Needs: the stack. */
func semihost_get_cmdline
	push	{r0, r1}
	mov	r1, sp
	mov	r0, #0x15
	svc	#0x123456
	add	sp, sp, #8
	bx	lr
endfunc semihost_get_cmdline

/* probe_call: void probe_call(void (*fn)(), uint32_t arg, RegisterProbe* out)
 * Calls fn with r0 = arg and r1-r12 = probe_pattern(n), and records r0-r12
 * as fn left them, sp, SPSR and CPSR before and after.
 * Clobbers: r0-r3, ip (AAPCS).  Needs: the stack. */
func probe_call
	push	{r4-r11, lr}
	push	{r2}				@ out, found again after the call
	str	sp, [r2, #PROBE_SP_BEFORE]
	mrs	r3, spsr
	str	r3, [r2, #PROBE_SPSR_BEFORE]
	mrs	r3, cpsr
	str	r3, [r2, #PROBE_CPSR_BEFORE]
	push	{r0}
	mov	r0, r1
	.irp	n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
	set_pattern \n
	.endr
	adr	lr, 1f
	ldr	pc, [sp], #4			@ fn, with sp as it was recorded
1:	push	{r0-r12}
	ldr	r0, [sp, #52]
	mov	r1, sp
	mov	r2, #13
2:	ldr	r3, [r1], #4
	str	r3, [r0], #4
	subs	r2, r2, #1
	bne	2b
	ldr	r0, [sp, #52]
	add	r3, sp, #52
	str	r3, [r0, #PROBE_SP_AFTER]
	mrs	r3, spsr
	str	r3, [r0, #PROBE_SPSR_AFTER]
	mrs	r3, cpsr
	str	r3, [r0, #PROBE_CPSR_AFTER]
	add	sp, sp, #56
	pop	{r4-r11, pc}
endfunc probe_call

/* read_hyp_registers: void read_hyp_registers(HypRegisters* out)
 * icc_hsre and ich_hcr read 0 without the GIC system-register interface.
 * Clobbers: r1.  Needs: HYP mode; no stack. */
func read_hyp_registers
	mrc_sys(HVBAR_CP15, r1)
	str	r1, [r0, #HR_HVBAR]
	mrc_sys(HCR_CP15, r1)
	str	r1, [r0, #HR_HCR]
	mrc_sys(HCPTR_CP15, r1)
	str	r1, [r0, #HR_HCPTR]
	mrc_sys(HSTR_CP15, r1)
	str	r1, [r0, #HR_HSTR]
	mrc_sys(HSCTLR_CP15, r1)
	str	r1, [r0, #HR_HSCTLR]
	mrc_sys(HDCR_CP15, r1)
	str	r1, [r0, #HR_HDCR]
	mrc_sys(SCTLR_CP15, r1)
	str	r1, [r0, #HR_SCTLR]
	mrc_sys(VPIDR_CP15, r1)
	str	r1, [r0, #HR_VPIDR]
	mrc_sys(VMPIDR_CP15, r1)
	str	r1, [r0, #HR_VMPIDR]
	mrc_sys(MIDR_CP15, r1)
	str	r1, [r0, #HR_MIDR]
	mrc_sys(MPIDR_CP15, r1)
	str	r1, [r0, #HR_MPIDR]
	mrc_sys(ID_PFR1_CP15, r1)
	str	r1, [r0, #HR_ID_PFR1]
	tst	r1, #ID_PFR1_GIC_MASK
	mov	r1, #0				@ no GIC system registers: 0
	str	r1, [r0, #HR_ICC_HSRE]
	str	r1, [r0, #HR_ICH_HCR]
	beq	1f
	mrc_sys(ICC_HSRE_CP15, r1)
	str	r1, [r0, #HR_ICC_HSRE]
	mrc_sys(ICH_HCR_CP15, r1)
	str	r1, [r0, #HR_ICH_HCR]
1:	mrs	r1, cpsr
	str	r1, [r0, #HR_CPSR]
	bx	lr
endfunc read_hyp_registers

/* write_hyp_presets: void write_hyp_presets(const HypRegisters* in)
 * Writes HCR, HCPTR, HSTR, HSCTLR, HDCR, SCTLR, VPIDR, VMPIDR and, with the
 * GIC system-register interface, ICH_HCR.  Clobbers: r1.
 * Needs: HYP mode; no stack. */
func write_hyp_presets
	ldr	r1, [r0, #HR_HCR]
	mcr_sys(HCR_CP15, r1)
	ldr	r1, [r0, #HR_HCPTR]
	mcr_sys(HCPTR_CP15, r1)
	ldr	r1, [r0, #HR_HSTR]
	mcr_sys(HSTR_CP15, r1)
	ldr	r1, [r0, #HR_HSCTLR]
	mcr_sys(HSCTLR_CP15, r1)
	ldr	r1, [r0, #HR_HDCR]
	mcr_sys(HDCR_CP15, r1)
	ldr	r1, [r0, #HR_SCTLR]
	mcr_sys(SCTLR_CP15, r1)
	ldr	r1, [r0, #HR_VPIDR]
	mcr_sys(VPIDR_CP15, r1)
	ldr	r1, [r0, #HR_VMPIDR]
	mcr_sys(VMPIDR_CP15, r1)
	mrc_sys(ID_PFR1_CP15, r1)
	tst	r1, #ID_PFR1_GIC_MASK
	beq	1f
	ldr	r1, [r0, #HR_ICH_HCR]
	mcr_sys(ICH_HCR_CP15, r1)
1:	isb
	bx	lr
endfunc write_hyp_presets

/* drop_to_svc: HYP mode to supervisor mode with I, F and A set, returning
 * to the caller on the same stack.  Clobbers: r0-r3.  Needs: HYP mode. */
func drop_to_svc
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0
	adr	r1, 1f
	msr	elr_hyp, r1
	mov	r2, sp
	mov	r3, lr				@ lr is banked in supervisor mode
	eret
1:	mov	sp, r2
	bx	r3
endfunc drop_to_svc

/* hvc_call: uint32_t hvc_call(uint32_t number, uint32_t argument)
 * HVC #0 as the start code issues it.  Clobbers: what the HYP side does.
 * Needs: a PL1 mode. */
func hvc_call
	hvc	#0
	bx	lr
endfunc hvc_call

/* set_spsr / current_cpsr: the current mode's SPSR, the CPSR. */
func set_spsr
	msr	spsr_cxsf, r0
	bx	lr
endfunc set_spsr

func current_cpsr
	mrs	r0, cpsr
	bx	lr
endfunc current_cpsr

/* probe_jump: void probe_jump(JumpProbe* out)
 * HYP_CALL_JUMP to .Ltarget with r2-r11 = probe_pattern(n) and r12 = the
 * return address, which the target records with its CPSR and HVBAR before
 * it returns to supervisor mode (ELR_hyp = r12, SPSR_hyp as the trap saved
 * it).  Clobbers: r0-r3, ip.  Needs: supervisor mode, stub installed. */
func probe_jump
	push	{r4-r11, lr}
	adr_l	r1, jump_probe_out
	str	r0, [r1]
	.irp	n, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
	set_pattern \n
	.endr
	adr	r12, 1f
	str	r12, [r0, #JUMP_RETURN]
	adr	r0, .Ltarget
	bl	hyp_request_jump
1:	pop	{r4-r11, pc}

.Ltarget:					@ HYP mode, from the stub
	adr_l	r0, jump_probe_out
	ldr	r0, [r0]
	stmia	r0, {r2-r12}
	mrs	r1, cpsr
	str	r1, [r0, #JUMP_CPSR]
	mrc_sys(HVBAR_CP15, r1)
	str	r1, [r0, #JUMP_HVBAR]
	msr	elr_hyp, r12
	eret
endfunc probe_jump

/* read_hyp_registers_from_svc: void read_hyp_registers_from_svc(HypRegisters*)
 * Clobbers: r0-r3, ip.  Needs: supervisor mode, stub installed. */
func read_hyp_registers_from_svc
	push	{r4, lr}
	mov	r2, r0
	adr	r12, 1f
	adr	r0, 2f
	bl	hyp_request_jump
1:	pop	{r4, pc}

2:	mov	r0, r2				@ HYP mode, from the stub
	bl	read_hyp_registers
	msr	elr_hyp, r12
	eret
endfunc read_hyp_registers_from_svc

/* hvc_in_hyp / undefined_in_hyp: an HVC, an undefined instruction, issued
 * in HYP mode; each returns only if the installed HYP vectors let it.
 * Needs: HYP mode. */
func hvc_in_hyp
	hvc	#0
	bx	lr
endfunc hvc_in_hyp

func undefined_in_hyp
	udf	#0
	bx	lr
endfunc undefined_in_hyp

/* Running addresses. */
func stub_table_address
	adr_l	r0, hyp_stub_exception_table
	bx	lr
endfunc stub_table_address

func probe_vectors_address
	adr_l	r0, harness_hyp_vectors
	bx	lr
endfunc probe_vectors_address

func harness_load_address
	adr_l	r0, harness_entry
	bx	lr
endfunc harness_load_address

	.bss
	.p2align 2
jump_probe_out:
	.space	4
