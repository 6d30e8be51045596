/* Start code, last part: the kernel entry (directly or through the final
 * HYP vectors) and the entry from the EFI stub.  This lies after the cache
 * routines that turn caches off and clean them: on the UEFI road the start
 * code cleans everything from dispatch_cache_op to the end of this file
 * before it relies on it. */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/layout.h"
#include "boot/start_code.h"

/* final_hyp_vectors: HYP vector table installed for the kernel entry.
 * 0x08 (HVC taken from HYP mode) enters through boot_kernel_from_hyp;
 * 0x14 (trap into HYP, how an HVC from PL1 arrives) through boot_kernel. */
func final_hyp_vectors, .start.kernel_entry, 5
	b	.				@ 0x00 reset
	b	.				@ 0x04 undefined instruction
	b	boot_kernel_from_hyp		@ 0x08 hypervisor call from HYP
	b	.				@ 0x0c prefetch abort
	b	.				@ 0x10 data abort
	b	boot_kernel			@ 0x14 trap into HYP mode
	b	.				@ 0x18 IRQ
	b	.				@ 0x1c FIQ
endfunc final_hyp_vectors

/* boot_kernel: enter the kernel (KernelEntryRegisters).
 * In: r4 = kernel address (bit 0 clear), r7 = machine number, r8 = fdt;
 * MMU and data cache off.  Out: never returns.  Needs: no stack. */
func boot_kernel, .start.kernel_entry
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc boot_kernel

/* boot_kernel_from_hyp: HYP MMU and data cache off, then boot_kernel.
 * In: r4, r7, r8; HYP mode.  Clobbers: r0.  Needs: no stack. */
func boot_kernel_from_hyp, .start.kernel_entry
	.arch	armv7-a
	mrc_sys(HSCTLR_CP15, r0)
	bic	r0, r0, #(HSCTLR_M_BIT | HSCTLR_C_BIT)
	mcr_sys(HSCTLR_CP15, r0)
	isb
	.arch	armv4t
	b	boot_kernel
endfunc boot_kernel_from_hyp

/* start_from_efi_stub: entry from the EFI stub after ExitBootServices
 * (EfiHandOverRegisters), called as
 *   void start_from_efi_stub(uint32_t kernel_address, const void* fdt,
 *                            uint32_t fdt_size) __attribute__((noreturn));
 * In: r0 = kernel address (2 MiB-aligned base + 0x8000), r1 = fdt,
 * r2 = fdt size; HYP or a PL1 mode, MMU on or off.  Out: never returns:
 * joins finish_setup_and_unpack with r4, r7 = 0xffffffff, r8, sp, SPSR.
 * Needs: ARMv7 (only UEFI machines reach it); the firmware's stack. */
func start_from_efi_stub, .start.kernel_entry
	.arch	armv7-a
	.arch_extension virt
	mov	r4, r0
	mov	r8, r1
	mov	r5, r2				@ fdt_size: clean keeps r4-r8
	adr_l	r0, dispatch_cache_op
	adr	r1, .Lefi_entry_end
	bl	clean_cache_range		@ the code that runs with caches off

	mrs	r0, cpsr
	msr	spsr_cxsf, r0			@ boot_mode
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	.Lpl1

	mrc_sys(HSCTLR_CP15, r2)
	tst	r2, #HSCTLR_M_BIT
	beq	.Lhyp_mmu_off
	bic	r2, r2, #HSCTLR_TE_BIT		@ HYP exceptions in ARM state
	mcr_sys(HSCTLR_CP15, r2)
	adr_l	r0, final_hyp_vectors
	mcr_sys(HVBAR_CP15, r0)
	isb
	b	.Lclean_fdt

.Lhyp_mmu_off:
	mov	r6, r4				@ hyp_stub_setup changes r4, r7
	bl	hyp_stub_setup
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	orr	r0, r0, #PSR_A_BIT
	msr	spsr_cxsf, r0			@ SPSR_hyp: we are in HYP mode
	adr	r1, 1f
	msr	elr_hyp, r1
	eret
1:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0			@ boot_mode: the mode field alone
	orr	r4, r6, #CACHES_DEFERRED
	b	.Lclean_fdt

.Lpl1:	mrc_sys(SCTLR_CP15, r2)
	tst	r2, #SCTLR_M_BIT
	orreq	r4, r4, #CACHES_DEFERRED	@ MMU off: caches later

.Lclean_fdt:
	mov	r0, r8
	add	r1, r8, r5
	bl	clean_cache_range
	ldr	r0, .Lefi_stack_top
	adr	r1, .Lefi_stack_top
	add	sp, r0, r1
	mov	r7, #UEFI_MACHINE_NUMBER	@ assembled as mvn r7, #0
	b	finish_setup_and_unpack
	.arch	armv4t
.Lefi_stack_top:
	.word	stack_top - .Lefi_stack_top
.Lefi_entry_end:
endfunc start_from_efi_stub
