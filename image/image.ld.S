/* Layout of the boot image, linked at address 0 and run wherever it is
 * loaded.  Preprocessed by the build; the packing tool links with it. */
#include "boot/layout.h"

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_header)

SECTIONS
{
	. = 0;
	.header : {
		KEEP(*(.header))
		. = 0x1000;
	}

	/* The start code first, in the order its routines rely on. */
	.text 0x1000 : {
		KEEP(*(.start.entry))
		KEEP(*(.start.caches_on.enable_caches))
		KEEP(*(.start.caches_on.*))
		KEEP(*(.start.caches_ops.dispatch_cache_op))
		KEEP(*(.start.caches_ops.processor_cache_table))
		KEEP(*(.start.caches_ops.*))
		KEEP(*(.start.kernel_entry.final_hyp_vectors))
		KEEP(*(.start.kernel_entry.boot_kernel))
		KEEP(*(.start.kernel_entry.boot_kernel_from_hyp))
		KEEP(*(.start.kernel_entry.start_from_efi_stub))
		start_code_end = .;
		*(.text .text.*)
		/* Veneers the linker may generate (none in this link). */
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
		*(.rodata .rodata.*)
		/* The payload directly after the read-only data, unaligned. */
		KEEP(*(.payload))
		. = ALIGN(0x1000);
	}

	.data : {
		data_offset = .;
		KEEP(*(.data.global_table))
		*(.data .data.*)
		. = ALIGN(0x200);
	}
	image_end = .;

	.bss (NOLOAD) : {
		zero_data_start = .;
		KEEP(*(.bss.boot_zero))
		zero_data_end = .;
	}
	stack_top = zero_data_end + STACK_SIZE;
	heap_limit = stack_top + HEAP_SIZE;

	pe_text_size = data_offset - 0x1000;
	pe_data_raw_size = image_end - data_offset;
	pe_data_virtual_size = (stack_top - data_offset + 0x1ff) & ~0x1ff;
	/* SizeOfImage also covers the 64 KiB heap, so that UEFI firmware
	 * allocates it with the image: nothing else of the firmware's, or of
	 * the EFI stub's allocations, can lie where the start code's heap goes.
	 * The .data section itself stops at the stack top. */
	pe_size_of_image = data_offset + ((heap_limit - data_offset + 0x1ff) & ~0x1ff);

	/* What the EFI stub's region holds for the kernel; read by the packing
	 * tool, which warns of a kernel that cannot boot on the UEFI road. */
	kernel_region_capacity = KERNEL_REGION_CAPACITY;

	/* C++ dynamic initialisers and finalisers.  Nothing in the image runs
	 * them, so they are kept here, where the packing tool finds them and
	 * fails the link, instead of being dropped with the variable they
	 * would have set left unset. */
	.init_array : {
		KEEP(*(.preinit_array* .init_array* .ctors* .fini_array* .dtors*))
	}

	/* Indirect-function tables the linker always creates: the packing
	 * tool fails the link unless they are empty. */
	.iplt : { *(.iplt) }
	.igot.plt : { *(.igot.plt) }
	.rel.iplt : { *(.rel.iplt) }

	/* Kept in the ELF only: build attributes and debugging information.
	 * Every other section must be placed above: the link fails on an
	 * orphan. */
	.ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_str 0 : { *(.debug_str) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_ranges 0 : { *(.debug_ranges) }
	.debug_rnglists 0 : { *(.debug_rnglists) }

	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*)
	}
}

ASSERT(loader_entry == 0x1000, "loader_entry must open .text at 0x1000")
ASSERT(zero_data_end - zero_data_start == ZERO_DATA_SIZE,
       "zero-initialised data must be the start code's alone")
ASSERT((final_hyp_vectors & 31) == 0, "final_hyp_vectors must be 32-byte aligned")
ASSERT((hyp_stub_exception_table & 31) == 0, "hyp stub vectors must be 32-byte aligned")
