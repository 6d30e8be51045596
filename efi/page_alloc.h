// Whole 4 KiB pages of EfiLoaderData, taken and given back by byte size.
// Addresses are 32 bits wide: every allocation ends at or below 4 GiB.
#pragma once

#include <stdint.h>

#include "efi/uefi/status.h"

namespace efi {

// Allocates size bytes, rounded up to whole pages, lying wholly at or below
// max (at least 0xfff; the pages end at the last page boundary that max + 1
// allows).  *address is written only on success.  Outcomes: AllocatePages'
// status unchanged; EFI_OUT_OF_RESOURCES when size rounds up past 4 GiB;
// EFI_INVALID_PARAMETER when max is below 0xfff.
[[nodiscard]] EFI_STATUS alloc_pages_below(uint32_t size, uint32_t* address, uint32_t max);

// Gives back the pages that alloc_pages_below took for size bytes at
// address.  Nothing happens for size 0; FreePages' status is not looked at.
void free_pages_by_size(uint32_t size, uint32_t address);

// Allocates size bytes, rounded up to whole pages, at the lowest multiple
// of alignment (a power of two; 4096 when smaller) at or above min within
// the first conventional region of the memory map, in map order, where they
// fit and end at or below 4 GiB and where AllocateAddress succeeds.
// *address is written only on success.  Outcomes: EFI_SUCCESS;
// EFI_NOT_FOUND when no region fits or every fitting allocation failed;
// EFI_OUT_OF_RESOURCES when size rounds up past 4 GiB; the status of a
// failed map read.
[[nodiscard]] EFI_STATUS allocate_first_fit_above(uint32_t size, uint32_t alignment,
                                                  uint32_t* address, uint32_t min);

}  // namespace efi
