/* The image's own data: global_table, which opens .data, and the start
 * code's zero-initialised data, which follows the file (not stored in it).
 * Both orders are part of the image layout. */
#include "boot/global_table.h"
#include "boot/layout.h"

	.section .data.global_table, "aw", %progbits
	.p2align 2
	.global	global_table
	.global	global_table_end
	.type	global_table, %object
global_table:
#define GLOBAL_SLOT_WORD(slot, target) .word target;
	GLOBAL_TABLE_SLOTS(GLOBAL_SLOT_WORD)
#undef GLOBAL_SLOT_WORD
global_table_end:
	.size	global_table, . - global_table

	.section .bss.boot_zero, "aw", %nobits
	.p2align 2
	.macro	zero_word name, size=4
	.global	\name
	.type	\name, %object
\name:	.space	\size
	.size	\name, \size
	.endm
	zero_word heap_end
	zero_word heap_start
	zero_word output_start
	zero_word machine_number
	zero_word crc_lookup_table, 1024
	zero_word heap_live_count
	zero_word heap_next
