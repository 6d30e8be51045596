/* Sample kernel: one position-independent raw image entered at its first
 * byte.  Linked at 0; nothing in it stores an absolute address, so it runs
 * wherever it is unpacked.  The stack and zero-initialised data follow the
 * file and are not stored in it: its raw image is the loadable segment's
 * file part, and the rest of the segment is the zero-initialised size. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(kernel_entry)

STACK_SIZE = 0x2000;

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry.kernel_entry))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
		. = ALIGN(4);
		KEEP(*(.filler))
	}
	.data : ALIGN(4) {
		*(.data .data.*)
		. = ALIGN(4);
	}
	/* The tables a position-independent link always has (empty but for
	 * the GOT's reserved words) stay inside the file, so that the
	 * zero-initialised data is the last loadable part. */
	.rel.dyn : { *(.rel.dyn .rel.*) }
	.dynamic : { *(.dynamic) }
	.got : { *(.got .got.plt) }
	.plt : { *(.plt) }
	__image_end = .;
	.bss (NOLOAD) : ALIGN(8) {
		__bss_start = .;
		*(.bss .bss.*)
		. = ALIGN(8);
		. += STACK_SIZE;
		__stack_top = .;
		__bss_end = .;
	}
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.comment) }
}
