// Where the kernel goes on the UEFI road: a 32 MiB region, reserved now,
// into which the start code later unpacks it.
#pragma once

#include <stdint.h>

#include "boot/layout.h"
#include "efi/uefi/status.h"

// The packed kernel, as the packing tool links it into the image: the
// payload's trailer (the unpacked size, little-endian, at an unaligned
// place) and the size of the kernel's zero-initialised data.  Host tests
// define them and set their values.
#if defined(QUELM_HOST_TEST)
extern "C" uint8_t unpacked_size[4];
extern "C" uint32_t kernel_bss_size_word;
#else
extern "C" const uint8_t unpacked_size[4];
extern "C" const uint32_t kernel_bss_size_word;
#endif

namespace efi {

// Reserves the kernel's region: 32 MiB from a base + 0x3000, the base a
// multiple of KERNEL_BASE_ALIGNMENT (2 MiB), which holds the start code's
// translation table at base + 0x4000 and the kernel from base +
// KERNEL_LOAD_OFFSET (0x8000).  On success stores the kernel address and the
// reserved region's start and size; the region is released with
// free_pages_by_size(*reserve_size, *reserve_addr).  Outcomes: EFI_SUCCESS;
// EFI_LOAD_ERROR, before anything is allocated, when the kernel needs more
// than KERNEL_REGION_CAPACITY bytes; the status of allocate_first_fit_above.
// Each failure prints an error message and writes no out-parameter.
[[nodiscard]] EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* reserve_addr,
                                               uint32_t* reserve_size);

}  // namespace efi
