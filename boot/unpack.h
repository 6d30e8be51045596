// The unpacking driver the start code calls once global_table is fixed up
// and the zero-initialised data is cleared.
#pragma once

#include <stdint.h>

// Records the kernel address, the heap bounds [heap_start, heap_end) and
// the machine number, and unpacks the payload to kernel_address.  Returns
// only when that succeeded; any failure halts with its message.
extern "C" void unpack_kernel(uint32_t kernel_address, uint32_t heap_start, uint32_t heap_end,
                              uint32_t machine_number);
