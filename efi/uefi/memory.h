// Memory types, allocation types and EFI_MEMORY_DESCRIPTOR.
//
// The firmware reports its own descriptor size, which may exceed
// sizeof(EFI_MEMORY_DESCRIPTOR): maps are always walked at that stride.
#pragma once

#include "efi/uefi/base_types.h"

namespace efi {

enum EFI_MEMORY_TYPE : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

enum EFI_ALLOCATE_TYPE : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4);

inline constexpr uint32_t EFI_PAGE_SIZE = 4096;
inline constexpr uint32_t EFI_PAGE_SHIFT = 12;

// Attribute bit of regions the runtime services need after boot services.
inline constexpr uint64_t EFI_MEMORY_RUNTIME = 1ull << 63;

inline constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

struct EFI_MEMORY_DESCRIPTOR {
  uint32_t Type;
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
  alignas(8) uint64_t NumberOfPages;
  alignas(8) uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Type) == 0);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

}  // namespace efi
