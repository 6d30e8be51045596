#include "efi/secure_boot.h"

#include "efi/console.h"
#include "efi/system_table.h"
#include "efi/uefi/guids.h"
#include "efi/uefi/runtime_services.h"

namespace efi {
namespace {

// Reads a variable of one byte into *value.  A longer one answers
// EFI_BUFFER_TOO_SMALL and counts as a failed read.
[[nodiscard]] EFI_STATUS read_byte(const CHAR16* name, const EFI_GUID* vendor,
                                   uint32_t* attributes, uint8_t* value, UINTN* size) {
  *size = 1;
  return system_table->RuntimeServices->GetVariable(name, vendor, attributes, size, value);
}

}  // namespace

SecureBootMode query_secure_boot_mode() {
  UINTN size;
  uint8_t secure_boot = 0;
  EFI_STATUS status =
      read_byte(u"SecureBoot", &guid::EFI_GLOBAL_VARIABLE, nullptr, &secure_boot, &size);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  // An empty variable leaves the byte unwritten: no answer either.
  if (status != EFI_SUCCESS || size != 1) {
    stub_print(LEVEL_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }

  // An unreadable "SetupMode" keeps its preset 0.
  uint8_t setup_mode = 0;
  (void)read_byte(u"SetupMode", &guid::EFI_GLOBAL_VARIABLE, nullptr, &setup_mode, &size);

  if (secure_boot == 0) return SECURE_BOOT_DISABLED;
  if (setup_mode == 1) return SECURE_BOOT_DISABLED;

  // A "MokSBStateRT" of 1 says the loader before us turned validation off;
  // only a volatile one counts, as the OS could have stored a lasting one.
  uint32_t attributes = 0;
  uint8_t mok_state = 0;
  status = read_byte(u"MokSBStateRT", &guid::MOK_SB_STATE_VENDOR, &attributes, &mok_state, &size);
  if (status != EFI_SUCCESS || (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 || mok_state != 1) {
    stub_print(LEVEL_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
  }
  return SECURE_BOOT_DISABLED;
}

}  // namespace efi
