// EFI_LOADED_IMAGE_PROTOCOL: what the firmware knows of the running image,
// its load options (UTF-16) and the device it came from.
#pragma once

#include "efi/uefi/device_path.h"
#include "efi/uefi/memory.h"

namespace efi {

// Declares the record that the firmware attaches to a loaded image's handle. Code reads it to find
// the system table, the device it was loaded from, its load options and its place in memory; the
// system table is needed here only as a pointer.
struct EFI_SYSTEM_TABLE;

struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // A size of 10 means 5 code units. Use it as the bound, since the text need not end in NUL.
  uint32_t LoadOptionsSize;  // bytes
  const CHAR16* LoadOptions;
  void* ImageBase;
  // ImageBase ends at 36, so 4 bytes of padding precede this field.
  alignas(8) uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS (*Unload)(EFI_HANDLE image_handle);
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);

}  // namespace efi
