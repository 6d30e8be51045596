// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL: opens the root directory of a volume.
#pragma once

#include "efi/uefi/file.h"

namespace efi {

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  alignas(8) uint64_t Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

}  // namespace efi
