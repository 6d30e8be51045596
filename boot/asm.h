/* Assembly helpers shared by every routine of the image.
 *
 * func NAME [, SECTION [, ALIGN]]: opens routine NAME in its own section
 * SECTION.NAME (default .text), ARM state, 2^ALIGN-byte aligned (default
 * 4), with a type, call-frame data and, through endfunc, a size.  The start
 * code passes its own section prefixes (.start.*) so the linker script can
 * lay the routines out in the order the boot relies on; SECTION "." keeps
 * the current section, for routines that must stay contiguous and reach
 * each other with adr. */
#pragma once

#ifdef __ASSEMBLER__
	.syntax unified
	.arm

	.macro func name, section=.text, align=2
	.ifnc \section, .
	.section \section\().\name, "ax", %progbits
	.endif
	.p2align \align
	.global \name
	.type \name, %function
	.cfi_sections .debug_frame
\name:
	.cfi_startproc
	.endm

	.macro endfunc name
	.cfi_endproc
	.size \name, . - \name
	.endm

	/* adr_l reg, sym: running address of sym, from the program counter,
	 * for a target further than adr reaches. */
	.macro adr_l reg, sym
	ldr	\reg, 9998f
9997:	add	\reg, pc, \reg
	b	9999f
9998:	.word	\sym - (9997b + 8)
9999:
	.endm
#endif
