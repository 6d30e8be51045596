/* Boot image header, PE/COFF headers and extension table.  One file is both
 * a raw ARM boot image entered at offset 0 and a PE32 UEFI application;
 * the words that depend on the link are linker-script symbols. */
#include "boot/layout.h"

	.section .header, "a", %progbits
	.global	image_header
image_header:
	/* BootImageHeader; the same bytes are the MS-DOS header. */
	.word	0xe2255a4d			@ "MZ": eor r5, r5, #0x4d000
	.word	0xe2255a4d			@ again: r5 unchanged
	.rept	6
	.word	0xe1a00000			@ mov r0, r0
	.endr
	.word	0xea0003f6			@ b 0x1000 (loader_entry)
	.word	0x016f2818			@ image_magic
	.word	0				@ image_start
	.word	image_end			@ image_end
	.word	0x04030201			@ endian_marker
	.word	0x45454545			@ extension_table_marker
	.word	extension_table			@ extension_table_offset
	.word	pe_header - image_header	@ pe_header_offset (e_lfanew)

pe_header:
	.ascii	"PE\0\0"
	/* File header. */
	.short	0x01c2				@ Machine: as UEFI names 32-bit ARM
	.short	2				@ NumberOfSections
	.word	0				@ TimeDateStamp
	.word	0				@ PointerToSymbolTable
	.word	0				@ NumberOfSymbols
	.short	section_table - optional_header	@ SizeOfOptionalHeader
	.short	0x0306				@ Characteristics
optional_header:
	.short	0x010b				@ Magic: PE32
	.byte	2				@ MajorLinkerVersion
	.byte	0x14				@ MinorLinkerVersion
	.word	pe_text_size			@ SizeOfCode
	.word	pe_data_virtual_size		@ SizeOfInitializedData
	.word	0				@ SizeOfUninitializedData
	.word	uefi_boot_entry			@ AddressOfEntryPoint
	.word	0x1000				@ BaseOfCode
	.word	data_offset			@ BaseOfData
	.word	0				@ ImageBase
	.word	0x1000				@ SectionAlignment
	.word	0x200				@ FileAlignment
	.short	0, 0				@ Operating system version
	.short	1, 0				@ Image version
	.short	0, 0				@ Subsystem version
	.word	0				@ Win32VersionValue
	.word	pe_size_of_image		@ SizeOfImage
	.word	0x1000				@ SizeOfHeaders
	.word	0				@ CheckSum
	.short	10				@ Subsystem: EFI application
	.short	0				@ DllCharacteristics
	.word	0, 0, 0, 0			@ Stack and heap reserve, commit
	.word	0				@ LoaderFlags
	.word	6				@ NumberOfRvaAndSizes
	.rept	6				@ export .. base relocation: none
	.word	0, 0
	.endr

section_table:
	.ascii	".text\0\0\0"
	.word	pe_text_size			@ VirtualSize
	.word	0x1000				@ VirtualAddress
	.word	pe_text_size			@ SizeOfRawData
	.word	0x1000				@ PointerToRawData
	.word	0, 0				@ relocations, line numbers
	.short	0, 0
	.word	0x60000020			@ code, executable, readable

	.ascii	".data\0\0\0"
	.word	pe_data_virtual_size		@ VirtualSize
	.word	data_offset			@ VirtualAddress
	.word	pe_data_raw_size		@ SizeOfRawData
	.word	data_offset			@ PointerToRawData
	.word	0, 0
	.short	0, 0
	.word	0xc0000040			@ initialised data, readable, writable

	.word	0xe320f000, 0xe320f000		@ nop, nop

	/* ExtensionTable: one KLSZ entry, then the terminator. */
	.section .rodata.extension_table, "a", %progbits
	.p2align 2
	.global	extension_table
extension_table:
	.word	6				@ count
	.ascii	"KLSZ"				@ tag
	.word	unpacked_size			@ klsz_unpacked_size_offset
	.word	kernel_bss_size			@ klsz_kernel_bss_size
	.word	KERNEL_LOAD_OFFSET		@ klsz_kernel_load_offset
	.word	HEAP_SIZE			@ klsz_heap_size
	.word	0				@ end of table
	.size	extension_table, . - extension_table
