// EFI_LOAD_FILE2_PROTOCOL: a file that a boot loader offers on a handle.
#pragma once

#include "efi/uefi/device_path.h"

namespace efi {

struct EFI_LOAD_FILE2_PROTOCOL {
  // Without a buffer (or one too small) it answers EFI_BUFFER_TOO_SMALL
  // with the file's size in *buffer_size.
  EFI_STATUS (*LoadFile)
  (EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path, BOOLEAN boot_policy,
   UINTN* buffer_size, void* buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

}  // namespace efi
