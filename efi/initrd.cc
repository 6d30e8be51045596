#include "efi/initrd.h"

#include "efi/console.h"
#include "efi/page_alloc.h"
#include "efi/system_table.h"
#include "efi/uefi/load_file2.h"

namespace efi {
namespace {

// The largest size whose whole pages still end within 32 bits.
constexpr UINTN max_initrd_size = 0xfffff000;

// EFI_NOT_FOUND from the path lookup, the protocol lookup or the page
// allocation means no initrd is offered: success with empty results.
EFI_STATUS no_initrd_unless_failed(EFI_STATUS status, UINTN* load_addr, UINTN* load_size,
                                   UINTN* pages_size) {
  if (status != EFI_NOT_FOUND) return status;
  *load_addr = 0;
  *load_size = 0;
  *pages_size = 0;
  return EFI_SUCCESS;
}

}  // namespace

constexpr InitrdDevicePath initrd_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}},
     guid::QUELM_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

EFI_STATUS load_initrd_via_device_path(UINTN* load_addr, UINTN* load_size, UINTN hard_limit,
                                       UINTN* pages_size) {
  if (load_addr == nullptr || load_size == nullptr || pages_size == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;

  // LocateDevicePath moves the pointer past what the found handle's own
  // path covers; the firmware only reads through it.
  EFI_DEVICE_PATH_PROTOCOL* remaining =
      const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_device_path.vendor.Header);
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&guid::EFI_LOAD_FILE2_PROTOCOL, &remaining, &handle);
  if (status != EFI_SUCCESS)
    return no_initrd_unless_failed(status, load_addr, load_size, pages_size);

  EFI_LOAD_FILE2_PROTOCOL* load_file2 = nullptr;
  status = boot->HandleProtocol(handle, &guid::EFI_LOAD_FILE2_PROTOCOL,
                                reinterpret_cast<void**>(&load_file2));
  if (status != EFI_SUCCESS)
    return no_initrd_unless_failed(status, load_addr, load_size, pages_size);

  UINTN size = 0;
  status = load_file2->LoadFile(load_file2, remaining, 0, &size, nullptr);
  // A larger size cannot be held in whole pages below 4 GiB.
  if (status != EFI_BUFFER_TOO_SMALL || size > max_initrd_size) return EFI_LOAD_ERROR;

  uint32_t address = 0;
  status = alloc_pages_below(size, &address, hard_limit);
  if (status != EFI_SUCCESS)
    return no_initrd_unless_failed(status, load_addr, load_size, pages_size);

  UINTN loaded = size;
  status = load_file2->LoadFile(load_file2, remaining, 0, &loaded,
                                reinterpret_cast<void*>(uintptr_t(address)));
  // A transfer that claims more than its room describes bytes past the
  // pages: the kernel must not be told of them.
  if (status != EFI_SUCCESS || loaded > size) {
    free_pages_by_size(size, address);
    return EFI_LOAD_ERROR;
  }
  *load_addr = address;
  *load_size = loaded;
  *pages_size = size;
  stub_print(LEVEL_INFO "Loaded initrd from QUELM_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}

}  // namespace efi
