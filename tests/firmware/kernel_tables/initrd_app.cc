// Test-only UEFI entry, linked in place of the stub's own: acts as a boot
// loader that offers an initrd through LoadFile2 on the initrd device path,
// then starts the stub's real entry.  The bytes served come from
// initrd_bytes.inc, which the build writes with make_initrd.py:
//   constexpr uint8_t initrd_bytes[] = {...};
// Each LoadFile call prints one "initrd provider:" line on the console.
#include <string.h>

#include "efi/console.h"
#include "efi/initrd.h"
#include "efi/system_table.h"
#include "efi/uefi/boot_services.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/load_file2.h"
#include "efi/uefi_boot_entry.h"

#include "initrd_bytes.inc"

extern "C" efi::EFI_STATUS stub_uefi_boot_entry(efi::EFI_HANDLE image_handle,
                                                efi::EFI_SYSTEM_TABLE* table);

namespace efi {
namespace {

// The loader's own copy of the path, so that the stub finds the handle by
// its contents and not by its address.
constexpr InitrdDevicePath offered_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     guid::QUELM_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Filled at run time: no function pointers in initialised data.
constinit EFI_LOAD_FILE2_PROTOCOL provider = {nullptr};

EFI_STATUS serve_initrd(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                        BOOLEAN boot_policy, UINTN* buffer_size, void* buffer) {
  const bool at_end = file_path != nullptr && is_device_path_end(file_path);
  const UINTN size = sizeof(initrd_bytes);
  if (self != &provider || buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  if (buffer == nullptr || *buffer_size < size) {
    stub_print("initrd provider: query room=%u path-end=%d policy=%d\n", unsigned(*buffer_size),
               int(at_end), int(boot_policy));
    *buffer_size = size;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, initrd_bytes, size);
  *buffer_size = size;
  stub_print("initrd provider: transfer room=%u path-end=%d policy=%d\n", unsigned(size),
             int(at_end), int(boot_policy));
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace efi

extern "C" efi::EFI_STATUS uefi_boot_entry(efi::EFI_HANDLE image_handle,
                                           efi::EFI_SYSTEM_TABLE* table) {
  efi::system_table = table;
  efi::provider.LoadFile = efi::serve_initrd;
  efi::EFI_HANDLE handle = nullptr;
  const efi::EFI_STATUS status = table->BootServices->InstallMultipleProtocolInterfaces(
      &handle, &efi::guid::EFI_DEVICE_PATH_PROTOCOL, &efi::offered_path,
      &efi::guid::EFI_LOAD_FILE2_PROTOCOL, &efi::provider, nullptr);
  efi::stub_print("initrd provider: installed status=0x%x\n", unsigned(status));
  return stub_uefi_boot_entry(image_handle, table);
}
