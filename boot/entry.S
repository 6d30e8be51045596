/* Start code, boot-loader road: entry, placement of the kernel, the
 * self-copy out of the kernel's way, and the common road to the kernel.
 *
 * These routines run first, from wherever the image was loaded, and hand
 * their state to each other in registers (StartCodeRegisters):
 *   r4  kernel address; bit 0 = caches_deferred
 *   r7  machine number
 *   r8  device tree address
 *   sp  running stack top (once set)
 *   SPSR  boot_mode, the CPSR at entry
 * Their order in .text is relied on: everything that runs after the overlap
 * test of prepare_unpack lies at or above finish_setup_and_unpack. */
#include "boot/asm.h"
#include "boot/cp15.h"
#include "boot/layout.h"
#include "boot/start_code.h"

/* One section: the routines fall through into each other and reach each
 * other and the two blocks with adr. */
	.section .start.entry, "ax", %progbits

/* Words of stack_info_block. */
#define SI_STACK_TOP 0
#define SI_IMAGE_END 4
#define SI_DEFERRAL_END 8
#define SI_UNPACKED_SIZE 12

/* The semihosting call that leaves user mode: SVC with this number, the
 * operation that enters supervisor mode in r0. */
#define SEMIHOSTING_SVC 0x123456
#define SEMIHOSTING_ENTER_SVC 0x17

