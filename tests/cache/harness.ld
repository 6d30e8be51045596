/* Cache test payload: linked at LOAD_ADDR (given with --defsym) and loaded
 * there by QEMU as an ELF file. */
OUTPUT_FORMAT("elf32-littlearm")
ENTRY(harness_start)

SECTIONS
{
	. = LOAD_ADDR;
	.text : {
		KEEP(*(.text.harness_start))
		*(.start.* .text .text.*)
		*(.rodata .rodata.*)
	}
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
