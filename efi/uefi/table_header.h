// EFI_TABLE_HEADER: the common start of the system, boot-services and
// runtime-services tables.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

struct EFI_TABLE_HEADER {
  alignas(8) uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(alignof(EFI_TABLE_HEADER) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

}  // namespace efi
