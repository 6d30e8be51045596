// Handle buffers that LocateHandle fills.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

// Handles to walk in a buffer of allocated bytes that the firmware says it
// filled answered bytes of: never past the buffer, whatever it says.
constexpr UINTN handle_count(UINTN answered, UINTN allocated) {
  return (answered < allocated ? answered : allocated) / sizeof(EFI_HANDLE);
}
static_assert(handle_count(8, 12) == 2 && handle_count(12, 8) == 2 && handle_count(7, 12) == 1);

}  // namespace efi
