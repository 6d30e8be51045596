/* Stub test harness: one raw image, linked at 0, entered at its first byte
 * wherever the emulator loads it.  Zero-initialised data and the stacks
 * follow the file. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(harness_entry)

SECTIONS
{
	. = 0;
	.text : {
		KEEP(*(.text.entry.harness_entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
		*(.data .data.*)
	}
	.bss (NOLOAD) : ALIGN(8) {
		harness_bss_start = .;
		*(.bss .bss.*)
		. = ALIGN(8);
		. += 0x400;
		harness_fault_stack_top = .;
		. += 0x2000;
		harness_stack_top = .;
		harness_bss_end = .;
	}
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic) }
}
