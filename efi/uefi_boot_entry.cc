// Placeholder PE entry point: answers EFI_UNSUPPORTED to the firmware.
// Replaced by the UEFI entry and boot flow of the EFI stub.
#include <stdint.h>

extern "C" uint32_t uefi_boot_entry(void* /*image_handle*/, void* /*system_table*/) {
  return 0x80000003u;
}
