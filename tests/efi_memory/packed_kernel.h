// The packed kernel's sizes, which the packing tool links into the image,
// for host tests of the kernel placement.
#pragma once

#include <stdint.h>

namespace memory_test {

// Sets the payload's trailer to unpacked and the zero-initialised size to
// bss.
void set_packed_kernel(uint32_t unpacked, uint32_t bss);

// Back to a small kernel that fits its region.
inline void reset_packed_kernel() { set_packed_kernel(0x100000, 0x2000); }

}  // namespace memory_test
