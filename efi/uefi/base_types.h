// Base types of the UEFI interfaces as a 32-bit ARM image sees them.
//
// UINTN and pointers are 32 bits.  64-bit fields of firmware structures are
// 8-byte aligned under AAPCS; i386 (the host unit tests) would align them
// to 4, so every 64-bit structure member is declared alignas(8) and each
// structure's static_asserts hold on both.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace efi {

using UINTN = uint32_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;
using BOOLEAN = uint8_t;
// UTF-16 code unit; char16_t so that u"" literals are CHAR16 text.
using CHAR16 = char16_t;

static_assert(sizeof(void*) == 4, "the UEFI layouts here are those of a 32-bit image");
static_assert(sizeof(CHAR16) == 2);

}  // namespace efi
