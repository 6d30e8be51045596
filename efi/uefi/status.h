// UEFI status codes used by the EFI stub.  Errors have the top bit set.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

// UEFI puts the error flag in the top bit of a pointer-wide status, so bit 31 holds only for
// 32-bit firmware.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Also the expected answer to a size query: setup_graphics passes a size of 0 and goes on only
// with this status.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;

// A nonzero status without the top bit, a warning in UEFI, is no error here: 0x80000005 gives
// true, 5 gives false.
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

}  // namespace efi
