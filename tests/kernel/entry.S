/* Entry of the sample kernel: the first byte of its raw image.  It takes the
 * checksum of its own file before it writes any memory, then records the
 * entry state and hands over to kernel_main. */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "entry_state.h"

#define CRC32_POLY_REFLECTED 0xedb88320

/* Semihosting operations (ARM semihosting, 32-bit). */
#define SEMIHOST_SVC 0x123456
#define SYS_EXIT 0x18
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

/* kernel_entry: the image's first instruction.
 * In: r0, r1, r2 as handed over (expected 0, machine number, device tree).
 * Out: never returns; ends the emulator through semihosting.
 * Clobbers: everything.
 * Needs: ARM state, any privileged mode (HYP included), MMU and caches in
 * any state; no stack.  Writes no memory until the checksum is taken, and
 * afterwards only its zero-initialised data, which lies past the file. */
func kernel_entry, .text.entry
	mov	r8, r0
	mov	r9, r1
	mov	r10, r2
	mrs	r11, cpsr
	adr	r4, kernel_entry
	adr_l	r5, __image_end
	sub	r5, r5, r4

	/* CRC-32 over [r4, r4 + r5), one byte a round, bitwise: shifting out
	 * bit 0 into the carry picks whether the polynomial goes in. */
	mvn	r0, #0
	ldr	r2, =CRC32_POLY_REFLECTED
	mov	r1, r4
	add	r3, r4, r5
1:	cmp	r1, r3
	bhs	2f
	ldrb	ip, [r1], #1
	eor	r0, r0, ip
	.rept	8
	movs	r0, r0, lsr #1
	eorcs	r0, r0, r2
	.endr
	b	1b
2:	mvn	r6, r0

	adr_l	r0, __bss_start
	adr_l	r1, __bss_end
	mov	r2, #0
3:	cmp	r0, r1
	strlo	r2, [r0], #4
	blo	3b
	adr_l	sp, __stack_top

	adr_l	r7, entry_state
	str	r8, [r7, #ENTRY_STATE_R0]
	str	r9, [r7, #ENTRY_STATE_R1]
	str	r10, [r7, #ENTRY_STATE_R2]
	str	r11, [r7, #ENTRY_STATE_CPSR]
	str	r4, [r7, #ENTRY_STATE_LOAD]
	str	r5, [r7, #ENTRY_STATE_SIZE]
	str	r6, [r7, #ENTRY_STATE_SUM]
	mrc_sys(SCTLR_CP15, r0)
	str	r0, [r7, #ENTRY_STATE_SCTLR]
	mrc_sys(MIDR_CP15, r0)
	str	r0, [r7, #ENTRY_STATE_MIDR]
	/* HSCTLR exists only with the virtualization extensions, and is read
	 * only when the mode says that they are there. */
	and	r0, r11, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	mov	r0, #0
	bne	4f
	mrc_sys(HSCTLR_CP15, r0)
4:	str	r0, [r7, #ENTRY_STATE_HSCTLR]

	mov	r0, r7
	bl	kernel_main
	ldr	r1, =ADP_STOPPED_APPLICATION_EXIT
	cmp	r0, #0
	movne	r1, r0
	mov	r0, #SYS_EXIT
	bl	semihost_call
	/* Reached only when the emulator did not take the call. */
5:	b	5b
	.ltorg
endfunc kernel_entry

/* semihost_call: uint32_t semihost_call(uint32_t operation, uint32_t argument)
 * In: r0 = operation, r1 = argument (a value or a parameter block).
 * Out: r0 = the host's answer.  Clobbers: r0-r3, ip (AAPCS).
 * Needs: a privileged mode; QEMU run with -semihosting.  QEMU 7.2 takes
 * SVC 0x123456 as semihosting in HYP mode as well (checked on virt with
 * virtualization=on), so no mode switch is needed there. */
func semihost_call
	push	{r4, lr}
	svc	#SEMIHOST_SVC
	pop	{r4, pc}
endfunc semihost_call

	.section .bss.entry_state, "aw", %nobits
	.p2align 2
	.global entry_state
entry_state:
	.space	ENTRY_STATE_BYTES