/* read_le32 rd, ra, rt: rd = the little-endian word at ra, byte by byte
 * (the payload trailer is not word aligned). Clobbers rt. */
	.macro	read_le32 rd, ra, rt
	ldrb	\rd, [\ra]
	ldrb	\rt, [\ra, #1]
	orr	\rd, \rd, \rt, lsl #8
	ldrb	\rt, [\ra, #2]
	orr	\rd, \rd, \rt, lsl #16
	ldrb	\rt, [\ra, #3]
	orr	\rd, \rd, \rt, lsl #24
	.endm

/* loader_entry: boot-loader entry, reached by the branch at offset 0x20.
 * In: r1 = machine number, r2 = device tree; any mode, ARM state.
 * Out: r7 = machine number, r8 = fdt, SPSR = boot_mode; supervisor mode,
 * IRQ and FIQ masked (and aborts when entered in HYP). Falls through.
 * Entered in HYP mode at a load address that is not a multiple of 32, goes
 * to halt_misaligned_hyp_load instead, before anything is installed.
 * Until the mode is settled the values live in r5-r7, which no mode banks:
 * entered in FIQ mode, r8-r12 are FIQ's own until the switch.
 * Clobbers: r0-r6, lr. Needs: nothing; no stack. */
func loader_entry, .
	mrs	r5, cpsr			@ boot_mode, kept until the end
	and	r0, r5, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	1f
	adr	r0, loader_entry		@ image offset 0x1000: aligned as
	tst	r0, #31				@ both HYP vector tables must be
	bne	halt_misaligned_hyp_load
1:	bl	hyp_stub_setup			@ changes r4 (and r7 in HYP) only
	mov	r7, r1
	mov	r6, r2				@ fdt, for r8 once in SVC mode

	tst	r5, #3				@ user mode: ask semihosting for SVC
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	SEMIHOSTING_SVC
1:	mrs	r2, cpsr
	and	r3, r2, #PSR_MODE_MASK
	bic	r2, r2, #PSR_MODE_MASK
	orr	r2, r2, #(PSR_MODE_SVC | PSR_I_BIT | PSR_F_BIT)
	cmp	r3, #PSR_MODE_HYP
	msrne	cpsr_c, r2
	bne	2f
	.arch	armv7-a
	.arch_extension virt
	orr	r2, r2, #PSR_A_BIT
	msr	spsr_cxsf, r2			@ SPSR_hyp: we are in HYP mode
	adr	r3, 2f
	msr	elr_hyp, r3
	eret
	.arch	armv4t
2:	msr	spsr_cxsf, r5			@ boot_mode
	mov	r8, r6
endfunc loader_entry

/* place_kernel: choose the kernel address from the running address and the
 * device tree; turn the caches on now unless that has to wait.
 * In: r7, r8, SPSR as loader_entry leaves them; supervisor mode.
 * Out: r4 = kernel address | caches_deferred; sp = stack top. Falls through.
 * Clobbers: r0-r3, r5, r6, r9-r12, lr. Needs: nothing. */
func place_kernel, .
	mov	r0, pc
	and	r0, r0, #MEMORY_START_MASK	@ guess: 128 MiB boundary below
	adr	r3, stack_info_block
	ldr	sp, [r3, #SI_STACK_TOP]
	add	sp, sp, r3
	mov	r1, r8
	bl	choose_memory_start
	add	r4, r0, #KERNEL_LOAD_OFFSET

	adr	r3, stack_info_block
	ldr	r1, [r3, #SI_DEFERRAL_END]
	add	r1, r1, r3
1:	adr	r0, 1b				@ running address of this test
	cmp	r4, r0
	cmphi	r1, r4
	orrhi	r4, r4, #CACHES_DEFERRED	@ inside the window: defer
	blls	enable_caches
endfunc place_kernel

/* prepare_unpack: copy the image past the kernel's future end when the
 * unpacked kernel would overwrite code still to run; restart point of the
 * copy.  In: r4, r7, r8, SPSR.  Out: goes to finish_setup_and_unpack,
 * in the copy when the image moved.  Clobbers: r0-r3, r5, r6, r9-r12, lr.
 * Needs: nothing; sets sp itself. */
func prepare_unpack, .
	adr	r3, stack_info_block
	ldr	sp, [r3, #SI_STACK_TOP]
	add	sp, sp, r3
	ldr	r5, [r3, #SI_IMAGE_END]
	add	r5, r5, r3			@ running image_end
	ldr	r6, [r3, #SI_UNPACKED_SIZE]
	add	r6, r6, r3
	read_le32 r9, r6, r10			@ unpacked_size, byte by byte

	add	r10, sp, #(HEAP_SIZE + PAGE_DIRECTORY_SIZE)
	cmp	r4, r10
	bhs	finish_setup_and_unpack		@ kernel wholly above the heap
	add	r10, r4, r9			@ kernel end
	adr	r11, finish_setup_and_unpack
	cmp	r10, r11
	bls	finish_setup_and_unpack		@ kernel ends below what runs

	add	r10, r10, #COPY_MARGIN
	bic	r10, r10, #0xff			@ destination
	adr	r11, prepare_unpack
	bic	r11, r11, #31			@ source start
	sub	r12, r5, r11
	add	r12, r12, #31
	bic	r12, r12, #31			@ length

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	1f
	adr_l	r0, hyp_stub_exception_table	@ stub vectors, as in the copy
	sub	r0, r0, r11
	add	r0, r0, r10
	bl	hyp_request_vector_base
1:
	add	r6, r11, r12			@ source end
	add	r5, r10, r12			@ destination end
2:	ldmdb	r6!, {r0-r3, r9, r10, r12, lr}	@ top down: dest lies above
	stmdb	r5!, {r0-r3, r9, r10, r12, lr}
	cmp	r6, r11
	bhi	2b

	sub	r6, r5, r11			@ relocation offset
	mov	r0, r5
	add	r1, sp, r6			@ to the copy's stack top
	bl	clean_cache_range
	adr	r0, prepare_unpack
	add	pc, r0, r6			@ restart in the copy
endfunc prepare_unpack

/* finish_setup_and_unpack: the common road of both entries.
 * In: StartCodeRegisters (r4, r7, r8, sp, SPSR).  Out: enters the kernel;
 * never returns.  Clobbers: everything but r4, r7, r8.
 * Needs: the stack; global_table not yet fixed up for this load address. */
func finish_setup_and_unpack, .
	adr	r0, link_info_block
	ldmia	r0, {r1, r2, r3, r5, r6}
	subs	r0, r0, r1			@ load delta
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	add	r5, r5, r0
	add	r6, r6, r0
1:	ldr	r1, [r5]
	add	r1, r1, r0
	str	r1, [r5], #4
	cmp	r5, r6
	blo	1b
2:	mov	r0, #0				@ clear the zero-initialised data
3:	cmp	r2, r3
	strlo	r0, [r2], #4
	blo	3b

	tst	r4, #CACHES_DEFERRED
	bicne	r4, r4, #CACHES_DEFERRED
	blne	enable_caches

	mov	r0, r4
	mov	r1, sp
	add	r2, sp, #HEAP_SIZE
	mov	r3, r7
	bl	unpack_kernel

	adr	r3, stack_info_block
	ldr	r2, [r3, #SI_UNPACKED_SIZE]
	add	r2, r2, r3
	read_le32 r1, r2, r3
	mov	r0, r4
	add	r1, r1, r4
	bl	clean_cache_range
	bl	disable_caches

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	boot_kernel
	adr_l	r0, final_hyp_vectors
	bl	hyp_request_vector_base
	.arch	armv7-a
	.arch_extension virt
	hvc	#0
	.arch	armv4t
1:	b	1b
endfunc finish_setup_and_unpack

/* link_info_block: link-time addresses; the load delta is the block's
 * running address minus its first word. */
	.p2align 2
	.global	link_info_block
	.type	link_info_block, %object
link_info_block:
	.word	link_info_block
	.word	zero_data_start
	.word	zero_data_end
	.word	global_table
	.word	global_table_end
	.size	link_info_block, . - link_info_block

/* stack_info_block: distances from the block itself to its targets. */
	.p2align 2
	.global	stack_info_block
	.type	stack_info_block, %object
stack_info_block:
	.word	stack_top - stack_info_block
	.word	zero_data_start - stack_info_block
	.word	zero_data_end + CACHE_DEFERRAL_WINDOW - stack_info_block
	.word	unpacked_size - stack_info_block
	.size	stack_info_block, . - stack_info_block

/* halt_misaligned_hyp_load: the end of an entry in HYP mode at a load
 * address that is not a multiple of 32.  The HYP vector base register
 * takes only 32-byte-aligned tables, so neither the stub's vectors nor
 * final_hyp_vectors could be installed, and a HYP exit would hang without
 * a trace.  Reports it through report_misaligned_hyp_load, which halts in
 * halt_with_message's loop.  Not part of the start code's layout: it has
 * its own section and lies with the rest of the code.
 * In: HYP mode, nothing installed.  Out: never returns.  Clobbers: r0, sp.
 * Needs: the memory of the start code's stack after the image. */
func halt_misaligned_hyp_load
	adr_l	r0, stack_top
	mov	sp, r0
	b	report_misaligned_hyp_load
endfunc halt_misaligned_hyp_load
