// The start of RAM for the kernel on the boot-loader road: the start code's
// guess, checked against the memory nodes of the boot loader's device tree.
#pragma once

#include <stdint.h>

#include "boot/layout.h"

namespace boot {

// The root's cell-count property `name` ("#address-cells" or "#size-cells"):
// its first cell, or 1 when the root or the property is missing or the value
// is shorter than one cell.
uint32_t read_root_cell_count(const void* fdt, const char* name);

}  // namespace boot

// Called from the start code (r0 = guess, r1 = fdt) before global_table is
// fixed up, with caches off, on the 4 KiB start-code stack.
//
// Outcomes:
// - the guess, when a memory region of the tree holds it, and whenever the
//   tree cannot settle the start: fdt 0, wrong magic, a claimed size too
//   small for the header, a tree off an 8-byte boundary or with its
//   structure block off a 4-byte one, a cell count of 0 or above 2, no
//   memory node, no usable region, or a lowest base that rounds up past
//   4 GiB;
// - otherwise the lowest usable region base rounded up to
//   KERNEL_BASE_ALIGNMENT.
extern "C" uint32_t choose_memory_start(uint32_t guess, const void* fdt);
