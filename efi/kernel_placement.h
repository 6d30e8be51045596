// Where the kernel goes on the UEFI road: a 32 MiB region, reserved now,
// into which the start code later unpacks it.
#pragma once

#include <stdint.h>

#include "boot/layout.h"
#include "efi/uefi/status.h"

namespace efi {

// Reserves the kernel's region: 32 MiB from a base + 0x3000, the base a
// multiple of KERNEL_BASE_ALIGNMENT (2 MiB), which holds the start code's
// translation table at base + 0x4000 and the kernel from base +
// KERNEL_LOAD_OFFSET (0x8000).  On success stores the kernel address and the
// reserved region's start and size; the region is released with
// free_pages_by_size(*reserve_size, *reserve_addr).  Outcomes: EFI_SUCCESS,
// or the status of allocate_first_fit_above, with an error message and no
// out-parameter written.
[[nodiscard]] EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr,
                                               uint32_t* reserve_size);

}  // namespace efi
