// The firmware's properties tables, configuration tables that the EFI
// stub reads, as a 32-bit image sees them.  Their GUIDs share their names
// in namespace guid.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

// Bit 0 of the memory-protection attribute asks for runtime regions mapped
// at their physical addresses.
struct EFI_PROPERTIES_TABLE {
  uint32_t Version;
  uint32_t Length;
  alignas(8) uint64_t MemoryProtectionAttribute;
};
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16);
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);
inline constexpr uint32_t PROPERTIES_RUNTIME_MEMORY_FLAT = 1u << 0;

// Which runtime services still work after ExitBootServices.
struct EFI_RT_PROPERTIES_TABLE {
  uint16_t Version;
  uint16_t Length;
  uint32_t RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8);
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
inline constexpr uint32_t RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

}  // namespace efi
