// EFI_RNG_PROTOCOL: random bytes from the firmware.
#pragma once

#include "efi/uefi/guid.h"

namespace efi {

struct EFI_RNG_PROTOCOL {
  EFI_STATUS (*GetInfo)
  (EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size, EFI_GUID* algorithm_list);
  // A null algorithm asks for the protocol's default.
  EFI_STATUS (*GetRNG)
  (EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, uint8_t* value);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

}  // namespace efi
